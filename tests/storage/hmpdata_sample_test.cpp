/* Region sampling: each region's heat value from the smoothed map through its
 * own mask, the 20-second maxima, the zeros outside the schedule, and a
 * broken region handing over to the region repair. */
#include "storage/store_support.h"

#include <algorithm>
#include <cstring>

namespace
{

/* Region cell k covers the 2 x 2 foreground cells at rows 2 (k / 40) and
 * columns 2 (k % 40) of the 80-cell-wide grid. */
void paint_region_cell(std::vector<unsigned char> &fg, int k, unsigned char v)
{
    int row = 2 * (k / 40), col = 2 * (k % 40);
    for (int dr = 0; dr < 2; dr++)
        for (int dc = 0; dc < 2; dc++)
            fg[(size_t)((row + dr) * 80 + col + dc)] = v;
}

TEST_F(StoreTest, SamplingTakesEachRegionThroughItsOwnMaskAndKeepsTheMaximum)
{
    hmpdata *c = open(k_t0);
    strcpy(c->rois[0].cells, "0");
    strcpy(c->rois[1].cells, "");
    strcpy(c->rois[2].cells, "41,42");
    std::vector<unsigned char> fg(4800, 0), mask(4800, 0xee);
    paint_region_cell(fg, 0, 175); /* a full region */
    paint_region_cell(fg, 41, 87); /* half */
    paint_region_cell(fg, 42, 87);
    paint_region_cell(fg, 200, 255); /* outside every region */

    hmpdata_sample_regions(c, fg.data(), mask.data(), 1);
    EXPECT_EQ(hmpdata_region_heat(c, 0), 100);
    EXPECT_EQ(hmpdata_region_heat(c, 1), 0);
    EXPECT_EQ(hmpdata_region_heat(c, 2), 50);
    EXPECT_EQ((std::vector<uint32_t>(c->max20, c->max20 + 3)), (std::vector<uint32_t>{100, 0, 50}));
    /* The shared mask was cleared for each region: it now holds region 2 only. */
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 0), 4800 - 8);

    /* A quieter pass lowers the current values, not the maxima; the next fine
     * record takes the maxima and starts them again. */
    std::fill(fg.begin(), fg.end(), 0);
    paint_region_cell(fg, 41, 175);
    hmpdata_sample_regions(c, fg.data(), mask.data(), 1);
    EXPECT_EQ(hmpdata_region_heat(c, 0), 0);
    EXPECT_EQ(hmpdata_region_heat(c, 2), 50);
    EXPECT_EQ((std::vector<uint32_t>(c->max20, c->max20 + 3)), (std::vector<uint32_t>{100, 0, 50}));
    hmpdata_update_20s(c, k_t0 + 20);
    uint32_t v[3];
    ASSERT_EQ(hmpdata_ring_get(c, HMP_RING_SUPERRES, k_t0 + 20, v), 0);
    EXPECT_EQ((std::vector<uint32_t>(v, v + 3)), (std::vector<uint32_t>{100, 0, 50}));
    EXPECT_EQ((std::vector<uint32_t>(c->max20, c->max20 + 3)), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(c->sum[0], 100u);

    /* Outside the schedule everything sampled so far stops counting. */
    hmpdata_sample_regions(c, fg.data(), mask.data(), 1);
    hmpdata_sample_regions(c, fg.data(), mask.data(), 0);
    for (int r = 0; r < 3; r++) {
        EXPECT_EQ(hmpdata_region_heat(c, r), 0);
        EXPECT_EQ(c->max20[r], 0u);
        EXPECT_EQ(c->sum[r], 0u);
    }
}

TEST_F(StoreTest, RegionWithAnUnreadableCellListEndsThePassAndIsRepaired)
{
    hmpdata *c = open(k_t0);
    strcpy(c->rois[0].cells, "0");
    strcpy(c->rois[1].cells, "5,x"); /* cells beyond the grid are only left out */
    strcpy(c->rois[2].cells, "1");
    std::vector<unsigned char> fg(4800, 175), mask(4800);
    c->max20[2] = 7;
    EXPECT_EQ(hmpdata_sample_regions(c, fg.data(), mask.data(), 1), 1) << "the caller repairs the list";
    EXPECT_EQ(hmpdata_region_heat(c, 0), 100);
    EXPECT_EQ(hmpdata_region_heat(c, 1), 0);
    EXPECT_EQ(hmpdata_region_heat(c, 2), 0); /* not reached */
    EXPECT_EQ((std::vector<uint32_t>(c->max20, c->max20 + 3)), (std::vector<uint32_t>{100, 0, 7}));
}

} // namespace
