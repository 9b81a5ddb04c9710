/* The camera's own statistics-server reporter against the statsvault
 * program: the version gate passes, documents are stored, the next pass
 * starts at the server's last-saved time, and a 93-day catch-up survives the
 * server being killed mid-stream, on SQLite and on PostgreSQL. */
#include "core/ping_server.h"
#include "reporting/report_support.h"
#include "reporting/reporter.h"
#include "reporting/webreport.h"
#include "statsvault/sv_client.h"
#include "statsvault/sv_pgtemp.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string k_program = std::string(VIRU_BUILD_DIR) + "/statsvault/statsvault";
const std::string k_login = "shop:pw of shop";

class CameraReporter : public ReportStoreTest {
protected:
    void TearDown() override
    {
        doquit_ = 1;
        vx_reporter_shutdown();
        stop(SIGTERM);
        ReportStoreTest::TearDown();
    }
    /* A fresh database of the kind ("sqlite" or "postgresql") with folder
     * "shop"; "" when it could not be made. */
    std::string fresh_db(const std::string &kind)
    {
        dir_ = test_temp_dir();
        std::string why, db = kind == "sqlite" ? dir_ + "/sv.db" : sv_pg_new_database(&why);
        EXPECT_FALSE(db.empty()) << why;
        if (db.empty() ||
            sv_run({k_program, "folder", "add", "shop", "--db", db}, dir_ + "/folder.log", "pw of shop\n") != 0)
            return "";
        return db;
    }
    /* Starts the server on db, on port (0: any free one); its port or 0. */
    int serve(const std::string &db, int port = 0)
    {
        std::string ready = dir_ + "/ready";
        unlink(ready.c_str());
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open((dir_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(k_program.c_str(), k_program.c_str(), "serve", "--db", db.c_str(), "--port",
                  std::to_string(port).c_str(), "--ready-file", ready.c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int k = 0; k < 600; k++) {
            std::string text = test_read_file(ready);
            if (!text.empty())
                return std::stoi(text);
            usleep(50000);
        }
        return 0;
    }
    void stop(int sig)
    {
        if (pid_ <= 0)
            return;
        kill(pid_, sig);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    /* The "Webreport" reporter of the service, uploading to the server on
     * port into folder "shop". */
    void start_reporter(int port)
    {
        set("WebReportUpload.Enabled", "1");
        set("WebReportUpload.Url", ("http://127.0.0.1:" + std::to_string(port)).c_str());
        set("WebReportUpload.User", "shop");
        set("WebReportUpload.Pass", "pw of shop");
        webreport_recheck();
        vx_reporter_init(&doquit_);
        ASSERT_EQ(webreport_init(store_.get()), 0);
    }
    std::string dir_;
    pid_t pid_ = -1;
    std::atomic<int> doquit_{0};
};

TEST_F(CameraReporter, StoresDocumentsAndResumesAtTheLastSavedTime)
{
    std::string db = fresh_db("sqlite");
    ASSERT_FALSE(db.empty()) << test_read_file(dir_ + "/folder.log");
    int port = serve(db);
    ASSERT_NE(port, 0);
    /* The real time, as a camera in service has it. */
    time_t now = time(nullptr) / 3600 * 3600;
    fake_clock_set(now);
    put_minutes(now - 3 * 3600, 150);
    ASSERT_NO_FATAL_FAILURE(start_reporter(port));
    /* The next pass starts where the server holds data: after the last
     * minute stored (or at it, for a server that counts it inclusive). */
    const uint32_t last = (uint32_t)(now - 3 * 3600 + 149 * 60);
    const std::string after = "Running report for " + std::to_string(last + 60) + " ",
                      at = "Running report for " + std::to_string(last) + " ";
    bool resumed = false;
    for (int k = 0; k < 100 && !resumed; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fake_clock_set(now + 60 * (k + 1));
        vx_reporter_wake();
        std::string text = log();
        resumed = text.find(after) != std::string::npos || text.find(at) != std::string::npos;
    }
    EXPECT_TRUE(resumed);
    EXPECT_EQ(log().find("Wrong version of StatsVault"), std::string::npos);
}

/* The connectivity test reads the flags of the server's camera.ping reply. */
TEST_F(CameraReporter, ConnectivityTestReadsTheServersFlags)
{
    std::string db = fresh_db("sqlite");
    ASSERT_FALSE(db.empty()) << test_read_file(dir_ + "/folder.log");
    int port = serve(db);
    ASSERT_NE(port, 0);
    ping_request req;
    req.protocol = "http";
    req.host = "127.0.0.1:" + std::to_string(port);
    req.name = "Shop";
    req.user = "shop";
    for (const char *pass : {"pw of shop", "wrong"}) {
        req.pass = pass;
        ping_server_reply reply;
        EXPECT_EQ(ping_server_check(&req, &reply), 0);
        EXPECT_TRUE(reply.contact) << pass;
        EXPECT_EQ(reply.credentials, req.pass == "pw of shop") << pass;
        EXPECT_FALSE(reply.camera_exist) << pass;
    }
}

/* The connectivity test page against the real server: the right folder and
 * password pass; an unknown folder and a wrong password are one verdict (the
 * server answers both alike so folder names cannot be probed). */
TEST_F(CameraReporter, ConnectivityTestPassesAndNamesTheLoginProblem)
{
    std::string db = fresh_db("sqlite");
    ASSERT_FALSE(db.empty()) << test_read_file(dir_ + "/folder.log");
    int port = serve(db);
    ASSERT_NE(port, 0);
    ping_server_install();
    struct Case {
        const char *path, *user, *pass, *problem;
    } cases[] = {
        {"", "shop", "pw of shop", "none"},
        {"/", "shop", "pw of shop", "none"},
        {"", "shop", "wrong", "login"},
        {"", "nosuchfolder", "pw of shop", "login"},
        {"/base", "shop", "pw of shop", "not-server"},
    };
    for (const Case &c : cases) {
        std::string q = "&protocol=http&ip=127.0.0.1:" + std::to_string(port) + "&url=" + c.path +
                        "&platform=webreport&name=Shop&user=" + c.user + "&pass=" + c.pass;
        size_t len = 0;
        std::string r = ping_page(nullptr, q.c_str(), &len);
        EXPECT_NE(r.find(std::string("\"problem\":\"") + c.problem + "\""), std::string::npos) << q << "\n" << r;
    }
    ping_set_server_ops(nullptr);
}

/* The read side's JSON reply, or null. */
json_doc read_json(int port, const std::string &target)
{
    svc_reply r = svc_request((uint16_t)port, "GET", target, "", k_login);
    return parse_json(r.status == 200 ? r.body : "");
}

/* The time up to which the server holds the folder's only camera, and its
 * key; 0 when it holds nothing or does not answer. */
uint32_t held_until(int port, std::string *camera = nullptr)
{
    json_doc doc = read_json(port, "/read/cameras");
    const cJSON *cam = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(doc.get(), "cameras"), 0);
    const cJSON *saved = cJSON_GetObjectItemCaseSensitive(cam, "last_saved");
    const cJSON *key = cJSON_GetObjectItemCaseSensitive(cam, "camera");
    if (camera && cJSON_IsString(key))
        *camera = key->valuestring;
    return cJSON_IsNumber(saved) ? (uint32_t)saved->valuedouble : 0;
}

class CameraCatchUp : public CameraReporter, public testing::WithParamInterface<std::string> {
};

TEST_P(CameraCatchUp, KilledMidStreamThenResumedHoldsEveryMinuteOnce)
{
    std::string db = fresh_db(GetParam());
    ASSERT_FALSE(db.empty()) << test_read_file(dir_ + "/folder.log");
    int port = serve(db);
    ASSERT_NE(port, 0) << test_read_file(dir_ + "/server.log");
    /* The pause between documents moves the camera's clock on instead of
     * taking real time. */
    fake_clock_install(fake_zone::utc, fake_sleep::advances, k_now);
    /* 93 days, every minute but a closed stretch of each night. */
    const time_t start = k_now - REPORTER_CATCH_UP;
    std::set<uint32_t> expected;
    for (time_t t = start; t < k_now; t += 60) {
        int hour = (int)(t / 3600 % 24);
        if (hour >= 2 && hour < 5)
            continue;
        put_minute(t);
        expected.insert((uint32_t)t);
    }
    const uint32_t last = *expected.rbegin();
    ASSERT_NO_FATAL_FAILURE(start_reporter(port));

    /* Killed once the server holds 40 days, in the middle of the stream. */
    uint32_t held = 0;
    for (int k = 0; k < 6000 && held < start + 40 * 86400; k++) {
        usleep(10000);
        held = held_until(port);
    }
    stop(SIGKILL);
    ASSERT_GE(held, start + 40 * 86400) << log();
    ASSERT_LT(held, last) << "the catch-up ended before the kill";

    ASSERT_EQ(serve(db, port), port) << test_read_file(dir_ + "/server.log");
    /* The reporter backs off after the failed post: move its clock on until
     * it has delivered everything. */
    for (int k = 0; k < 6000 && held < last + 60; k++) {
        usleep(10000);
        fake_clock_advance(10);
        vx_reporter_wake();
        held = held_until(port);
    }
    ASSERT_EQ(held, last + 60) << log();
    /* The pass after the kill started from the server's last-saved time,
     * not from the beginning again. */
    std::string text = log();
    size_t second = text.find("Running report for ", text.find("Running report for ") + 1);
    ASSERT_NE(second, std::string::npos);
    uint32_t resumed = (uint32_t)std::stoul(text.substr(second + 19));
    EXPECT_GT(resumed, start + 39 * 86400);

    /* Every minute with data, once per area, with its count; nothing else. */
    std::string camera;
    held_until(port, &camera);
    ASSERT_FALSE(camera.empty());
    size_t doubled = 0, wrong = 0, unexpected = 0, rows = 0;
    for (time_t from = start; from < k_now; from += 31 * 86400) {
        json_doc doc = read_json(port, "/read/minutes?camera=" + camera + "&from=" + std::to_string(from) +
                                           "&to=" + std::to_string(from + 31 * 86400));
        ASSERT_TRUE(doc) << "minutes from " << from;
        EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(doc.get(), "truncated")));
        const cJSON *area;
        cJSON_ArrayForEach(area, cJSON_GetObjectItemCaseSensitive(doc.get(), "areas"))
        {
            std::string name = cJSON_GetObjectItemCaseSensitive(area, "name")->valuestring;
            int r = name == "Kasse 1" ? 0 : name == "Kasse 2" ? 1 : name == "Info" ? 2 : -1;
            ASSERT_GE(r, 0) << name;
            std::map<uint32_t, int> seen;
            const cJSON *row;
            cJSON_ArrayForEach(row, cJSON_GetObjectItemCaseSensitive(area, "rows"))
            {
                uint32_t t = (uint32_t)cJSON_GetArrayItem(row, 0)->valuedouble;
                int people = cJSON_GetArrayItem(row, 1)->valueint;
                rows++;
                doubled += seen[t]++ > 0;
                unexpected += expected.count(t) == 0;
                wrong += people != expected_people(t, r);
            }
        }
    }
    EXPECT_EQ(doubled, 0u);
    EXPECT_EQ(unexpected, 0u);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(rows, expected.size() * 3) << "every minute with data of each area";
}

INSTANTIATE_TEST_SUITE_P(Backends, CameraCatchUp, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string> &i) { return i.param; });

} // namespace
