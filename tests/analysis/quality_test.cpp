/* Quality floors of the foreground analysis with the shipped decision
 * table: short synthetic sequences with fixed seeds through the loop's
 * per-frame chain (quality_support). The floors sit well below what the
 * table reaches (bench/quality_bench measures the real figures), so only a
 * broken table, model or chain trips them. */
#include "quality_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

/* The build's table by a relative path: relative paths are never mapped into
 * a camera root, whatever root another test has pointed VIRU_ROOT at. */
std::string table_path(void)
{
    std::filesystem::path built = std::string(VIRU_BUILD_DIR) + "/pbay-grynbus.tab";
    return std::filesystem::relative(built).string();
}

struct floor_case {
    quality_sequence seq;
    double min_f1;          /* dilated map against person cells */
    double max_false_fg;    /* dilated map, cells without a person pixel */
    double max_raw_false_fg; /* level map (what the region values read), the same cells */
    double min_activity;    /* abssum per cell, every scored frame */
    double max_activity;
};

TEST(AnalysisQuality, FloorsPerSequence)
{
    const floor_case cases[] = {
        /* A lit queue scene: people found, night never entered (55 per cell). */
        {{"queue", 21, 0.03, 300, false, true, false, 150, 250}, 0.35, 0.005, 0.005, 80, 255},
        /* +/-50 % light in 60 s without people: no foreground, stays lit. */
        {{"light ramp", 22, 0.5, 60, false, false, false, 150, 250}, -1, 0.005, 0.005, 60, 255},
        /* Dark noise-only scene: activity well under the night limit, and
         * its noise blocks stay out of the level map. */
        {{"night", 23, 0.03, 300, true, false, false, 150, 50}, -1, 0.005, 0.005, 0, 45},
        /* An empty shop with half the light: its floor, half as textured
         * under the same noise, must not read as people either. */
        {{"dim, no people", 26, 0.03, 300, false, false, false, 150, 250, 0, false, 0.5}, -1, 0.001, 0.005, 0, 255},
    };
    std::string table = table_path();
    for (const floor_case &c : cases) {
        SCOPED_TRACE(c.seq.name);
        quality_result r;
        ASSERT_EQ(quality_run(table.c_str(), c.seq, &r), 0) << table;
        if (c.min_f1 >= 0) {
            EXPECT_GT(r.f1, c.min_f1) << "precision " << r.precision << " recall " << r.recall;
        }
        EXPECT_LT(r.false_fg_rate, c.max_false_fg);
        EXPECT_LT(r.raw_false_fg_rate, c.max_raw_false_fg);
        EXPECT_GT(r.activity_min, c.min_activity);
        EXPECT_LT(r.activity_max, c.max_activity);
    }
}

TEST(AnalysisQuality, RegionHeatFollowsTheQueue)
{
    /* Two minutes of a busy scene (warm start): the region heat values rise
     * and fall with the number of people queuing. */
    quality_sequence seq = {"queue", 24, 0.03, 300, false, true, false, 150, 600};
    quality_result r;
    ASSERT_EQ(quality_run(table_path().c_str(), seq, &r), 0);
    EXPECT_GT(quality_correlation(r.samples), 0.5);
}

TEST(AnalysisQuality, SavedModelKeepsTheFirstMinuteAfterARestartQuiet)
{
    /* A restart 30 s into a busy scene: with a fresh model the textured
     * background that people uncover reads as foreground for minutes; the
     * model saved at shutdown and taken back at start does not. */
    quality_sequence fresh = {"fresh", 25, 0.03, 300, false, true, false, 0, 300, 150, false};
    quality_sequence kept = fresh;
    kept.keep_model = true;
    quality_result rf, rk;
    ASSERT_EQ(quality_run(table_path().c_str(), fresh, &rf), 0);
    ASSERT_EQ(quality_run(table_path().c_str(), kept, &rk), 0);
    EXPECT_LT(rk.raw_false_fg_rate, 0.005);
    EXPECT_LT(rk.raw_false_fg_rate * 2, rf.raw_false_fg_rate);
    EXPECT_GT(rk.recall, rf.recall);
}

TEST(AnalysisQuality, PeopleRuleMatchesThePiecewiseLimits)
{
    const quality_limits l = {5, 60, 2, 4, 8};
    const int cases[][2] = {{0, 0}, {4, 1}, {5, 2}, {32, 2}, {33, 3}, {59, 3}, {60, 4}, {100, 9}};
    for (const auto &c : cases)
        EXPECT_EQ(quality_people(c[0], l), c[1]) << "heat " << c[0];
}

} // namespace
