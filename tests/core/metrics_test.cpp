/* The camera's metrics page: the figures a fleet operator scrapes, in a
 * text Prometheus's own checker accepts. */
#include "core/metrics.h"

#include "reporting/mqtt.h"
#include "storage/hmpdata.h"
#include "support/param_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// ParamRootTest gives each test a fresh root; root_ is used below to find the starts file.
class Metrics : public ParamRootTest {};

/* The value of a sample line ("name value"); -1 when absent. */
double sample(const std::string &m, const std::string &name)
{
    // The leading newline anchors the name at a line start, and the trailing space leaves out
    // labelled samples such as name{...}; for "\nx 5" the value is parsed from at + 1 + 1 + 1.
    size_t at = m.find("\n" + name + " ");
    return at == std::string::npos ? -1 : strtod(m.c_str() + at + name.size() + 2, nullptr);
}

std::string page_text(void *store)
{
    size_t len = 0;
    // The page is built with an empty query, and the string takes len bytes of the body.
    const char *body = metrics_page(store, "", &len);
    return std::string(body, len);
}

TEST_F(Metrics, PageHoldsTheFiguresAndPassesPromtool)
{
    metrics_start();
    metrics_start(); /* a restart: the count lives in a file */
    // Being static, the store starts zeroed, so fields not set below read as zero.
    static hmpdata store;
    for (int k = 0; k < ROI_COUNT; k++) {
        // Index 1 gets no cells; its figures must be missing, labelled region "2" below, so labels
        // run one above the index.
        snprintf(store.rois[k].cells, sizeof store.rois[k].cells, "%s", k == 1 ? "" : "0-3");
        store.rois[k].low_t = 4;
        store.rois[k].high_t = 37;
        store.rois[k].mid_peop = 1;
        store.rois[k].high_peop = 6;
        store.rois[k].max_peop = 12;
        store.heat_now[k] = 37;
    }
    std::string before = page_text(&store);
    // Two noted iterations of 0.25 s and 0.5 s should add 2 to the iteration count and 0.75 s to
    // the work total.
    metrics_note_loop(0.25);
    metrics_note_loop(0.5);
    std::string m = page_text(&store);
    /* Other tests of this program run the loop too: only the increase counts. */
    EXPECT_EQ(sample(m, "vistrel_loop_iterations_total") - sample(before, "vistrel_loop_iterations_total"), 2);
    EXPECT_NEAR(sample(m, "vistrel_loop_work_seconds_total") - sample(before, "vistrel_loop_work_seconds_total"), 0.75,
                1e-6);
    // Entries ending in a space only check that the sample is present; entries ending in a newline
    // also pin its value, e.g. high_peop 6 for region 3.
    for (const char *want : {"vistrel_capture_frames_per_second ", "vistrel_analysis_frames_per_second ",
                             "vistrel_region_heat_ratio{region=\"1\"} 0.37", "vistrel_region_people{region=\"3\"} 6\n",
                             "vistrel_mqtt_enabled 0\n", "vistrel_mqtt_connected 0\n", "vistrel_uptime_seconds ",
                             "vistrel_starts_total 2\n", "vistrel_state{state=\"running\"} "})
        EXPECT_NE(m.find(want), std::string::npos) << want << "\n" << m;
    EXPECT_EQ(m.find("region=\"2\""), std::string::npos) << "a region without cells has no figures";
    EXPECT_EQ(test_read_file(root_ + METRICS_STARTS_FILE), "2\n");
    // Quote, backslash and newline inside a label value are escaped with a backslash, as the
    // Prometheus text format requires.
    EXPECT_EQ(metrics_label("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");

    if (system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool is not installed";
    std::string file = test_temp_dir() + "/metrics.txt";
    std::ofstream(file) << m;
    // The file path is put in single quotes for the shell; a nonzero status means promtool
    // rejected the page.
    EXPECT_EQ(system(("promtool check metrics < '" + file + "'").c_str()), 0) << m;
}

} // namespace
