/* gst_source: GStreamer frame sources of the emulated camera's capture
 * library: a video file (looped at its end) or any GStreamer source
 * description, scaled and converted to UYVY of the requested size and pulled
 * from an appsink.
 *
 *   file:      filesrc location=PATH ! decodebin ! videoconvert ! videoscale
 *              ! video/x-raw,format=UYVY,width=W,height=H ! appsink
 *   pipeline:  PIPELINE ! videoconvert ! videoscale
 *              ! video/x-raw,format=UYVY,width=W,height=H ! appsink
 *
 * The appsink keeps only the newest frame (max-buffers=1, drop=true) and
 * plays in real time (sync=true), so a file plays at its own rate and a slow
 * reader gets the current frame, not an old one. GStreamer is initialised
 * once per process, on the first open.
 *
 * A file plays like a live camera: it stands at the camera's clock modulo
 * its length, counted from the Unix epoch. Opening seeks there (exactly, not
 * to the keyframe before), and each loop at its end seeks there again, so a
 * restarted service, or a second process opening the same file, sees the
 * moment the first one sees. A file whose length is unknown, or which cannot
 * seek, plays from its start. */
#pragma once

#include <cstdint>
#include <string>

struct gst_source;

/* Opens and starts the source; on failure returns nullptr and sets *error to
 * one line saying why. width and height must be positive. */
gst_source *gst_source_open_file(const char *path, int width, int height, std::string *error);
gst_source *gst_source_open_pipeline(const char *description, int width, int height, std::string *error);

/* Waits for the next frame (up to 5 s) and writes it into dst_for(ctx):
 * width * height * 2 bytes of UYVY, rows without padding. dst_for is asked
 * once the frame is there, so the buffer is not held while waiting (the
 * capture's shared slot counts as being written from then on). A file loops
 * at its end. false, with one line in *error, when no frame can be had
 * (pipeline error, end of a non-file stream, or 5 s without a frame). */
bool gst_source_pull(gst_source *source, uint8_t *(*dst_for)(void *), void *ctx, std::string *error);

/* Where the last frame pulled stands in its file, microseconds; -1 for a
 * pipeline source or before the first frame. */
int64_t gst_source_position_us(const gst_source *source);

/* Stops the pipeline and frees the source (nullptr is ignored). */
void gst_source_close(gst_source *source);
