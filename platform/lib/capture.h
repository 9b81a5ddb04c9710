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
 *   gst:PIPELINE     any GStreamer source description (v4l2src, rtspsrc ...)
 * (docs/synthetic-scene.md has the details and the synthetic options). */
#pragma once

struct capture_stream;

/* Reads VIRU_CAPTURE and opens (and starts) the source for frames of
 * width x height. Returns null, after one line on stderr saying why, for an
 * unknown value, a bad size or a source that cannot start. */
capture_stream *capture_open_native(int width, int height);
/* The source the next capture_open_native opens, as text: the scene's
 * identity. On this camera the VIRU_CAPTURE value ("synthetic" when unset or
 * empty); the same text means the same scene. */
const char *capture_source_name(void);
/* 0, or -1 for a null stream. */
int capture_start_native(capture_stream *stream);
/* The next frame: width * height * 2 bytes, owned by the library, valid
 * until the next call on the stream, read-only (the camera's picture streams
 * show the same frame). Null only when no frame can be produced (a pipeline
 * error, a live stream that ended or stalled for 5 s); never for the
 * synthetic scene, which advances by the wall-clock time since the previous
 * frame (at most 1 s). */
const unsigned char *capture_get_image_native(capture_stream *stream);
/* Stops the source and frees the stream; 0, or -1 for a null stream. */
int capture_close_native(capture_stream *stream);

/* The camera's encoded picture streams, as the log bundle and the snapshot
 * page take them: JPEG pictures of the frames the native stream captured
 * last (the analysis frames), scaled to the stream's size; while no process
 * captures, of a capture of the stream's own.
 * media_type must be "image/jpeg"; options are "&"-separated key=value pairs,
 * of which "resolution=WxH" (also accepted in the camera's historic spelling
 * "resoultion") sets the size (default 320x240) and "fps" is accepted and
 * ignored. Null, after a line on stderr, for another type, a bad size or a
 * source that cannot start. */
struct capture_media_stream;
struct capture_frame;
capture_media_stream *capture_open_stream(const char *media_type, const char *options);
/* The next picture, encoded; null when none can be produced. Free it with
 * capture_frame_free. */
capture_frame *capture_get_frame(capture_media_stream *stream);
void *capture_frame_data(const capture_frame *frame);
unsigned long capture_frame_size(const capture_frame *frame);
void capture_frame_free(capture_frame *frame);
/* 0, or -1 for a null stream. */
int capture_close_stream(capture_media_stream *stream);
