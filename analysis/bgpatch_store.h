/* bgpatch_store: keeps the learned background model across a restart.
 *
 * A fresh model knows nothing: for its first minutes every textured block
 * that does not yet match reads as foreground, and an empty queue region
 * reads "1 person". The service restarts after every configuration change
 * and every midnight, so it saves the model at shutdown and takes it back
 * at start, but only when it fits: same video source (a fingerprint the
 * caller makes of it), same frame size, same decision table (by checksum),
 * saved recently and not in the future. Anything else starts from scratch; a
 * model of another scene is worse than none: taken back for a different
 * source of the same size, the whole picture reads as foreground for minutes.
 * Files written before the source was recorded are refused the same way. */
#pragma once

#include "analysis/bgpatch.h"

#include <cstdint>
#include <ctime>

/* Camera path of the saved model: next to the other statistics kept on flash. */
#define BGPATCH_SAVED_MODEL_PATH "/usr/local/packages/viru/localdata/bgpatch.model"

enum {
    BGPATCH_SAVED_MAX_AGE = 30 * 60, /* seconds: older light and scene are not trusted */
};

/* What a saved model must match to be used. */
struct bgPatch_store_checks {
    time_t now;     /* the caller's clock (vx_clock) */
    int max_age;    /* seconds between save and load, at most */
    uint64_t source; /* fingerprint of the video source the model will learn from */
};

/* 64-bit FNV-1a of a decision table (65536 bytes). */
uint64_t bgPatch_table_checksum(const unsigned char *table);

/* Writes the model's block states and frame counter to the camera path,
 * with the source's fingerprint, the frame size, the loaded table's checksum
 * and the time. Written
 * aside and renamed, so a failed save never leaves half a file. VX_OK,
 * VX_ILLEGAL_ARGUMENT for a model without states, VX_FILE_WRITE_FAILED when
 * it cannot be written. */
int bgPatch_save(const bgPatch *model, const char *camera_path, time_t now, uint64_t source);

/* Takes a saved model into an initialised one when the file is whole and
 * fits (source, frame size, the loaded table, age within 0..max_age). VX_OK
 * when taken; otherwise the model is untouched and the status says why:
 * VX_FILE_NOT_FOUND (no file), VX_FILE_FORMAT (not a saved model, cut short,
 * or of the earlier format without a source), VX_ILLEGAL_ARGUMENT (another
 * source, frame size or table), VX_FAIL (too old, or dated after now). */
int bgPatch_load(bgPatch *model, const char *camera_path, const bgPatch_store_checks &checks);
