/* The reboot command of the emulated camera runs the root's reboot program,
 * never a host program of the same name. */
#include "core/core_support.h"
#include "core/platform.h"
#include "platform/lib/camroot.h"
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

// Checks every 100 ms, seconds * 10 times, so it waits up to about `seconds` seconds. It returns
// true as soon as the file exists. A value of 0 checks nothing and returns false.
static bool wait_for_file(const std::string &path, int seconds)
{
    for (int k = 0; k < seconds * 10; k++) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        usleep(100000);
    }
    return false;
}

TEST(Reboot, RunsTheRootsRebootProgramAndNeverTheHosts)
{
    host_reboot_trap t;
    ASSERT_NO_FATAL_FAILURE(host_reboot_trap_set_up(&t));
    const std::string &root = t.root, &host = t.host;

    EXPECT_EQ(platform_reboot(), 0);
    // The marker is polled for, since the reboot program may finish after platform_reboot returns.
    EXPECT_TRUE(wait_for_file(root + "/var/run/reboot-requested", 10));

    /* Without the root's program the command fails; still nothing on the host. */
    ASSERT_EQ(unlink((root + "/sbin/reboot").c_str()), 0);
    // The return value is ignored here. Only the host marker matters, checked after a 4-second
    // wait.
    platform_reboot();
    sleep(4);
    EXPECT_NE(access((host + "/HOST-REBOOTED").c_str(), F_OK), 0);
    // PATH is put back from the value the trap kept.
    setenv("PATH", t.old_path.c_str(), 1);
}

// Absolute paths go under the root, except those under /dev and /proc. The match is on whole path
// components, so "/devices" still moves under the root. Relative paths stay as given. With root
// "/" nothing changes, and cam_program gives the bare program name.
TEST(CamRoot, CameraPathsLiveUnderTheRoot)
{
    test_use_root("/srv/cam");
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"/tmp/watchme", "/srv/cam/tmp/watchme"},
        {"/usr/local/packages/viru/localdata/x", "/srv/cam/usr/local/packages/viru/localdata/x"},
        {"relative/file", "relative/file"},
        {"/dev/null", "/dev/null"},
        {"/proc/self/comm", "/proc/self/comm"},
        {"/devices", "/srv/cam/devices"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cam_path(c.in), c.out);
    // A quote inside the path is written as '\'' so that the shell reads it back literally.
    EXPECT_EQ(cam_shell_path("/tmp/it's"), "'/srv/cam/tmp/it'\\''s'");
    test_use_root("/");
    EXPECT_EQ(cam_path("/tmp/watchme"), "/tmp/watchme");
    EXPECT_EQ(cam_program("reboot"), "reboot");
}
