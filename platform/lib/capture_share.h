/* capture_share: the emulated camera's one capture, seen by every picture.
 *
 * A camera has one sensor: its JPEG snapshot and the frames an application
 * analyses are the same pictures. Here the process that captures (the
 * service, through capture_open_native) publishes each frame it captures in
 * a shared file, "/var/run/capture/frames" under the camera root, and the
 * picture streams (capture_open_stream: the snapshot page, the log bundle)
 * read the newest one instead of opening a source of their own.
 *
 * The file holds a header and a frame slot; a frame is captured straight
 * into the slot (no copy), which carries a sequence number that is odd while
 * it is written, so a reader that raced the writer tries again. One process publishes at a time (a lock file next to
 * it); a second capture in another process keeps its frames to itself. A
 * publisher writes a fresh file at each start (renamed into place), so a
 * reader never sees a file change size under it. Without the folder (no
 * camera root, or a root laid out before it existed) nothing is published. */
#pragma once

#include <cstdint>
#include <vector>

struct capture_share;
struct capture_stream;

/* A native stream (capture.h) that publishes nothing: the picture streams'
 * own capture while no other process captures. */
capture_stream *capture_open_private(int width, int height);

/* Publisher. Opens a fresh shared file for frames of width x height (2
 * bytes per pixel); null when the folder is missing or another process
 * publishes. */
capture_share *capture_share_publish(int width, int height);
/* Where to capture the next frame; readers wait from here until
 * capture_share_commit, so it is asked for once the frame is there to be
 * written (a slot begun and not committed is given again). Stays valid until
 * the next begin after a commit. */
unsigned char *capture_share_begin(capture_share *share);
/* Makes the frame written since capture_share_begin the newest one;
 * position_us is where a file source stands in its file (-1 when none). */
void capture_share_commit(capture_share *share, int64_t position_us);
/* Stops publishing (the last frame stays readable until it grows old) and
 * frees the handle; null is ignored. */
void capture_share_close(capture_share *share);

/* What a reader got. */
struct capture_share_frame {
    int width = 0, height = 0;
    std::vector<unsigned char> luma; /* width * height bytes */
    uint64_t index = 0;              /* 1 for the publisher's first frame */
    int64_t position_us = -1;        /* in the source file, or -1 */
    double age_s = 0;                /* since it was captured */
};

/* Reader. The newest published frame's luma, when one exists and was
 * captured at most max_age_s seconds ago. The reader keeps the file open
 * between calls; *reader starts null and is freed by capture_share_forget. */
struct capture_share_reader;
bool capture_share_read(capture_share_reader **reader, double max_age_s, capture_share_frame *out);
void capture_share_forget(capture_share_reader *reader);
