/* roi: the queue regions the user drew and their limits, parsed from the
 * parameters "Counter.Roi", "Counter.HeatLimits" and "Counter.PeopleLimits";
 * rasterising one region into a cell mask; repairing an unusable region
 * parameter; the exclusion mask from "Counter.Mask". */
#pragma once

#include <atomic>

enum { ROI_COUNT = 3, ROI_NAME_LEN = 128, ROI_CELLS_LEN = 1024 };

struct roi_region {
    char name[ROI_NAME_LEN];   /* base64 of the user's name, as written */
    char cells[ROI_CELLS_LEN]; /* cell list; "" = no cells */
    int low_t;
    int high_t;
    int mid_peop;
    int high_peop;
    int max_peop;
};

/* 1 while the region configuration is usable. */
extern std::atomic<int> g_rois_flag;

/* Fills rois[ROI_COUNT]; 0, or negative on failure (regions off). */
int roi_parse(roi_region *rois);
/* Marks the region's foreground cells (255) in mask (N bytes, W/8 x H/8
 * cells for the analysis frame of height `height`); returns the number of
 * marked cells, or -1 for a cell index outside the grid. */
int roi_rasterise(const char *cells, unsigned char *mask, int height);
/* Rewrites "Counter.Roi" without cell lists; at most once per process. */
void roi_clean(void);
/* Sets the exclusion mask (N bytes, 1 counted / 0 excluded) from
 * "Counter.Mask"; the mask is all 1 before. */
void roi_exclusion_mask(unsigned char *mask, int height);
