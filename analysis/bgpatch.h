/* bgpatch: the background patch model.
 *
 * For every 8 x 8 block of a grey frame the model learns the mean-removed,
 * spread-normalised texture of the empty scene and a robust noise scale.
 * Each update measures how well the block still matches (normalised
 * correlation) and how strong its contrast is against the noise, and looks
 * both up in a 256 x 256 decision table: one byte per block (the block map)
 * plus a frame-wide "abssum" of distances from 128.
 *
 * The update is bit-exact: integer arithmetic only and one process-wide
 * pseudo-random generator drawn in a fixed order, so any implementation
 * that follows docs/background-model.md reproduces the same states. */
#pragma once

#include "analysis/vx_image.h"

#include <cstdint>

/* Camera path of the decision table shipped in the package. */
#define BGPATCH_TABLE_PATH "/usr/local/packages/viru/modules/bgPatch/pbay-grynbus.tab"

enum {
    BGPATCH_TABLE_DIM = 256,           /* rows (contrast) = columns (correlation) */
    BGPATCH_STATE_BYTES = 65,          /* per block: scale, then 64 coefficients */
    BGPATCH_DEFAULT_FRAME_LIMIT = 9000, /* used when the frame limit is <= 0 */
    BGPATCH_PARAM_FRAME_LIMIT = 1000,   /* Counter.MaxFcnt that is not positive */
};

struct bgPatch {
    int width;           /* pixels, multiple of 8 */
    int height;          /* pixels, multiple of 8 */
    signed char *states; /* 65 bytes per block, blocks row-major */
    uint32_t fcnt;       /* updates since init, including refused ones */
    int max_fcnt;        /* frame limit of the learning rate; <= 0 means 9000 */
    int abssum;          /* sum of |v - 128| over the last frame's blocks */
};

/* Learning rate of one frame: n = min(fcnt, limit), rate = 6553600 / n in
 * 16.16 fixed point (100 / n). A block learns with step k + 1 when its draw is
 * below threshold, else with step k (0: not learned this frame). */
struct bgPatch_rate {
    uint32_t n;
    uint32_t rate;
    uint32_t k;
    uint32_t threshold;
};

/* Reads the table (camera path, mapped into the camera root), allocates the
 * zeroed block states, frame counter 0, frame limit -1. 5 for a size that is
 * not a positive multiple of 8 or a bad table file, 3 when the table cannot
 * be opened, 2 for memory. On failure the record is left as it was. */
int bgPatch_init(bgPatch *model, int width, int height, const char *table_path);

/* Releases the block states; harmless on a freed or zeroed record. */
void bgPatch_free(bgPatch *model);

/* One frame: a type 9 image of the model's size. block_map (may be null)
 * gets one byte per block, width/8 per row through its stride; it must be
 * exactly width/8 wide and at least height/8 high. Returns a vx_image status;
 * a refused frame still counts in fcnt and leaves the learned state as is. */
int bgPatch_update(bgPatch *model, const VX_Image *frame, VX_Image *block_map);

/* General form: pixel x of a row is read at x * pixel_step + channel_offset
 * (one channel of an interleaved frame). The service uses 1 and 0. */
int bgPatch_update_ex(bgPatch *model, const VX_Image *frame, VX_Image *block_map, int pixel_step,
                      int channel_offset);

/* Frame limit of the learning rate (Counter.MaxFcnt). */
void bgPatch_set_frame_limit(bgPatch *model, int limit);
/* Counter.MaxFcnt text to frame limit: base-10, not positive gives 1000. */
int bgPatch_frame_limit_from_text(const char *text);

/* abssum of the last update (0 for a null model). */
int bgPatch_abssum(const bgPatch *model);

/* The learning rate at frame counter fcnt with frame limit limit. */
bgPatch_rate bgPatch_rate_of(uint32_t fcnt, int limit);

/* The process-wide decision table (65536 bytes, entry row * 256 + column);
 * all zero until a table has been loaded. */
const unsigned char *bgPatch_table(void);

/* The process-wide generator: each draw is state = (state + 1) * 0x91E6D6A5.
 * It starts at 0 and the service never sets it; tests and replays do. */
uint32_t bgPatch_rng_state(void);
void bgPatch_rng_set(uint32_t state);
