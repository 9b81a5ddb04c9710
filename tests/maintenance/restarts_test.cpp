/* The service's runs read back from the system log: one run per process id
 * that started the web pages, each ended for the reason its lines give. */
#include "maintenance/restarts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Restarts, EachProcessIsARunEndedForTheReasonItLogged)
{
    // Expected runs traced from these lines: pid 100 runs from its first line to its last and ends
    // with cause settings; pid 200 has no closing reason, so unknown; pid 300 ends with Time to
    // exit, so signal; pid 400 ends on Not time yet, so day; pid 500 has one line, so it starts
    // and ends there, still running. Pid 90 never logs web init and the dhcpd line is another
    // program, so neither is a run, and the garbage line is skipped.
    const std::string log = "Dec 13 09:13:50 vm viru[90]: vx_secret: a helper of the package, not a run\n"
                            "Dec 13 10:13:55 vm viru[100]: watchdog: Starting watchdog\n"
                            "Dec 13 10:13:56 vm viru[100]: web: web init\n"
                            "Dec 13 10:14:00 vm viru[100]: vshm: Parameters updated, restarting...\n"
                            "Dec 13 10:14:01 vm viru[100]: vshm: hmpdata_close\n"
                            "Dec 13 10:14:02 vm dhcpd[7]: not ours: Time to exit\n"
                            "Dec 13 10:14:03 vm viru[200]: web: web init\n"
                            "garbage\n"
                            "Dec 13 10:30:00 vm viru[90]: vx_secret: the helper again: Time to exit\n"
                            "Dec 13 11:00:00 vm viru[200]: vshm: ends without a word\n"
                            "Dec 13 11:00:05 vm viru[300]: web: web init\n"
                            "Dec 13 23:59:59 vm viru[300]: platform: Time to exit\n"
                            "Dec 14 00:00:06 vm viru[400]: web: web init\n"
                            "Dec 14 00:00:07 vm viru[400]: loop: Not time yet, only restarting service.\n"
                            "Dec 14 00:00:09 vm viru[500]: web: web init\n";
    std::vector<restart_run> runs = restarts_from_log(log);
    // Five runs, for pids 100, 200, 300, 400 and 500, in the order they started.
    ASSERT_EQ(runs.size(), 5u);
    struct Want {
        const char *start, *end, *cause;
    } want[] = {
        {"Dec 13 10:13:55", "Dec 13 10:14:01", "settings"}, {"Dec 13 10:14:03", "Dec 13 11:00:00", "unknown"},
        {"Dec 13 11:00:05", "Dec 13 23:59:59", "signal"},   {"Dec 14 00:00:06", "Dec 14 00:00:07", "day"},
        {"Dec 14 00:00:09", "Dec 14 00:00:09", "running"},
    };
    for (size_t k = 0; k < runs.size(); k++) {
        EXPECT_EQ(runs[k].start, want[k].start) << k;
        EXPECT_EQ(runs[k].end, want[k].end) << k;
        EXPECT_EQ(runs[k].cause, want[k].cause) << k;
    }
    // An empty log yields no runs at all.
    EXPECT_TRUE(restarts_from_log("").empty());
}

} // namespace
