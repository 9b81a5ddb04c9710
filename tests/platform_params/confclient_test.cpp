/* Tests of confclient: its commands and line form as the service runs them,
 * the escaping round trip, concurrent writers, and the profile seeding of a
 * fresh camera root. */
#include "platform/lib/camroot.h"
#include "platform/lib/param_text.h"
#include "platform/lib/parameter.h"

#include "platform_params/params_support.h"
#include "support/testroot.h"

#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

// Fixture on top of ParamHandleTest, whose handle h, error record err and root these helpers use;
// it adds a scratch directory and wrappers that read, write and run confclient against that root.
class Confclient : public ParamHandleTest {
protected:
    void SetUp() override
    {
        // Wrapped so that a fatal failure in the base setup also stops this SetUp, instead of
        // going on without a usable handle.
        ASSERT_NO_FATAL_FAILURE(ParamHandleTest::SetUp());
        dir = test_temp_dir();
    }

    std::string get(const std::string &name)
    {
        char *v = ov_parameter_get(h, name.c_str(), &err);
        std::string s = v ? v : "<none>";
        g_free(v);
        return s;
    }
    void set(const std::string &name, const std::string &value)
    {
        // Writes with the sync flag true, so the value is committed at once; a refused write ends
        // the calling test and prints the library's message.
        ASSERT_TRUE(ov_parameter_set(h, name.c_str(), value.c_str(), true, &err)) << err.message;
    }
    // Args are passed through as shell text, so quoting and redirections inside them take effect;
    // the exit status is checked against expect_status (0 by default) and only standard output is
    // returned.
    std::string confclient(const std::string &args, int expect_status = 0)
    {
        std::string out;
        EXPECT_EQ(run_confclient(root, args, &out), expect_status) << args;
        return out;
    }

    std::string dir;
};

// A last line without a newline still counts and a trailing newline adds no empty entry, so
// "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

} // namespace

TEST_F(Confclient, GetgroupLineForm)
{
    set("Counter0Name", "Checkout 3");
    set("Counter0Enabled", "1");
    /* Another application's parameter, written as that application would. */
    confclient("setparams " + write_file(dir, "riri", "root.riri.Other0Name=\"not viru\"\n"));

    // Lines come sorted by name within the group, and the other application's root.riri parameter
    // must not appear.
    std::string expected = "root.viru.Counter0Enabled=\"1\"\nroot.viru.Counter0Name=\"Checkout 3\"\n";
    EXPECT_EQ(confclient("getgroup root.viru"), expected);
    // With --nocgi, the short group name viru still prints full root.viru names, identical to the
    // line above.
    EXPECT_EQ(confclient("--nocgi getgroup viru"), expected);
    // The Time group as seeded in the root, sorted by name, including a parameter whose value is
    // empty but still printed with its quotes.
    EXPECT_EQ(confclient("getgroup root.Time"), "root.Time.NTP.Server=\"pool.ntp.org\"\n"
                                                "root.Time.NTP.VolatileServer=\"\"\n"
                                                "root.Time.POSIXTimeZone=\"CET-1CEST,M3.5.0,M10.5.0/3\"\n"
                                                "root.Time.SyncSource=\"NTP\"\n");
    // An unknown group prints nothing and still exits 0, since the wrapper expects status 0 here.
    EXPECT_EQ(confclient("getgroup root.Nothing"), "");

    // "root -" lists every group, so camera, other-application and this application's lines all
    // appear.
    std::string all = confclient("getgroup root -");
    EXPECT_NE(all.find("root.Brand.ProdNbr=\"Q1615\"\n"), std::string::npos);
    EXPECT_NE(all.find("root.riri.Other0Name=\"not viru\"\n"), std::string::npos);
    EXPECT_NE(all.find(expected), std::string::npos);

    /* The filters the service applies to these lines. */
    std::string q = cam_shell_quote(test_build_path("confclient"));
    std::string listing;
    // The greedy sed keeps only what follows the last dot before '=', e.g.
    // root.viru.Counter0Name="Checkout 3" becomes Counter0Name="Checkout 3".
    std::string cmd = "VIRU_ROOT=" + cam_shell_quote(root) + " " + q +
                      " --nocgi getgroup viru | sed -e 's/.*\\.\\(.*\\)=\\(.*\\)/\\1=\\2/'";
    // popen goes through the shell so the variable assignment and pipe work; pclose then gives the
    // pipeline's status, which is sed's.
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        listing += buf;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(listing, "Counter0Enabled=\"1\"\nCounter0Name=\"Checkout 3\"\n");

    std::string backup = dir + "/parambackup.txt";
    // grep -v drops the Enabled line so the backup holds just the name line; grep exits 1 if it
    // keeps no line, which would fail this step.
    ASSERT_EQ(run_shell("VIRU_ROOT=" + cam_shell_quote(root) + " " + q + " getgroup root.viru | grep -v -e '0Enabled' > " +
                        cam_shell_quote(backup)),
              0);
    // The sed prints only the text between the quotes after Counter0Name, skipping leading blanks,
    // so the file holds "Checkout 3" and a newline.
    ASSERT_EQ(run_shell("sed -n 's/^.*Counter0Name=\"\\s*\\(.*\\)\"/\\1/p' " + cam_shell_quote(backup) + " > " +
                        cam_shell_quote(dir + "/value")),
              0);
    EXPECT_EQ(test_read_file(dir + "/value"), "Checkout 3\n");
}

TEST_F(Confclient, UsageAndFailures)
{
    // Each case gives arguments and the expected exit status: 2 for usage errors such as an
    // unknown command, option or argument count, 1 for failures while running, such as an
    // unreadable file or an invalid group name.
    struct {
        const char *args;
        int status;
    } cases[] = {
        {"", 2},
        {"frobnicate", 2},
        {"getgroup", 2},
        {"getgroup viru extra", 2},
        {"setparams", 2},
        {"setparams a b", 2},
        {"sync now", 2},
        {"--bogus getgroup viru", 2},
        {"--nocgi", 2},
        {"setparams /no/such/file", 1},
        {"getgroup 'bad group'", 1},
    };
    for (const auto &c : cases) {
        std::string out;
        // Standard error is discarded so only standard output is compared; no failing call may
        // print anything there.
        EXPECT_EQ(run_confclient(root, std::string(c.args) + " 2>/dev/null", &out), c.status) << c.args;
        EXPECT_EQ(out, "") << c.args;
    }
    // 2>&1 sends standard error into the pipe before >/dev/null discards standard output, so grep
    // sees only the usage text.
    std::string cmd = "VIRU_ROOT=" + cam_shell_quote(root) + " " + cam_shell_quote(test_build_path("confclient")) +
                      " frobnicate 2>&1 >/dev/null | grep -q '^usage: confclient'";
    EXPECT_EQ(run_shell(cmd), 0) << "usage goes to standard error";

    // A VIRU_ROOT that does not exist is a runtime failure, status 1, not a usage error.
    std::string no_root = "VIRU_ROOT=" + cam_shell_quote(dir + "/missing") + " " +
                          cam_shell_quote(test_build_path("confclient")) + " getgroup viru 2>/dev/null";
    EXPECT_EQ(run_shell(no_root), 1);
}

TEST_F(Confclient, SetparamsWritesValidLinesAndReportsOthers)
{
    // Mixes a comment, a blank line, a CRLF record, a line that is no record, a name lacking
    // root., one lacking any group, a repeated name and a camera parameter.
    std::string f = write_file(dir, "in",
                               "# a comment\n"
                               "\n"
                               "root.viru.Counter0Name=\"first\"\r\n"
                               "not a parameter line\n"
                               "viru.Counter0Enabled=\"1\"\n"
                               "Counter0Bare=\"no group\"\n"
                               "root.viru.Counter0Name=\"second\"\n"
                               "root.Time.SyncSource=\"None\"\n");
    // Status 1 reports the bad lines, yet the valid ones are still stored, as the checks below
    // show.
    EXPECT_EQ(run_confclient(root, "setparams " + cam_shell_quote(f) + " 2>/dev/null"), 1);
    EXPECT_EQ(get("Counter0Name"), "second") << "the last line of a name wins";
    EXPECT_EQ(get("Counter0Enabled"), "1");
    // A name without any group is not stored.
    EXPECT_EQ(get("Counter0Bare"), "<none>");
    EXPECT_EQ(get("root.Time.SyncSource"), "None");
}

TEST_F(Confclient, EscapingSurvivesGetgroupThenSetparams)
{
    // Values with quotes, backslashes, newlines, CR, tab, '=', empty text, padding, a leading '#',
    // multibyte UTF-8 and control bytes; each must come back byte for byte.
    const std::vector<std::string> values = {
        "say \"hi\"",
        "\"wrapped\"",
        "\"",
        "back\\slash and \\n literally",
        "trailing backslash\\",
        "two\nlines\n",
        "crlf\r\nand\ttab",
        "a=b&c=d",
        "",
        "  padded  ",
        "# not a comment",
        "K\xc3\xb6ln \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x9a\xb6",
        "ctrl \x01\x1b[0m",
    };
    std::string backup = dir + "/backup.txt";
    std::string getgroup = "VIRU_ROOT=" + cam_shell_quote(root) + " " + cam_shell_quote(test_build_path("confclient")) +
                           " getgroup root.viru > " + cam_shell_quote(backup);
    ASSERT_EQ(run_shell(getgroup), 0);
    // Lines already present before the test writes, so the count below is relative to them.
    size_t seeded = lines_of(test_read_file(backup)).size(); /* the package defaults */

    for (size_t i = 0; i < values.size(); i++)
        set("Test0V" + std::to_string(i), values[i]);
    ASSERT_EQ(run_shell(getgroup), 0);
    // Still one line per parameter even for values holding newlines, which shows they are escaped
    // in the output.
    EXPECT_EQ(lines_of(test_read_file(backup)).size(), seeded + values.size()) << "one line per parameter";

    for (size_t i = 0; i < values.size(); i++)
        set("Test0V" + std::to_string(i), "changed");
    // --nosync queues the restore without committing it, so the changed values stay visible until
    // the sync below.
    confclient("--nosync setparams " + cam_shell_quote(backup));
    EXPECT_EQ(get("Test0V0"), "changed") << "not committed before sync";
    confclient("sync");
    // After sync every value equals its original, so getgroup output fed back through setparams
    // loses nothing.
    for (size_t i = 0; i < values.size(); i++)
        EXPECT_EQ(get("Test0V" + std::to_string(i)), values[i]) << "value " << i;
}

TEST_F(Confclient, ConcurrentWritersLoseNoUpdate)
{
    const int n = 25;
    std::string cc = "VIRU_ROOT=" + cam_shell_quote(root) + " " + cam_shell_quote(test_build_path("confclient"));
    // Each loop iteration pipes one line into setparams reading standard input via "-"; for group
    // A and i=3 the line is root.viru.A0N3="3"; a failing setparams ends the loop with status 1.
    auto writer = [&](const std::string &group) {
        return "for i in $(seq 1 " + std::to_string(n) + "); do printf 'root.viru." + group +
               "0N%d=\"%d\"\\n' $i $i | " + cc + " setparams - || exit 1; done";
    };
    /* Two confclient loops and this process write different names at once. */
    std::string both = "(" + writer("A") + ") & a=$!; (" + writer("B") + ") & b=$!; "
                       "wait $a; ra=$?; wait $b; rb=$?; [ $ra = 0 ] && [ $rb = 0 ]";
    // The compound command returns 0 only if both background loops exited 0, while this thread
    // writes C0N1 to C0Nn through the library at the same time.
    std::thread shell([&] { EXPECT_EQ(run_shell("bash -c " + cam_shell_quote(both)), 0); });
    for (int i = 1; i <= n; i++)
        set("C0N" + std::to_string(i), std::to_string(i));
    shell.join();

    for (const char *g : {"A", "B", "C"})
        for (int i = 1; i <= n; i++)
            EXPECT_EQ(get(std::string(g) + "0N" + std::to_string(i)), std::to_string(i)) << g << i;
}

// Builds its own fresh root outside the fixture so that seeding is checked from nothing.
TEST(ConfclientRoot, ProfileSeedsAFreshRoot)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    test_use_root(root);
    ov_parameter_error err = {};
    ov_parameter *h = ov_parameter_new("viru", &err);
    ASSERT_NE(h, nullptr) << err.message;
    auto get = [&](const std::string &name) {
        char *v = ov_parameter_get(h, name.c_str(), &err);
        std::string s = v ? v : "<none>";
        g_free(v);
        return s;
    };

    /* Every line of the profile is in the store. */
    std::istringstream profile(test_read_file(std::string(VIRU_SOURCE_DIR) + "/platform/camera-profile.conf"));
    int seeded = 0;
    // Each profile line goes through the same parser the tools use; skipped lines are not counted
    // and a malformed line stops the test.
    for (std::string line, name, value; std::getline(profile, line);) {
        int kind = param_text_parse_line(line, &name, &value);
        ASSERT_NE(kind, PARAM_TEXT_MALFORMED) << line;
        if (kind == PARAM_TEXT_RECORD) {
            EXPECT_EQ(get(name), value) << name;
            seeded++;
        }
    }
    // Keeps an empty or all-comment profile from passing with no checks.
    EXPECT_GT(seeded, 0);

    /* What the service reads of the camera, and the values it relies on. */
    struct {
        const char *name, *value;
    } fixed[] = {
        {"root.Brand.Brand", "Orvo"},
        {"root.System.BoaPort", "8080"},
        {"root.Time.SyncSource", "NTP"},
        {"root.Image.I0.Appearance.Rotation", "0"},
        {"root.Image.I0.Appearance.MirrorEnabled", "no"},
        {"root.RemoteService.Enabled", "no"},
    };
    for (const auto &f : fixed)
        EXPECT_EQ(get(f.name), f.value);
    for (const char *name : {"root.Brand.ProdNbr", "root.Properties.System.HardwareID",
                             "root.Properties.Firmware.Version", "root.ImageSource.I0.Sensor.CaptureMode",
                             "root.Time.NTP.Server", "root.Time.POSIXTimeZone", "root.Network.Routing.DefaultRouter"})
        EXPECT_NE(get(name), "") << name;
    // This value may be empty, but the parameter must exist.
    EXPECT_NE(get("root.Time.NTP.VolatileServer"), "<none>");
    std::string serial = get("root.Properties.System.SerialNumber");
    // The serial number must be exactly 12 hexadecimal digits.
    EXPECT_EQ(serial.size(), 12u);
    EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEFabcdef"), std::string::npos) << serial;

    /* The application group comes from the package's defaults. */
    EXPECT_EQ(get("Counter0Enabled"), "1");
    EXPECT_EQ(get("Schedule0EnableMo"), "1");

    /* Laying the root out again with --keep keeps the store as it is. */
    ASSERT_TRUE(ov_parameter_set(h, "root.Time.SyncSource", "None", true, &err));
    // After the value was changed to "None", laying out again with --keep must leave it instead of
    // restoring the profile's "NTP".
    std::string layout = cam_shell_quote(std::string(VIRU_SOURCE_DIR) + "/platform/layout.sh") + " " +
                         cam_shell_quote(root) + " " + cam_shell_quote(VIRU_BUILD_DIR) + " --keep >/dev/null";
    ASSERT_EQ(run_shell(layout), 0);
    EXPECT_EQ(get("root.Time.SyncSource"), "None");
    ov_parameter_free(h);
}
