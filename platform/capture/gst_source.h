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
 * once per process, on the first open. */
#pragma once

#include <cstdint>
#include <string>

struct gst_source;

/* Opens and starts the source; on failure returns nullptr and sets *error to
 * one line saying why. width and height must be positive. */
gst_source *gst_source_open_file(const char *path, int width, int height, std::string *error);
gst_source *gst_source_open_pipeline(const char *description, int width, int height, std::string *error);

/* Waits for the next frame (up to 5 s) and returns it: width * height * 2
 * bytes of UYVY, rows without padding, owned by the source (the caller may
 * write into it, e.g. to convert it to luma in place) and valid until
 * the next call. A file is sought back to its start at its end. Returns
 * nullptr, with one line in *error, when no frame can be had (pipeline
 * error, end of a non-file stream, or 5 s without a frame). */
uint8_t *gst_source_pull(gst_source *source, std::string *error);

/* Stops the pipeline and frees the source (nullptr is ignored). */
void gst_source_close(gst_source *source);
