/* Tests of the parameter library: reads, writes, listings, pending writes,
 * change callbacks across processes and crash safety of the store. */
#include "platform/lib/camroot.h"
#include "platform/lib/parameter.h"

#include "platform_params/params_support.h"
#include "support/testroot.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Same wrappers as the confclient tests, except set can leave a write pending when sync is false.
class Parameter : public ParamHandleTest {
protected:
    std::string get(const char *name)
    {
        char *v = ov_parameter_get(h, name, &err);
        std::string s = v ? v : "<none>";
        g_free(v);
        return s;
    }
    void set(const char *name, const char *value, bool sync = true)
    {
        ASSERT_TRUE(ov_parameter_set(h, name, value, sync, &err)) << name << ": " << err.message;
    }
    // The raw store file, read directly to show that failed writers leave its bytes unchanged.
    std::string store_file() const { return root + "/etc/params/params.conf"; }
};

} // namespace

TEST_F(Parameter, SetGetAndNameMapping)
{
    set("Counter0Roi", "1,2;3,4");
    EXPECT_EQ(get("Counter0Roi"), "1,2;3,4");
    // A flat name with no root. prefix maps into the root.viru group.
    EXPECT_EQ(get("root.viru.Counter0Roi"), "1,2;3,4") << "flat names live in the application group";
    EXPECT_EQ(get("root.Brand.ProdNbr"), "Q1615") << "camera parameters by full name";

    set("root.Time.SyncSource", "None");
    EXPECT_EQ(get("root.Time.SyncSource"), "None");

    // Newline, quotes, backslash, CRLF, tab and UTF-8 in one value must come back unchanged.
    std::string text = "line one\nsay \"hi\" \\ path=C:\\x\r\n\tK\xc3\xb6";
    set("Counter0Name", text.c_str());
    EXPECT_EQ(get("Counter0Name"), text);
    set("Counter0Name", "");
    EXPECT_EQ(get("Counter0Name"), "");

    /* A second handle, as another process would have, reads the same store. */
    ov_parameter_error err2 = {};
    // Opened with its own error record so a failure here does not overwrite the fixture's err.
    ov_parameter *other = ov_parameter_new("viru", &err2);
    ASSERT_NE(other, nullptr);
    char *v = ov_parameter_get(other, "Counter0Roi", &err2);
    EXPECT_STREQ(v, "1,2;3,4");
    g_free(v);
    ov_parameter_free(other);
}

TEST_F(Parameter, FailuresFillTheErrorRecord)
{
    // Missing names must give NOT_FOUND and malformed names, including null, INVALID_ARGUMENT;
    // every failure must also leave a non-empty message.
    struct {
        const char *name;
        int code;
    } cases[] = {
        {"Counter0Missing", OV_PARAMETER_ERROR_NOT_FOUND},
        {"root.No.Such", OV_PARAMETER_ERROR_NOT_FOUND},
        {"Counter.Roi", OV_PARAMETER_ERROR_INVALID_ARGUMENT},
        {"", OV_PARAMETER_ERROR_INVALID_ARGUMENT},
        {"root.", OV_PARAMETER_ERROR_INVALID_ARGUMENT},
        {"root..x", OV_PARAMETER_ERROR_INVALID_ARGUMENT},
        {"bad name", OV_PARAMETER_ERROR_INVALID_ARGUMENT},
        {nullptr, OV_PARAMETER_ERROR_INVALID_ARGUMENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        err = {};
        EXPECT_EQ(ov_parameter_get(h, c.name, &err), nullptr);
        EXPECT_EQ(err.code, c.code);
        EXPECT_NE(err.message[0], '\0');
        // The same call with no error record must still fail cleanly and return null.
        EXPECT_EQ(ov_parameter_get(h, c.name, nullptr), nullptr) << "the record is optional";
        // Only invalid names are also tried for set, since setting a missing but valid name
        // creates it.
        if (c.code == OV_PARAMETER_ERROR_INVALID_ARGUMENT) {
            err = {};
            EXPECT_FALSE(ov_parameter_set(h, c.name, "x", true, &err));
            EXPECT_EQ(err.code, c.code);
        }
    }
    err = {};
    // 65537 bytes is over the accepted length, so the write is refused and nothing is created.
    EXPECT_FALSE(ov_parameter_set(h, "Counter0Fresh", std::string(65537, 'x').c_str(), true, &err));
    EXPECT_EQ(err.code, OV_PARAMETER_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(get("Counter0Fresh"), "<none>") << "a refused write stores nothing";

    /* A successful call leaves an earlier error as it was. */
    err = {OV_PARAMETER_ERROR_IO, "earlier"};
    set("Counter0Name", "x");
    EXPECT_EQ(err.code, OV_PARAMETER_ERROR_IO);
    EXPECT_STREQ(err.message, "earlier");

    // An application name containing a dot is refused before any store is opened.
    EXPECT_EQ(ov_parameter_new("bad.app", &err), nullptr);
    EXPECT_EQ(err.code, OV_PARAMETER_ERROR_INVALID_ARGUMENT);
}

TEST_F(Parameter, NoStoreWithoutACameraRoot)
{
    // Points the library at a directory that does not exist; the fixture's root is restored at the
    // end.
    std::string missing = test_temp_dir() + "/no-such-root";
    test_use_root(missing);
    err = {};
    EXPECT_EQ(ov_parameter_new("viru", &err), nullptr);
    EXPECT_EQ(err.code, OV_PARAMETER_ERROR_IO);
    struct stat sb;
    EXPECT_NE(stat(missing.c_str(), &sb), 0) << "nothing is created outside a root";
    test_use_root(root);
}

TEST_F(Parameter, AnApplicationWritesItsOwnGroupTheTimeAndTheCaptureModeOnly)
{
    // Writes are allowed to the application's own group, flat or full, to root.Time and to the
    // capture mode; root.Timer.X shows the Time group is matched as a whole name, not as a prefix.
    struct Case {
        const char *name;
        bool allowed;
    } cases[] = {
        {"Counter0Name", true},
        {"root.viru.Counter0Name", true},
        {"root.Time.SyncSource", true},
        {"root.ImageSource.I0.Sensor.CaptureMode", true},
        {"root.Network.Routing.DefaultRouter", false},
        {"root.Brand.ProdNbr", false},
        {"root.NewGroup.Evil", false},
        {"root.riri.Counter0Name", false},
        {"root.Timer.X", false},
    };
    for (const Case &c : cases) {
        err = {};
        EXPECT_EQ(ov_parameter_set(h, c.name, "v1", true, &err), c.allowed) << c.name;
        if (!c.allowed) {
            EXPECT_EQ(err.code, OV_PARAMETER_ERROR_DENIED) << c.name;
            // A denied write must leave the stored value as it was.
            EXPECT_NE(get(c.name), "v1") << c.name;
        }
    }
    /* A set of several is all or nothing, and tells which values changed. */
    const char *names[] = {"Counter0Name", "Counter0Other", "Counter0Name"};
    const char *values[] = {"v1", "new", "v2"};
    bool changed[3] = {};
    EXPECT_TRUE(ov_parameter_set_many(h, names, values, 3, true, changed, &err)) << err.message;
    EXPECT_EQ(get("Counter0Name"), "v2");
    EXPECT_EQ(get("Counter0Other"), "new");
    EXPECT_TRUE(changed[0] && changed[1] && changed[2]);
    const char *mixed[] = {"Counter0Other", "root.Brand.ProdNbr"};
    const char *mixed_values[] = {"newer", "Q1"};
    // One denied name fails the whole set, so the allowed entry is not written either; a null
    // changed array is accepted.
    EXPECT_FALSE(ov_parameter_set_many(h, mixed, mixed_values, 2, true, nullptr, &err));
    EXPECT_EQ(get("Counter0Other"), "new");
}

TEST_F(Parameter, ListsTheApplicationGroupOnly)
{
    // Collects the names the library lists; only the list cells are freed here.
    auto list = [this] {
        GList *names = nullptr;
        EXPECT_TRUE(ov_parameter_list(h, &names, &err));
        std::vector<std::string> got;
        for (GList *l = names; l; l = l->next)
            got.push_back((const char *)l->data);
        g_list_free(names);
        return got;
    };
    std::vector<std::string> seeded = list();
    EXPECT_TRUE(seeded.empty()) << "a bare root has no application parameters";

    set("Schedule0StartMonday", "08:00");
    set("Counter0Enabled", "1");
    set("Aaa0First", "");
    /* Another application's parameter, written as that application would. */
    ASSERT_EQ(run_confclient(root, "setparams " + write_file(test_temp_dir(), "riri",
                                                            "root.riri.Counter0Other=\"another application\"\n")),
              0);
    set("root.viru.Deep.Name", "not an application parameter");
    // Sorted, and only flat names of this group: the root.riri entry and the deeper
    // root.viru.Deep.Name are left out.
    EXPECT_EQ(list(), (std::vector<std::string>{"Aaa0First", "Counter0Enabled", "Schedule0StartMonday"}));
}

TEST_F(Parameter, WritesWithoutSyncWaitForSync)
{
    set("Counter0Name", "committed");
    set("Counter0Name", "pending", false);
    set("Counter0New", "pending too", false);
    // Pending writes stay invisible to reads until another process runs sync.
    EXPECT_EQ(get("Counter0Name"), "committed");
    EXPECT_EQ(get("Counter0New"), "<none>");

    ASSERT_EQ(run_confclient(root, "sync"), 0);
    EXPECT_EQ(get("Counter0Name"), "pending");
    EXPECT_EQ(get("Counter0New"), "pending too");

    /* A committed write is newer than a pending one of the same name. */
    set("Counter0Name", "stale", false);
    set("Counter0Name", "fresh");
    ASSERT_EQ(run_confclient(root, "sync"), 0);
    EXPECT_EQ(get("Counter0Name"), "fresh");
}

TEST_F(Parameter, CallbacksSeeChangesOfOtherProcesses)
{
    set("Counter0Name", "old");
    change_log log;
    ASSERT_TRUE(ov_parameter_register_callback(h, "Counter0Name", change_log_record, &log, &err));
    ASSERT_TRUE(ov_parameter_register_callback(h, "root.Time.SyncSource", change_log_record, &log, &err));
    ASSERT_TRUE(ov_parameter_register_callback(h, "Counter0Marker", change_log_record, &log, &err));

    std::string dir = test_temp_dir();
    std::string f = write_file(dir, "change", "root.viru.Counter0Name=\"new \\\"one\\\"\"\nroot.Time.SyncSource=\"None\"\n");
    ASSERT_EQ(run_confclient(root, "setparams " + f), 0);
    // Waits until two changes are logged; they are sorted because their order of arrival is not
    // fixed.
    ASSERT_TRUE(change_log_wait(&log, 2));
    auto got = change_log_get(&log);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Counter0Name", "new \"one\""},
                                                                       {"root.Time.SyncSource", "None"}}));
    for (auto id : log.threads)
        EXPECT_NE(id, std::this_thread::get_id()) << "callbacks run on the library's thread";

    /* Rewriting the same values, and changing unregistered names, calls
     * nothing; the marker's own callback shows the watcher has looked. */
    ASSERT_EQ(run_confclient(root, "setparams " + f), 0);
    set("Counter0Name", "new \"one\"");
    set("Counter0Unwatched", "x");
    set("Counter0Marker", "1");
    ASSERT_TRUE(change_log_wait(&log, 3));
    got = change_log_get(&log);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"Counter0Marker", "1"}));

    /* A pending write changes nothing until it is committed. */
    set("Counter0Name", "later", false);
    set("Counter0Marker", "2");
    ASSERT_TRUE(change_log_wait(&log, 4));
    ASSERT_EQ(run_confclient(root, "sync"), 0);
    ASSERT_TRUE(change_log_wait(&log, 5));
    got = change_log_get(&log);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3], (std::pair<std::string, std::string>{"Counter0Marker", "2"}));
    EXPECT_EQ(got[4], (std::pair<std::string, std::string>{"Counter0Name", "later"}));
}

TEST_F(Parameter, CallbackForAParameterCreatedLater)
{
    change_log log;
    // Registering succeeds for a name that does not exist yet, while an invalid name or a null
    // callback is refused.
    ASSERT_TRUE(ov_parameter_register_callback(h, "Counter0Late", change_log_record, &log, &err));
    EXPECT_FALSE(ov_parameter_register_callback(h, "Counter.Late", change_log_record, &log, &err));
    EXPECT_FALSE(ov_parameter_register_callback(h, "Counter0Late", nullptr, &log, &err));
    set("Counter0Late", "here");
    ASSERT_TRUE(change_log_wait(&log, 1));
    EXPECT_EQ(change_log_get(&log)[0], (std::pair<std::string, std::string>{"Counter0Late", "here"}));
}

TEST_F(Parameter, DeadWriterLeavesTheStoreUsable)
{
    set("Counter0Name", "kept");
    std::string before = test_read_file(store_file());

    /* A writer killed after writing its new file but before the rename: the
     * lock it held dies with it and its half-written file stays behind. */
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open((root + "/etc/params/lock").c_str(), O_RDWR | O_CREAT, 0644);
        flock(fd, LOCK_EX);
        int t = open((root + "/etc/params/params.conf.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const char half[] = "root.viru.Counter0Name=\"half";
        if (write(t, half, sizeof half - 1) < 0)
            _exit(3);
        raise(SIGKILL);
        _exit(4);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st));

    // Reads and raw store bytes are unchanged, and the next writer gets the lock and replaces the
    // leftover temporary file.
    EXPECT_EQ(get("Counter0Name"), "kept");
    EXPECT_EQ(test_read_file(store_file()), before);
    std::string dir = test_temp_dir();
    ASSERT_EQ(run_confclient(root, "setparams " + write_file(dir, "p", "root.viru.Counter0Next=\"1\"\n")), 0);
    EXPECT_EQ(get("Counter0Name"), "kept");
    EXPECT_EQ(get("Counter0Next"), "1");
    struct stat sb;
    EXPECT_NE(stat((root + "/etc/params/params.conf.tmp").c_str(), &sb), 0) << "the stale file was replaced";
}

TEST_F(Parameter, ReadersNeverSeeAHalfWrittenStore)
{
    /* Two large values that differ everywhere, written in turn by other
     * processes while this one reads: anything but one of them whole, or a
     * missing neighbour, is a torn store. */
    std::string a(60000, 'a'), b(60000, 'b');
    set("Counter0Big", a.c_str());
    set("Counter0Zneighbour", "stays");
    std::string dir = test_temp_dir();
    write_file(dir, "a", "root.viru.Counter0Big=\"" + a + "\"\n");
    write_file(dir, "b", "root.viru.Counter0Big=\"" + b + "\"\n");
    // Each loop runs 15 times, writing all b then all a, from separate processes.
    std::string cc = "VIRU_ROOT=" + cam_shell_quote(root) + " " + cam_shell_quote(test_build_path("confclient"));
    std::string loop = "cd " + cam_shell_quote(dir) + " && for i in $(seq 1 15); do " + cc + " setparams b && " + cc +
                       " setparams a || exit 1; done";
    std::atomic<bool> done{false};
    std::thread writers([&] {
        EXPECT_EQ(run_shell("bash -c " + cam_shell_quote(loop)), 0);
        done = true;
    });
    int reads = 0, torn = 0;
    // Reads as fast as possible until the writers finish; any value that is neither all a nor all
    // b, or a missing neighbour, counts as torn.
    while (!done) {
        std::string big = get("Counter0Big");
        if (!(big == a || big == b) || get("Counter0Zneighbour") != "stays")
            torn++;
        reads++;
    }
    writers.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}
