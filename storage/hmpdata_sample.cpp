/* hmpdata_sample: the region sampling that feeds the rings: each region's
 * heat value from the smoothed foreground map, kept as the region's current
 * value (read by the queue events) and folded into its 20-second maximum. */
#include "storage/hmpdata_internal.h"

int hmpdata_sample_regions(hmpdata *c, const unsigned char *smoothed, unsigned char *region_mask, int counting)
{
    if (!counting) {
        /* Outside the schedule nothing counts, including what was sampled
         * earlier in the current 20 seconds and 5 minutes. */
        for (int r = 0; r < ROI_COUNT; r++) {
            c->heat_now[r].store(0, std::memory_order_relaxed);
            c->max20[r] = 0;
            c->sum[r] = 0;
        }
        return ROI_COUNT;
    }
    /* roi_sample clears the mask, rasterises and takes each region's value
     * in order; a region it cannot rasterise ends the pass. */
    int values[ROI_COUNT] = {0};
    int sampled = roi_sample(c->rois, region_mask, smoothed, c->height, c->rotated, values);
    for (int r = 0; r < sampled; r++) {
        c->heat_now[r].store(values[r], std::memory_order_relaxed);
        if (values[r] > (int)c->max20[r])
            c->max20[r] = (uint32_t)values[r];
    }
    return sampled;
}

int hmpdata_region_heat(const hmpdata *c, int r)
{
    if (r < 0 || r >= ROI_COUNT)
        return 0;
    return c->heat_now[r].load(std::memory_order_relaxed);
}
