/* chain: the pixel chain of one analysed frame, in one place, so that the
 * service, the table calibration, the benchmarks and the quality tests run
 * the same steps.
 *
 *   frame --bgPatch_update--> block map (one value per 8 x 8 block)
 *         --level transform--> foreground map (0..255, in place)
 *         --jump guard--> on a compressed source, foreground that no motion
 *                         brought cleared (keyframes; with a guard, jumpguard.h)
 *         --erode--> eroded --dilate--> dilated (what the heat maps count)
 *   foreground map --smoothing--> smoothed map (what the regions read)
 *
 * The calibration has no frames, only the table's inputs, so it enters the
 * chain at the block map (chain_foreground). */
#pragma once

#include "analysis/vx_image.h"

struct bgPatch;
struct jumpguard;

struct chain_maps {
    VX_Image *blocks;  /* block map, then foreground map (same buffer) */
    VX_Image *eroded;
    VX_Image *dilated;
    jumpguard *guard = nullptr; /* null: no guard (the calibration has no frames) */
};

/* Results of the chain: VX_OK, or which step failed. */
enum { CHAIN_OK = 0, CHAIN_MODEL_FAILED = 1, CHAIN_ERODE_FAILED = 2, CHAIN_DILATE_FAILED = 3, CHAIN_GUARD_FAILED = 4 };

/* Block value to foreground level, in place, row by row through the stride:
 * 245 and above (no texture to judge) is 0, else (max(v, 100) - 100) x 3
 * capped at 255. */
void chain_level_transform(VX_Image *map);

/* Level transform, the jump guard (when the maps have one and the frame is
 * given), erode, dilate of a filled block map. A failed guard leaves the map
 * as the level transform made it and the rest still runs. */
int chain_foreground(const chain_maps *m, const VX_Image *frame = nullptr);

/* The whole chain for one frame: model update into the block map (skipped
 * without a model), then chain_foreground. A failed model update still runs
 * the rest on the map it left; its status code goes to *model_rc (may be
 * null). */
int chain_frame(bgPatch *model, const VX_Image *frame, const chain_maps *m, int *model_rc);

/* smoothed := (a*fg >> 2) + (smoothed*(4-a) >> 2) over n cells; a is the
 * convergence speed 1..4. */
void chain_smooth(unsigned char *smoothed, const unsigned char *fg, int n, int a);
