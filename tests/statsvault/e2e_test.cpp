/* End to end: the statsvault program catches a camera up 93 days, is killed
 * (SIGKILL) in the middle of the stream, is started again, and the camera
 * resumes from the server's last-saved time; afterwards every minute with
 * data is held exactly once with its count, on SQLite and on PostgreSQL. */
#include "statsvault/sv_client.h"
#include "statsvault/sv_fixture.h"
#include "statsvault/sv_pgtemp.h"
#include "support/testroot.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

const std::string k_program = std::string(VIRU_BUILD_DIR) + "/statsvault/statsvault";

/* The synthetic camera: open 07:00 to 21:00 UTC; the third area only on
 * days divisible by 3; counts vary by minute and area. */
int people(size_t area, uint32_t t)
{
    uint32_t hour = t / 3600 % 24, day = t / 86400;
    if (hour < 7 || hour >= 21 || (area == 2 && day % 3))
        return -1;
    return (int)((t / 60 * 7 + area * 3) % 13);
}

/* A running server process. */
struct server {
    pid_t pid = -1;
    uint16_t port = 0;
};

server start_server(const std::string &db, const std::string &dir)
{
    server s;
    std::string ready = dir + "/ready", log = dir + "/server.log";
    unlink(ready.c_str());
    s.pid = fork();
    if (s.pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(k_program.c_str(), k_program.c_str(), "serve", "--db", db.c_str(), "--port", "0", "--ready-file",
              ready.c_str(), (char *)nullptr);
        _exit(127);
    }
    for (int k = 0; k < 600 && !s.port; k++) {
        std::string text = test_read_file(ready);
        if (!text.empty())
            s.port = (uint16_t)std::stoi(text);
        else
            usleep(50000);
    }
    EXPECT_NE(s.port, 0) << test_read_file(log);
    return s;
}

void end_server(server &s, int sig)
{
    if (s.pid <= 0)
        return;
    kill(s.pid, sig);
    waitpid(s.pid, nullptr, 0);
    s.pid = -1;
}

class SvEndToEnd : public testing::TestWithParam<std::string>
{
};

TEST_P(SvEndToEnd, KilledMidStreamThenResumedHoldsEveryMinuteOnce)
{
    std::string dir = test_temp_dir(), db = sv_fresh_db(GetParam());
    ASSERT_FALSE(db.empty());
    ASSERT_EQ(sv_run({k_program, "folder", "add", "shop", "--db", db}, dir + "/folder.log", "pw of shop\n"), 0)
        << test_read_file(dir + "/folder.log");
    svc_camera cam;
    cam.folder = "shop";
    cam.password = "pw of shop";
    unsigned char key[21];
    svc_key(key);
    uint32_t now = (uint32_t)time(nullptr) / 60 * 60;
    const uint32_t start = now - 8035200;

    server s = start_server(db, dir);
    ASSERT_NE(s.port, 0);
    /* The kill lands a moment after the camera reached the 40th day, while
     * it builds or posts a document. */
    std::atomic<bool> armed{true};
    std::thread killer;
    svc_source killing = [&](size_t area, uint32_t t) {
        if (t > start + 40 * 86400 && armed.exchange(false)) {
            pid_t victim = s.pid;
            killer = std::thread([victim] {
                usleep(2000);
                kill(victim, SIGKILL);
            });
        }
        return people(area, t);
    };
    svc_progress first, second;
    EXPECT_EQ(svc_catch_up(s.port, key, cam, killing, now, now, &first), 1) << "the stream breaks off";
    killer.join();
    EXPECT_GT(first.documents, 100u);
    waitpid(s.pid, nullptr, 0);
    s.pid = -1;

    s = start_server(db, dir);
    ASSERT_NE(s.port, 0);
    ASSERT_EQ(svc_catch_up(s.port, key, cam, people, now, now, &second), 0) << second.failure;
    /* The last minute held may lie before the night that precedes the kill. */
    EXPECT_GT(second.from, start + 39 * 86400) << "resumed where the server held data, not from the start";
    EXPECT_LT(second.from, start + 41 * 86400) << "and not past data it never acknowledged";
    end_server(s, SIGTERM);

    /* Every minute with data, once, with its count; nothing else. */
    sv_store *st = nullptr;
    std::string why;
    ASSERT_EQ(sv_store_open(db, &st, &why), SV_OK) << why;
    sv_folder folder;
    sv_camera got;
    ASSERT_EQ(sv_store_folder_get(st, "shop", &folder, &why), SV_OK);
    ASSERT_EQ(sv_store_camera_get(st, folder.id, cam.mac, &got, &why), SV_OK);
    std::vector<sv_minute_row> rows;
    bool truncated = false;
    ASSERT_EQ(sv_store_minutes(st, got.id, "", 0, now + 86400, 10000000, &rows, &truncated, &why), SV_OK);
    sv_store_close(st);
    size_t expected = 0, mismatches = 0, next = 0;
    for (size_t a = 0; a < 3; a++)
        for (uint32_t t = start; t < now; t += 60) {
            int p = people(a, t);
            if (p < 0)
                continue;
            expected++;
            if (next >= rows.size() || rows[next].area != cam.areas[a] || rows[next].minute != t ||
                rows[next].people != p)
                mismatches++;
            else
                next++;
        }
    EXPECT_GT(expected, 150000u);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(rows.size(), expected);
}

INSTANTIATE_TEST_SUITE_P(Backends, SvEndToEnd, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string> &i) { return i.param; });

} // namespace
