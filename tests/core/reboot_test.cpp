/* The reboot command of the emulated camera runs the root's reboot program,
 * never a host program of the same name. */
#include "core/platform.h"
#include "platform/lib/camroot.h"
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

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
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    /* A stand-in for the host's reboot, found first on the host PATH. */
    std::string host = test_temp_dir();
    std::string trap = host + "/reboot";
    ASSERT_EQ(system(("printf '#!/bin/sh\\ntouch " + host + "/HOST-REBOOTED\\n' > " + trap + " && chmod +x " + trap).c_str()), 0);
    std::string old_path = getenv("PATH");
    setenv("PATH", (host + ":" + old_path).c_str(), 1);
    test_use_root(root);

    EXPECT_EQ(platform_reboot(), 0);
    EXPECT_TRUE(wait_for_file(root + "/var/run/reboot-requested", 10));

    /* Without the root's program the command fails; still nothing on the host. */
    ASSERT_EQ(unlink((root + "/sbin/reboot").c_str()), 0);
    platform_reboot();
    sleep(4);
    EXPECT_NE(access((host + "/HOST-REBOOTED").c_str(), F_OK), 0);
    setenv("PATH", old_path.c_str(), 1);
}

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
    EXPECT_EQ(cam_shell_path("/tmp/it's"), "'/srv/cam/tmp/it'\\''s'");
    test_use_root("/");
    EXPECT_EQ(cam_path("/tmp/watchme"), "/tmp/watchme");
    EXPECT_EQ(cam_program("reboot"), "reboot");
}
