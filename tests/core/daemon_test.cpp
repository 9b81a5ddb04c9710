/* Daemonising: the process ends up in a grandchild in its own session with
 * exactly twelve descriptors, all on /dev/null. */
#include "core/vshm.h"
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(Daemonise, GrandchildInOwnSessionWithTwelveDevNullDescriptors)
{
    std::string dir = test_temp_dir();
    std::string report = dir + "/report";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pid_t parent = getpid();
        vshm_daemonise();
        /* Now in the grandchild: describe the descriptors. */
        int count = 0, devnull = 0;
        for (int fd = 0; fd < 64; fd++) {
            char link[64], target[256];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            ssize_t n = readlink(link, target, sizeof target - 1);
            if (n < 0)
                continue;
            target[n] = 0;
            count++;
            devnull += strcmp(target, "/dev/null") == 0;
        }
        char text[128];
        int len = snprintf(text, sizeof text, "%d %d %d %d\n", count, devnull, getsid(0) == getpid() ? 0 : 1,
                           getppid() == parent ? 1 : 0);
        int out = open((report + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (write(out, text, len) != len)
            _exit(3);
        close(out);
        rename((report + ".tmp").c_str(), report.c_str());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0); /* the first parent exits 0 */
    std::string text;
    for (int k = 0; k < 200 && (text = test_read_file(report)).empty(); k++)
        usleep(20000);
    /* 12 open descriptors, all /dev/null; a session leader's child (second
     * fork) is not the session leader; not a child of the first process. */
    EXPECT_EQ(text, "12 12 1 0\n");
}
