/* vx_log's line form and the system log of the emulated camera. */
#include "common/vx_log.h"
#include "platform/lib/camlog.h"
#include "support/testroot.h"

#include <algorithm>
#include <gtest/gtest.h>

// The last two cases show that only the base name loses its extension: a path with no dot stays
// whole, and a dot in a folder name is ignored.
TEST(VxLog, ModuleNameIsTheSourceBaseNameWithoutExtension)
{
    struct Case {
        const char *path, *module;
    } cases[] = {
        {"core/vshm.cpp", "vshm"},
        {"/abs/path/platform.c", "platform"},
        {"watchdog", "watchdog"},
        {"a.b/json_writer.cc", "json_writer"},
    };
    char buf[64];
    for (const Case &c : cases)
        EXPECT_STREQ(vx_log_module(c.path, buf, sizeof buf), c.module);
}

TEST(VxLog, LinesReachTheRootsSystemLogAndStandardError)
{
    std::string root = test_temp_dir();
    ASSERT_FALSE(root.empty());
    // The log is read back from var/log/messages under this root, so that folder is made before
    // the root is put in use and the log is opened.
    ASSERT_EQ(system(("mkdir -p " + root + "/var/log").c_str()), 0);
    test_use_root(root);
    // LOG_PERROR also copies each line to standard error, which CaptureStderr collects until
    // GetCapturedStderr.
    camlog_open("viru", LOG_PERROR, LOG_DAEMON);
    testing::internal::CaptureStderr();
    vx_log("src/platforms/vshm.c", "vshm enabled: %d\n", 1);
    vx_log("x/watchdog.c", "Starting watchdog");
    std::string err = testing::internal::GetCapturedStderr();
    camlog_close();

    // The standard-error form is ident, module and message; the first message's own newline
    // appears only once.
    EXPECT_EQ(err, "viru: vshm: vshm enabled: 1\nviru: watchdog: Starting watchdog\n");
    std::string log = test_read_file(root + "/var/log/messages");
    /* "Dec 12 16:55:37 host viru[123]: vshm: vshm enabled: 1" - one line each, the
     * message's own newline not doubled. */
    EXPECT_NE(log.find(" viru["), std::string::npos);
    EXPECT_NE(log.find("]: vshm: vshm enabled: 1\n"), std::string::npos);
    EXPECT_NE(log.find("]: watchdog: Starting watchdog\n"), std::string::npos);
    // No empty line anywhere shows that no message newline was doubled.
    EXPECT_EQ(log.find("\n\n"), std::string::npos);
}

TEST(VxLog, ControlCharactersInLoggedTextCannotForgeLines)
{
    std::string root = test_temp_dir();
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(system(("mkdir -p " + root + "/var/log").c_str()), 0);
    test_use_root(root);
    // With options 0 nothing goes to standard error, so only the file is checked.
    camlog_open("viru", 0, LOG_DAEMON);
    vx_log("web/param_pages.cpp", "Setting %s", "Counter.Name\nDec 12 10:00:00 camera viru[1]: forged\r\x1b[2J");
    vx_log("x/web.c", "tab\there, own newline kept\n");
    camlog_close();
    std::string log = test_read_file(root + "/var/log/messages");
    // Newline, carriage return and escape appear as \x0a, \x0d and \x1b, so the forged timestamp
    // stays inside the real line.
    EXPECT_NE(log.find("]: param_pages: Setting Counter.Name\\x0aDec 12 10:00:00 camera viru[1]: forged\\x0d\\x1b[2J\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("]: web: tab\\x09here, own newline kept\n"), std::string::npos) << log;
    // Exactly two newlines: one for each vx_log call, whatever its text held.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}
