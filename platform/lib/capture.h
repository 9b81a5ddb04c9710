/* capture: the camera's native video capture library.
 *
 * A stream delivers frames of the requested size with 2 bytes per pixel,
 * interleaved 4:2:2 (chroma at even byte offsets, luma at odd ones). The frame
 * buffer belongs to the library and stays valid until the next call on the
 * same stream.
 *
 * On the emulated camera the source is chosen by the environment variable
 * VIRU_CAPTURE:
 *   synthetic        (default) a built-in, deterministic queue scene
 *   synthetic:SEED   the same scene with another seed
 *   file:PATH        a video file, looped at its end
 *   gst:PIPELINE     any GStreamer source description (v4l2src, rtspsrc ...) */
#pragma once

struct capture_stream;

capture_stream *capture_open_native(int width, int height);
int capture_start_native(capture_stream *stream);
unsigned char *capture_get_image_native(capture_stream *stream);
int capture_close_native(capture_stream *stream);
