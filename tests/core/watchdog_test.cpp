/* The watchdog: the kick file, the staleness rule, and the thread rebooting
 * the camera (the root's reboot program, never the host's) when the loop
 * stops kicking. */
#include "core/core_support.h"
#include "core/platform.h"
#include "platform/lib/camroot.h"
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

/* Each kick moves the file's time and leaves "Kick!" in it: after a foreign
 * content, after the time was set back, after the file was removed. */
TEST(Watchdog, EveryKickLeavesKickAndMovesTheTime)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    test_use_root(root);
    std::string file = root + "/tmp/watchme";
    ASSERT_EQ(system(("echo 'something much longer' > '" + file + "'").c_str()), 0);
    const time_t old = 1700000000;
    struct utimbuf back = {old, old};
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        if (round == 2) {
            ASSERT_EQ(unlink(file.c_str()), 0);
        } else if (round > 0) {
            ASSERT_EQ(utime(file.c_str(), &back), 0);
        }
        watchdog_kick();
        EXPECT_EQ(test_read_file(file), "Kick!");
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_LE(std::abs((long long)(st.st_mtime - time(nullptr))), 2);
        EXPECT_FALSE(watchdog_is_stale(file.c_str(), time(nullptr), 61));
    }
}

TEST(Watchdog, StaleAfter61SecondsOrWhenMissing)
{
    std::string dir = test_temp_dir();
    std::string file = dir + "/watchme";
    ASSERT_EQ(system(("touch '" + file + "'").c_str()), 0);
    const time_t kicked = 1700000000;
    struct utimbuf times = {kicked, kicked};
    ASSERT_EQ(utime(file.c_str(), &times), 0);
    struct Case {
        long age;
        int stale;
    } cases[] = {{0, 0}, {60, 0}, {61, 1}, {600, 1}, {-5, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(watchdog_is_stale(file.c_str(), kicked + c.age, 61), c.stale) << c.age;
    EXPECT_EQ(watchdog_is_stale((dir + "/missing").c_str(), kicked, 61), 1);
}

TEST(Watchdog, RebootsThroughTheRootAndEndsTheProcessWhenNotKicked)
{
    host_reboot_trap t;
    ASSERT_NO_FATAL_FAILURE(host_reboot_trap_set_up(&t));
    const std::string &root = t.root, &host = t.host;

    /* The watchdog ends its process, so it runs in a child of its own. */
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        watchdog_configure(1, 1, 0);
        watchdog_start();
        for (int k = 0; k < 60; k++)
            sleep(1); /* never kicks */
        _exit(3);
    }
    int status = 0;
    pid_t done = 0;
    for (int k = 0; k < 600 && done == 0; k++) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0)
            usleep(100000);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    setenv("PATH", t.old_path.c_str(), 1);
    ASSERT_NE(done, 0) << "the watchdog did not end the process";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(access((root + "/var/run/reboot-requested").c_str(), F_OK), 0);
    EXPECT_NE(access((host + "/HOST-REBOOTED").c_str(), F_OK), 0);
    std::string log = test_read_file(root + "/var/log/messages");
    EXPECT_NE(log.find("watchdog: Starting watchdog"), std::string::npos);
    EXPECT_NE(log.find("watchdog: Watchdog not kicked. Rebooting in 10 s..."), std::string::npos);
}
