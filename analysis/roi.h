/* roi: the queue regions the user drew and their limits, built from the
 * region, heat-limits and people-limits texts the core reads; rasterising one
 * region into a cell mask; the repaired text of an unusable region list; the
 * exclusion mask.
 *
 * Regions are drawn on a grid of 16 x 16-pixel cells over the 640-pixel-wide
 * analysis frame: 40 columns and ceil(H/16) rows, numbered row by row from 0.
 * One region cell covers 2 x 2 foreground cells (8 x 8 pixels each) of the
 * 80 x H/8 foreground grid. See docs/regions.md. */
#pragma once

#include "config/setting_parse.h"

#include <atomic>
#include <cstddef>
#include <string>

/* Region cell grid columns, and foreground cells per row (640-pixel frame). */
enum { ROI_COLUMNS = 40, ROI_FG_COLUMNS = 80 };

/* 1 while the region configuration is usable. */
extern std::atomic<int> g_rois_flag;

/* The region configuration as the user stored it: the region list, the
 * heat limits and the people limits (config/setting_parse.h has their forms). */
struct roi_texts {
    const char *regions, *heat_limits, *people_limits;
};

/* Fills rois[ROI_COUNT] from the texts; 0, or negative on failure (regions
 * off): -1 the region list is broken, -2 it begins with "empty", -3 it is
 * empty, -4 a limits text is unusable. Sets g_rois_flag. */
int roi_parse(const roi_texts *texts, roi_region *rois);

/* Marks the region's foreground cells (255) in mask (N bytes, W/8 x H/8
 * cells for the analysis frame of height `height`); returns the number of
 * marked cells, or -1 for a negative index or an item that is not a number.
 * Cells beyond the grid: with `outside` given (a stored region, perhaps drawn
 * for another aspect ratio) they are left out and counted into *outside;
 * without it (a list being drawn) the result is -1. Mirrors the cell list when the scene
 * is rotated (`rotated` 1, the camera's picture upside down). */
int roi_rasterise(const char *cells, unsigned char *mask, int height, int rotated, int *outside = nullptr);

/* Status message while some region cells lie outside the grid of the
 * current aspect ratio (drawn for another one). */
extern const char *const k_roi_outside_text;

/* The region list without its cell lists, for the caller to store, at most
 * once per process: 1 with the text in *out, 0 when it was already given. */
int roi_clean(const char *current, std::string *out);
/* The repaired text of a region list whose cell lists cannot be used: every entry as name,
 * color and scale, followed by ",;" when it had a cell list and by ";" when
 * it had none. Stops at the first broken entry (logged). Writes at most
 * `size` bytes including the terminator into out (truncating). 0 when all
 * three entries were rebuilt, -1 at a broken entry. */
int roi_repair_text(const char *roi, char *out, size_t size);

/* Fills the 80 x H/8 exclusion mask (1 counted / 0 excluded) with 1 and
 * applies an exclusion text "S,list":
 * S is the block size in foreground cells (1 to 5); the foreground grid is
 * cut into blocks of S x S cells, ceil(80/S) blocks per row and ceil((H/8)/S)
 * rows of blocks (the last column and row of blocks cut at the edges), and
 * block k (row k / blocks-per-row, column k mod blocks-per-row, row-major
 * from the top left) is set to 0 for every listed index k. The list holds
 * decimal indices separated by blanks or commas; indices outside the block
 * grid are skipped. Any other text leaves the mask all 1. */
void roi_exclusion_apply(unsigned char *mask, int height, const char *text);

/* Coverage of one cell list over the smoothed foreground map fg (N bytes):
 * clears mask (N bytes), rasterises the list into it and takes the region
 * heat value (0..100) of the masked map; *cells gets the rasteriser's
 * result (-1 for a list outside the grid, whose coverage is 0). The loop's
 * region values and the coverage preview pages both measure with it. */
int roi_coverage(const char *list, unsigned char *mask, const unsigned char *fg, int height, int rotated, int *cells,
                 int *outside = nullptr);

/* Region sampling for one pass of the analysis loop: for each region in
 * order clears mask (N bytes), rasterises the region and stores its heat
 * value from the smoothed foreground map fg (N bytes) in values[r]. When a
 * region's mask cannot be built it stops there. Returns the number of regions
 * sampled: ROI_COUNT, or fewer when the region list needs the repair of
 * roi_repair_text (the caller stores it). */
int roi_sample(const roi_region *rois, unsigned char *mask, const unsigned char *fg, int height, int rotated,
               int values[ROI_COUNT]);

/* People estimate of heat value h from a region's limits, piecewise linear:
 * h < low_t: h x mid_peop / low_t; low_t <= h < high_t: mid_peop + (h - low_t)
 * x (high_peop - mid_peop) / (high_t - low_t); above: high_peop + (h - high_t)
 * x (max_peop + 1 - high_peop) / (100 - high_t); integer division. Limits
 * that would divide by zero give the value where their segment starts
 * (0 below a low_t of 0, mid_peop for high_t <= low_t, high_peop for
 * high_t >= 100). 64-bit arithmetic: large limits cannot overflow. */
long long roi_people(const roi_region *r, int h);
