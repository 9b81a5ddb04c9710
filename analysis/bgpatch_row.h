/* bgpatch_row: the per-frame arithmetic of the background patch model for
 * one row of 8 x 8 blocks. Internal to bgpatch; kept apart so the hot loop
 * can be read (and tuned) on its own. */
#pragma once

#include "analysis/bgpatch.h"

#include <cstddef>
#include <cstdint>

/* Updates `blocks` blocks whose pixels start at px (rows stride bytes
 * apart) and whose states start at states; draws from *rng in the model's
 * order; writes the block values to out when it is not null. Returns the
 * row's sum of |value - 128|. next_px and next_states, when not null, are
 * the next block row's pixels and states: they are fetched into the cache
 * while this row is worked on (the frame and the states arrive from memory:
 * between two frames the other work of the device evicts them). */
int bgPatch_row(const unsigned char *px, size_t stride, int blocks, signed char *states, const bgPatch_rate &rate,
                uint32_t *rng, const unsigned char *table, unsigned char *out,
                const unsigned char *next_px = nullptr, const signed char *next_states = nullptr);
