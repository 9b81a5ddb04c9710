/* The service end to end: viru started under a fresh camera root on the
 * synthetic camera, stopped by SIGTERM, ended by the day change, and ending
 * a start-up that fails halfway. */
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Service {
    pid_t pid = -1;
    std::string out, err;
};

Service start_viru(const std::string &root, const std::vector<std::string> &env)
{
    Service s;
    s.out = root + "/../stdout";
    s.err = root + "/../stderr";
    s.pid = fork();
    if (s.pid == 0) {
        setenv("VIRU_ROOT", root.c_str(), 1);
        setenv("VIRU_CAPTURE", "synthetic", 1);
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
        int o = open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        if (chdir((root + "/usr/local/packages/viru").c_str()) != 0)
            _exit(120);
        execl("./viru", "viru", (char *)nullptr);
        _exit(121);
    }
    return s;
}

/* Exit status, or -1 when it did not end in time (then it is killed). */
int wait_exit(pid_t pid, int seconds)
{
    for (int k = 0; k < seconds * 10; k++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

/* The rates of the "fps (i): fps <- previous (hmp-fps, fcnt)" lines. */
std::vector<std::pair<double, double>> fps_lines(const std::string &out)
{
    std::vector<std::pair<double, double>> rates;
    size_t at = 0;
    while ((at = out.find("fps (", at)) != std::string::npos) {
        int i, fcnt;
        double fps, previous, hmp;
        if (sscanf(out.c_str() + at, "fps (%d): %lf <- %lf (%lf, %d)", &i, &fps, &previous, &hmp, &fcnt) == 5)
            rates.push_back({fps, hmp});
        at += 5;
    }
    return rates;
}

TEST(Service, RunsAtTwentyFramesPerSecondAndShutsDownInOrderOnSigterm)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    /* A named counter: the first start of an unnamed one names it and restarts. */
    ASSERT_TRUE(test_set_params(root, "root.viru.Counter0Name=\"Checkout\"\n"));
    Service s = start_viru(root, {});
    ASSERT_GT(s.pid, 0);

    /* Rate lines come every 50 frames; the first covers start-up. */
    std::vector<std::pair<double, double>> rates;
    for (int k = 0; k < 300 && rates.size() < 5; k++) {
        usleep(100000);
        rates = fps_lines(test_read_file(s.out));
    }
    ASSERT_GE(rates.size(), 5u) << test_read_file(s.err);
    /* The pacing holds the rates near 20 and 5; a loaded machine delays frames
     * and the pacing catches up, so one window may read a little high or low.
     * How close they come on an idle machine is the benchmarks' business;
     * here they only must be rates of a paced loop, not of a free-running one. */
    double fps = rates.back().first, hmp = rates.back().second;
    EXPECT_GT(fps, 0.0);
    EXPECT_LT(fps, 30.0);
    EXPECT_GT(hmp, 0.0);
    EXPECT_LT(hmp, 7.5);
    /* The loop kicks the watchdog: the kick file is fresh. Its content is
     * rewritten 20 times a second (truncate, then write), so the test looks
     * at its time, which the watchdog reads, not at its bytes. */
    struct stat kick;
    ASSERT_EQ(stat((root + "/tmp/watchme").c_str(), &kick), 0);
    EXPECT_LE(time(nullptr) - kick.st_mtime, 2);

    kill(s.pid, SIGTERM);
    EXPECT_EQ(wait_exit(s.pid, 20), 0);
    std::string out = test_read_file(s.out), err = test_read_file(s.err);
    EXPECT_EQ(out.rfind("Starting VSHM.\n", 0), 0u);
    /* Shutdown is start-up backwards: the capture stops first; the reporters
     * stop while the store, the parameters and the log are still there; the
     * platform (parameters, web, log) closes last. */
    const char *in_order[] = {"vshm: Alloc img",
                              "vshm: register_web_pages",
                              "platform: Time to exit",
                              "vshm: Starting force-close in 4 seconds.",
                              "vshm: cap_close",
                              "hval_events: hval_ev_close",
                              "vshm: Cleaning up reporter",
                              "vshm: hmpdata_close",
                              "vshm: platform_close"};
    size_t at = 0;
    for (const char *line : in_order) {
        size_t found = err.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << err;
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_EQ(err.find("reboot requested"), std::string::npos);
    /* The force-close guard must not fire after a clean exit. */
    sleep(5);
    EXPECT_EQ(test_read_file(root + "/tmp/viru_force_close.log"), "");
}

TEST(Service, AFailedStartUpStepEndsWithStatusOneAfterUndoingTheStepsBeforeIt)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(test_set_params(root, "root.viru.Counter0Name=\"Checkout\"\n"));
    /* Without its decision table the background model cannot start. */
    ASSERT_EQ(unlink((root + "/usr/local/packages/viru/modules/bgPatch/pbay-grynbus.tab").c_str()), 0);
    Service s = start_viru(root, {});
    ASSERT_GT(s.pid, 0);
    EXPECT_EQ(wait_exit(s.pid, 30), 1);
    std::string err = test_read_file(s.err);
    const char *in_order[] = {"vshm: bgPatch_init not OK", "vshm: start-up step 'model' failed",
                              "vshm: Starting force-close in 4 seconds.", "vshm: Cleaning up reporter",
                              "vshm: hmpdata_close", "vshm: platform_close"};
    size_t at = 0;
    for (const char *line : in_order) {
        size_t found = err.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << err;
        if (found != std::string::npos)
            at = found;
    }
    /* The steps after the failed one never ran, nor their undos. */
    for (const char *line : {"vshm: cap_open", "vshm: cap_close", "vshm: register_web_pages"})
        EXPECT_EQ(err.find(line), std::string::npos) << line;
}

TEST(Service, LearnedModelIsKeptAcrossARestart)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(test_set_params(root, "root.viru.Counter0Name=\"Checkout\"\n"));
    const std::string saved = root + "/usr/local/packages/viru/localdata/bgpatch.model";
    /* The third run watches another scene of the same size: it starts afresh. */
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE(run);
        unlink((root + "/../stdout").c_str()); /* no rate lines of the run before */
        Service s = start_viru(root, {run == 2 ? "VIRU_CAPTURE=synthetic:2" : "VIRU_CAPTURE=synthetic"});
        ASSERT_GT(s.pid, 0);
        for (int k = 0; k < 300 && fps_lines(test_read_file(s.out)).size() < 2; k++)
            usleep(100000);
        kill(s.pid, SIGTERM);
        EXPECT_EQ(wait_exit(s.pid, 20), 0);
        std::string err = test_read_file(s.err);
        /* The first start has nothing to resume; the second takes what the
         * first saved; the third's source differs. */
        EXPECT_EQ(err.find("bgPatch: resuming the saved model") != std::string::npos, run == 1) << err;
        EXPECT_EQ(err.find("model not saved"), std::string::npos) << err;
        EXPECT_EQ(err.find("saved model not used") != std::string::npos, run == 2) << err;
        struct stat st;
        ASSERT_EQ(stat(saved.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 48 + 80 * 60 * 65);
    }
}

TEST(Service, FirstCheckAfterMidnightRebootsThroughTheRootsRebootProgram)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(test_set_params(root, "root.viru.Counter0Name=\"Checkout\"\n"));
    /* Start the camera clock (UTC) 6 seconds before midnight. */
    time_t now = time(nullptr);
    long offset = (86400 - now % 86400) - 6;
    Service s = start_viru(root, {"TZ=UTC0", "VIRU_CLOCK_OFFSET=" + std::to_string(offset)});
    ASSERT_GT(s.pid, 0);
    EXPECT_EQ(wait_exit(s.pid, 40), 0) << test_read_file(s.err);
    std::string err = test_read_file(s.err);
    EXPECT_NE(err.find("vshm: -----Restarting due to day shift.."), std::string::npos) << err;
    EXPECT_NE(err.find("vshm: reboot requested"), std::string::npos);
    bool requested = false;
    for (int k = 0; k < 80 && !requested; k++) {
        requested = !test_read_file(root + "/var/run/reboot-requested").empty();
        usleep(100000);
    }
    EXPECT_TRUE(requested);
}

} // namespace
