/* jumpguard: keeps the texture jumps of a compressed source out of the
 * foreground map.
 *
 * A compressed stream (a video file, RTSP) repeats the still parts of the
 * picture between two keyframes, sensor noise and all, and at every keyframe
 * draws them afresh: the still texture of the whole frame jumps by a grey
 * level or two at once. The background model reads the new noise pattern of
 * low-contrast blocks as foreground, and keeps reading it for tens of
 * seconds, since nothing moves there to teach it otherwise. People never
 * change a large part of the frame by a small amount at once; a keyframe
 * does.
 *
 * Per analysed frame the guard measures each 8 x 8 block's change against
 * the previous frame (the mean absolute difference of two of its pixel rows)
 * and calls the frame a texture jump when a tenth of the blocks or more
 * changed by a small amount (0.5 to 6 grey levels) and that share is at
 * least three times what the source shows from one frame to the next. A camera's own
 * sensor noise changes every block every frame, so an uncompressed source
 * never jumps.
 *
 * Once the source has jumped, it is known to repeat what stands still, and
 * a block's foreground counts only while the block is live: something moved
 * there (its pixels changed by 6 grey levels or more on average, in a frame
 * that is not part of a jump) and it has not read background for more than
 * 25 analysed frames (5 s) since. People walk into their blocks, so they are counted as before,
 * standing still too; a keyframe moves nothing, so what it turns foreground
 * reads 0, whenever the model gets to it. What was foreground when the first
 * jump came stays live. A source that never jumps (a camera's sensor, an
 * uncompressed stream) is never touched. The model itself is left alone. */
#pragma once

#include "analysis/vx_image.h"

#include <cstdint>

struct jumpguard;

/* A guard for frames of width x height pixels (positive multiples of 8), or
 * null when out of memory or for a bad size. */
jumpguard *jumpguard_new(int width, int height);
/* Frees a guard (null is fine). */
void jumpguard_free(jumpguard *g);

/* One analysed frame (8-bit grey, the guard's size) and its level-transformed
 * foreground map (width / 8 x height / 8 cells, through its stride): clears
 * the blocks that do not count in fg and keeps the frame for the next call. VX_OK,
 * VX_ILLEGAL_ARGUMENT for a missing guard or image, VX_INPUT_IMAGE_TYPE for
 * a wrong size or pixel type (fg is then left as it is). */
int jumpguard_apply(jumpguard *g, const VX_Image *frame, VX_Image *fg);

/* What the guard has seen: frames called texture jumps since it was made,
 * and blocks of the last frame whose foreground it cleared. */
struct jumpguard_stats {
    uint32_t jumps;
    uint32_t held;
};
jumpguard_stats jumpguard_stats_of(const jumpguard *g);
