/* Regions: parsing the region list and the limits as stored, rasterising
 * cell lists into foreground masks, the repair of an unusable region list,
 * the exclusion mask, and one sampling pass. */
#include "analysis/roi.h"
#include "support/param_root.h"
#include "support/testroot.h"
#include "config/param.h"
#include "web/web.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

class RoiParams : public ParamRootTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ParamRootTest::SetUp());
        drain_param_changes();
    }
    /* The system log written since the last call. */
    std::string new_log()
    {
        std::string all = test_read_file(root_ + "/var/log/messages");
        std::string fresh = all.substr(std::min(seen_, all.size()));
        seen_ = all.size();
        return fresh;
    }
    size_t seen_ = 0;
};

/* The regions as the core reads them from the store at start-up. */
int roi_parse_stored(roi_region *rois)
{
    std::string regions = vx_param_get("Counter.Roi"), heat = vx_param_get("Counter.HeatLimits"),
                people = vx_param_get("Counter.PeopleLimits");
    roi_texts texts = {regions.c_str(), heat.c_str(), people.c_str()};
    return roi_parse(&texts, rois);
}

const char *const k_heat = "Checkout 1,5,60;Checkout 2,10,70;Checkout 3,15,80;";
const char *const k_people = "Checkout 1,2,4,8;Checkout 2,3,5,9;Checkout 3,1,6,7;";

TEST_F(RoiParams, RegionParameterCases)
{
    std::string long_name(200, 'N'), long_cells = "0";
    while (long_cells.size() < 1100)
        long_cells += ",0";
    struct Case {
        std::string roi;
        int result;
        const char *log;
        const char *names[3], *cells[3];
    } cases[] = {
        {"", -3, "roi: Rois not configured, disabling heat values\n"},
        {"empty;QQ==,#e4572e,1,0-3;Ug==,#17bebb,1;", -2, "roi: Rois not configured, disabling heat values\n"},
        {"QQ==,#e4572e,1,0-3;Ug==,#17bebb,1,;Uw==,#ffc914,1;", 0, "roi: 2: mid_peop=1 high_peop=6 max_peop=7\n",
         {"QQ==", "Ug==", "Uw=="}, {"0-3", "", ""}},
        {"A,c,1,0-3,7;B,c,1,5;C,c,1,9-11,13", 0, "roi: 0: low_t=5 high_t=60\n", {"A", "B", "C"},
         {"0-3,7", "5", "9-11,13"}}, /* the last entry may end without ";" */
        {long_name + ",c,1," + long_cells + ";B,c,1;C,c,1;", 0, "roi: 1: low_t=10 high_t=70\n",
         {"", "B", "C"}, {"", "", ""}}, /* long fields are cut (checked below) */
        {"A,c,1,0-3;B;C,c,1;", -1, "roi: something wrong with regions\n"},     /* no comma after the name */
        {"A,c,1,0-3;B,c;C,c,1;", -1, "roi: something wrong with regions\n"},   /* no comma after the color */
        {"A,c,1,0-3;B,c,1,4;", -1, "roi: something wrong with regions\n"},     /* two entries only */
        {"A,c,1,0-3,B,c,1,C,c,1", -1, "roi: something wrong with regions\n"}, /* no ";" before the last */
    };
    ASSERT_EQ(vx_param_set_ex("Counter.HeatLimits", k_heat, 0), PARAM_OK);
    ASSERT_EQ(vx_param_set_ex("Counter.PeopleLimits", k_people, 0), PARAM_OK);
    for (const Case &c : cases) {
        vx_param_set_ex("Counter.Roi", c.roi.c_str(), 0);
        new_log();
        g_rois_flag = c.result == 0 ? 0 : 1;
        roi_region rois[ROI_COUNT] = {};
        EXPECT_EQ(roi_parse_stored(rois), c.result) << c.roi;
        EXPECT_EQ(g_rois_flag.load(), c.result == 0 ? 1 : 0) << c.roi;
        EXPECT_NE(new_log().find(c.log), std::string::npos) << c.roi;
        if (c.result != 0 || c.names[0][0] == 0)
            continue;
        for (int r = 0; r < ROI_COUNT; r++) {
            EXPECT_STREQ(rois[r].name, c.names[r]) << c.roi;
            EXPECT_STREQ(rois[r].cells, c.cells[r]) << c.roi;
        }
        EXPECT_EQ(rois[1].low_t, 10);
        EXPECT_EQ(rois[1].high_t, 70);
        EXPECT_EQ(rois[2].mid_peop, 1);
        EXPECT_EQ(rois[2].high_peop, 6);
        EXPECT_EQ(rois[2].max_peop, 7);
    }

    vx_param_set_ex("Counter.Roi", (long_name + ",c,1," + long_cells + ";B,c,1;C,c,1;").c_str(), 0);
    roi_region rois[ROI_COUNT] = {};
    ASSERT_EQ(roi_parse_stored(rois), 0);
    EXPECT_EQ(std::string(rois[0].name), long_name.substr(0, 127));
    EXPECT_EQ(std::string(rois[0].cells), long_cells.substr(0, 1023));
}

TEST_F(RoiParams, UnusableLimitsTurnRegionsOff)
{
    struct Case {
        const char *heat, *people;
        const char *log, *unlogged; /* values are logged only for a usable parameter */
    } cases[] = {
        {"", k_people, "roi: Failed to parse area tresholds, disabling heat values\n", "low_t="},
        {"a,5;b,5,60;c,5,60;", k_people, "roi: Failed to parse area tresholds, disabling heat values\n", "low_t="},
        {k_heat, "a,2,4;b,2,4,8;c,2,4,8;", "roi: Failed to parse people tresholds, disabling heat values\n",
         "mid_peop="},
    };
    vx_param_set_ex("Counter.Roi", "A,c,1,0-3;B,c,1;C,c,1;", 0);
    for (const Case &c : cases) {
        vx_param_set_ex("Counter.HeatLimits", c.heat, 0);
        vx_param_set_ex("Counter.PeopleLimits", c.people, 0);
        new_log();
        g_rois_flag = 1;
        roi_region rois[ROI_COUNT] = {};
        EXPECT_EQ(roi_parse_stored(rois), -4) << c.heat << " | " << c.people;
        EXPECT_EQ(g_rois_flag.load(), 0);
        std::string log = new_log();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(log.find(c.unlogged), std::string::npos) << log;
    }
}

TEST(RoiLimits, ParseCases)
{
    struct Case {
        const char *text;
        int count, result;
        int first[3], last[3];
    } cases[] = {
        {"a,5,60;b,5,60;c,1,99;", 2, 0, {5, 60}, {1, 99}},
        {"a,5,60;b,5,60;c,1,99", 2, 0, {5, 60}, {1, 99}},       /* last ";" optional */
        {"a,-5,60;b,5,60;c,1,99,7;", 2, 0, {-5, 60}, {1, 99}},  /* further fields ignored */
        {"a,2,4,8;b,2,4,8;c,3,6,9;", 3, 0, {2, 4, 8}, {3, 6, 9}},
        {"", 2, -1},
        {"a,,60;b,5,60;c,5,60;", 2, -1},   /* missing number */
        {"a,5,;b,5,60;c,5,60;", 2, -1},    /* missing number before ";" */
        {"a,5;b,5,60;c,5,60;", 2, -1},     /* one number short */
        {"a5;b,5,60;c,5,60;", 2, -1},      /* no comma after the label */
        {"a,5x,60;b,5,60;c,5,60;", 2, -1}, /* not a number */
        {"a,5 6,60;b,5,60;c,5,60;", 2, -1}, /* two numbers in one field */
        {"a, 5 ,60 ;b,5,60;c,1,99;", 2, 0, {5, 60}, {1, 99}}, /* blanks around a number, as the events read it */
        {"a,5,60;b,5,60;", 2, -1},         /* two entries only */
        {"a,5,60,b,5,60,c,5,60", 2, -1},   /* no ";" before the last entry */
        {"a,2,4;b,2,4,8;c,2,4,8;", 3, -1},
    };
    for (const Case &c : cases) {
        int values[ROI_COUNT][3] = {};
        EXPECT_EQ(parse_limits(c.text, c.count, values), c.result) << c.text;
        if (c.result != 0)
            continue;
        for (int i = 0; i < c.count; i++) {
            EXPECT_EQ(values[0][i], c.first[i]) << c.text;
            EXPECT_EQ(values[2][i], c.last[i]) << c.text;
        }
    }
}

TEST(RoiRasterise, CellListCases)
{
    struct Case {
        const char *cells;
        int height, rotated, result;
        int marked;                 /* distinct foreground cells set */
        std::vector<int> probes;    /* foreground cells (row x 80 + column) that must be set */
    } cases[] = {
        {"", 480, 0, 0, 0, {}},
        {"0-3", 480, 0, 16, 16, {0, 7, 80, 87}},
        {"0", 480, 1, 4, 4, {58 * 80 + 78, 58 * 80 + 79, 59 * 80 + 78, 59 * 80 + 79}}, /* bottom-right */
        {"0-1", 480, 1, 8, 8, {59 * 80 + 76, 59 * 80 + 79}},
        {"5-3", 480, 0, 0, 0, {}},            /* reversed range: nothing, no error */
        {"1300-3", 480, 0, 0, 0, {}},         /* reversed as well */
        {"3,3", 480, 0, 8, 4, {6}},           /* listed twice, counted twice */
        {"3,,5,", 480, 0, 8, 8, {6, 10}},     /* empty items */
        {" 3 - 4 ", 480, 0, 8, 8, {6, 8}},
        {"41", 480, 0, 4, 4, {162, 163, 242, 243}},
        {"1199", 480, 0, 4, 4, {59 * 80 + 79}},
        {"880", 360, 0, 2, 2, {44 * 80, 44 * 80 + 1}}, /* bottom row: one foreground row */
        {"879-880", 360, 0, 6, 6, {43 * 80 + 79, 44 * 80}},
        {"1599", 640, 0, 4, 4, {79 * 80 + 79}},
        {"1200", 480, 0, 0, 0, {}},              /* beyond the grid: left out */
        {"1198-1300", 480, 0, 8, 8, {59 * 80 + 76, 59 * 80 + 79}},
        {"920", 360, 0, 0, 0, {}},
        {"1200", 480, 1, 0, 0, {}},
        {"-3", 480, 0, -1, 0, {}},
        {"x", 480, 0, -1, 0, {}},
        {"3-", 480, 0, -1, 0, {}},
        {"3x", 480, 0, -1, 0, {}},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> mask(80 * (c.height / 8) + 1, 0); /* one guard byte */
        int outside = 0;
        EXPECT_EQ(roi_rasterise(c.cells, mask.data(), c.height, c.rotated, &outside), c.result)
            << "\"" << c.cells << "\" at " << c.height << (c.rotated ? " rotated" : "");
        if (c.result < 0)
            continue;
        EXPECT_EQ(std::count(mask.begin(), mask.end(), 255), c.marked) << c.cells;
        for (int p : c.probes)
            EXPECT_EQ(mask[p], 255) << c.cells << " cell " << p;
        EXPECT_EQ(mask.back(), 0) << c.cells;
    }
}

TEST(RoiRasterise, AListBeingDrawnMustFitTheGrid)
{
    /* Without a place to count them, cells beyond the grid fail the list, as
     * the coverage preview answers; a stored region counts and skips them. */
    struct Case {
        const char *cells;
        int height, outside;
    } cases[] = {{"1200", 480, 1}, {"1198-1300", 480, 101}, {"920", 360, 1}, {"0-3,1300", 480, 1}};
    for (const Case &c : cases) {
        std::vector<unsigned char> mask(80 * (c.height / 8), 0);
        EXPECT_EQ(roi_rasterise(c.cells, mask.data(), c.height, 0), -1) << c.cells;
        int outside = 0;
        EXPECT_GE(roi_rasterise(c.cells, mask.data(), c.height, 0, &outside), 0) << c.cells;
        EXPECT_EQ(outside, c.outside) << c.cells;
    }
}

TEST(RoiRepair, RebuildsEntriesWithoutCells)
{
    struct Case {
        const char *roi, *want;
        int result;
    } cases[] = {
        {"A,c,1,0-3;B,c,1,;C,c,1;", "A,c,1,;B,c,1,;C,c,1;", 0},
        {"A,c,1,1200;B,c,1;C,c,1,5-6,9;", "A,c,1,;B,c,1;C,c,1,;", 0},
        {"A,c,1;B,c,1;C,c,1,5", "A,c,1;B,c,1;C,c,1,;", 0}, /* last entry without ";" kept */
        {"A;B,c,1;C,c,1;", "", -1},
        {"A,c,1;B,c;C,c,1;", "A,c,1;", -1},
        {"A,c,1,3", "A,c,1,;", -1},
    };
    for (const Case &c : cases) {
        char out[256];
        EXPECT_EQ(roi_repair_text(c.roi, out, sizeof out), c.result) << c.roi;
        EXPECT_STREQ(out, c.want) << c.roi;
    }
}

TEST_F(RoiParams, RepairLogsTheBrokenPart)
{
    struct Case {
        const char *roi, *log;
    } cases[] = {
        {"A;B,c,1;C,c,1;", "roi: brooken area (color), 0\n"},
        {"A,c,1;B,c;C,c,1;", "roi: brooken area (scale) 1\n"},
        {"A,c,1;B,c,1;C,c,1,5", "roi: brooken area (end of roi) 2\n"},
    };
    for (const Case &c : cases) {
        new_log();
        char out[64];
        roi_repair_text(c.roi, out, sizeof out);
        EXPECT_NE(new_log().find(c.log), std::string::npos) << c.roi;
    }
}

TEST(RoiExclusion, BlocksOfTheMaskParameter)
{
    struct Case {
        const char *text;
        int height;
        int zeros;
        std::vector<int> probes; /* foreground cells that must be 0 */
    } cases[] = {
        {"", 480, 0, {}},
        {"2,0", 480, 4, {0, 1, 80, 81}},
        {"3,26", 480, 6, {78, 79, 2 * 80 + 79}},      /* last block column cut at the right edge */
        {"3,27", 480, 9, {3 * 80, 5 * 80 + 2}},       /* next block row */
        {"2,880", 360, 2, {44 * 80, 44 * 80 + 1}},    /* last block row cut at the bottom */
        {"1,0 1,2\t3", 480, 4, {0, 1, 2, 3}},         /* blanks and commas */
        {"5,", 480, 0, {}},
        {"2,100000,0,99999999999999999999", 480, 4, {0}}, /* out of the grid: skipped */
        {"2,1200", 480, 0, {}},
        {"2,920", 360, 0, {}},
        {"6,1", 480, 0, {}}, /* not a mask value: all counted */
        {"0,1", 480, 0, {}},
        {"2;1", 480, 0, {}},
        {"2,1x", 480, 0, {}},
        {"2,-1", 480, 0, {}},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> mask(80 * (c.height / 8) + 1, 7);
        roi_exclusion_apply(mask.data(), c.height, c.text);
        EXPECT_EQ(mask.back(), 7) << c.text;
        mask.pop_back();
        EXPECT_EQ(std::count(mask.begin(), mask.end(), 0), c.zeros) << c.text;
        EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), (long)mask.size() - c.zeros) << c.text;
        for (int p : c.probes)
            EXPECT_EQ(mask[p], 0) << c.text << " cell " << p;
    }
}

TEST(RoiMask, ExclusionMaskOfItsText)
{
    std::vector<unsigned char> mask(4800, 9);
    roi_exclusion_apply(mask.data(), 480, "4,1");
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 0), 16);
    EXPECT_EQ(mask[4], 0);
    EXPECT_EQ(mask[3 * 80 + 7], 0);
    EXPECT_EQ(mask[3], 1);
}

TEST_F(RoiParams, SamplingGivesEachRegionsValueAndRepairsOnce)
{
    ASSERT_EQ(vx_param_set_ex("Counter.Roi", "A,c,1,0;B,c,1;C,c,1,1", 0), PARAM_OK);
    roi_region rois[ROI_COUNT] = {};
    ASSERT_EQ(roi_parse_stored(rois), 0);
    std::vector<unsigned char> fg(4800, 255), mask(4800);
    for (int i : {0, 1, 80, 81})
        fg[i] = 87;
    for (int i : {2, 3, 82, 83})
        fg[i] = 176;
    int values[ROI_COUNT] = {-1, -1, -1};
    EXPECT_EQ(roi_sample(rois, mask.data(), fg.data(), 480, 0, values), ROI_COUNT);
    EXPECT_EQ(values[0], 50);
    EXPECT_EQ(values[1], 0) << "a region without cells";
    EXPECT_EQ(values[2], 100);
    EXPECT_EQ(param_changed(), 0);

    /* A cell list that is no list: the pass stops at region 1, and the
     * repaired list (without cells) is handed to the caller to store. */
    const char *bad = "A,c,1,0;B,c,1,x;C,c,1,5-6,9;";
    ASSERT_EQ(vx_param_set_ex("Counter.Roi", bad, 0), PARAM_OK);
    ASSERT_EQ(roi_parse_stored(rois), 0);
    new_log();
    values[1] = -1;
    EXPECT_EQ(roi_sample(rois, mask.data(), fg.data(), 480, 0, values), 1);
    EXPECT_EQ(values[0], 50);
    EXPECT_EQ(values[1], -1);
    std::string repaired;
    EXPECT_EQ(roi_clean(bad, &repaired), 1);
    EXPECT_EQ(repaired, "A,c,1,;B,c,1,;C,c,1,;");
    EXPECT_NE(new_log().find("roi: Cleaning the ROI-string\n"), std::string::npos);

    /* At most once per process. */
    EXPECT_EQ(roi_clean(bad, &repaired), 0);
    EXPECT_EQ(param_changed(), 0) << "the module itself writes nothing";
}

TEST_F(RoiParams, RegionsDrawnForAnotherAspectRatioAreKept)
{
    /* Drawn on the 4:3 grid (1200 cells); the 16:9 grid has 920. */
    const char *drawn = "A,c,1,0-1;B,c,1,900-1199;C,c,1,1000;";
    ASSERT_EQ(vx_param_set_ex("Counter.Roi", drawn, 0), PARAM_OK);
    roi_region rois[ROI_COUNT] = {};
    ASSERT_EQ(roi_parse_stored(rois), 0);
    drain_param_changes();
    std::vector<unsigned char> fg(4800, 255), mask(4800); /* room for the 480-row grid too */
    int values[ROI_COUNT] = {-1, -1, -1};
    EXPECT_EQ(roi_sample(rois, mask.data(), fg.data(), 360, 0, values), ROI_COUNT);
    EXPECT_EQ(values[0], 100);
    EXPECT_EQ(values[1], 100) << "cells 900-919 still count";
    EXPECT_EQ(values[2], 0) << "nothing of it lies in the picture";
    EXPECT_STREQ(vx_param_get("Counter.Roi"), drawn) << "the user's text is kept";
    EXPECT_EQ(param_changed(), 0);
    EXPECT_TRUE(error_shown("ROI_OUTSIDE_PICTURE"));
    /* Back on the 4:3 grid every cell counts again and the message goes. */
    EXPECT_EQ(roi_sample(rois, mask.data(), fg.data(), 480, 0, values), ROI_COUNT);
    EXPECT_FALSE(error_shown("ROI_OUTSIDE_PICTURE"));
}

} // namespace
