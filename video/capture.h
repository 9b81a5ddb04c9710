/* capture: paced grey frames from the camera for the analysis loop.
 *
 * Requests are paced on a fixed time grid (20 frames per second for the
 * service); a caller that falls behind by less than a second catches up on
 * the same grid, one that falls behind by a second or more restarts it. The
 * platform's 2-bytes-per-pixel frame stays as delivered (the camera's picture
 * streams read the same frame); only the frames the caller analyses are
 * turned into 8-bit luma, into a buffer of the handle's own. */
#pragma once

struct capture_stream;

enum { CAP_FORMAT_YUV422 = 0, CAP_FORMAT_AS_DELIVERED = 2 };

struct cap_handle {
    capture_stream *native;
    int width;
    int height;
    int format;
    int fps;
    int next_sec;
    int next_usec;
    unsigned char *luma; /* width * height bytes, made by the first cap_luma */
};

#include <cstdint>

/* Opens and starts the camera's capture at width x height, paced to fps;
 * null when the capture cannot be opened (logged). */
cap_handle *cap_open(int width, int height, int fps, int format);
/* The next frame as the camera delivers it (2 bytes per pixel, luma at odd
 * offsets), read-only, valid until the next call; null when none came. */
const unsigned char *cap_get_image(cap_handle *cap);
/* The luma of a frame cap_get_image returned, in the handle's buffer (valid
 * until the next cap_luma or cap_close); null when it cannot be allocated. */
unsigned char *cap_luma(cap_handle *cap, const unsigned char *frame);
void cap_release_image(cap_handle *cap, const unsigned char *frame);
/* The scene's luminance as the camera's exposure reports it. This platform
 * gives none: always 100, on purpose. */
int cap_get_luminance(cap_handle *cap);
/* A fingerprint of the scene a capture of width x height shows (the camera's
 * source and the frame size): a saved background model is taken back only
 * for the same one. */
uint64_t cap_source_fingerprint(int width, int height);
/* Closes the camera's capture and frees the luma buffer; the handle itself
 * is the caller's to free. */
int cap_close(cap_handle *cap);

/* The pacing step alone: given the current time, returns how long to sleep
 * (microseconds, 0 for none) and advances the handle's next request time. */
long cap_pace(cap_handle *cap, long now_sec, long now_usec);

/* dst[k] = src[2k+1] for k = 0 .. pixels-1; the buffers must not overlap
 * (so the compiler vectorises the loop). */
void cap_luma_copy(const unsigned char *__restrict src, unsigned char *__restrict dst, int pixels);
