/* capture: paced grey frames from the camera for the analysis loop.
 *
 * Requests are paced on a fixed time grid (20 frames per second for the
 * service); a caller that falls behind by less than a second catches up on
 * the same grid, one that falls behind by a second or more restarts it. The
 * platform's 2-bytes-per-pixel frame is turned into 8-bit luma in place. */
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
};

/* Opens and starts the camera's capture at width x height, paced to fps;
 * null when the capture cannot be opened (logged). */
cap_handle *cap_open(int width, int height, int fps, int format);
unsigned char *cap_get_image(cap_handle *cap);
void cap_release_image(cap_handle *cap, unsigned char *frame);
/* The scene's luminance as the camera's exposure reports it. This platform
 * gives none: always 100, on purpose. */
int cap_get_luminance(cap_handle *cap);
int cap_close(cap_handle *cap);

/* The pacing step alone: given the current time, returns how long to sleep
 * (microseconds, 0 for none) and advances the handle's next request time. */
long cap_pace(cap_handle *cap, long now_sec, long now_usec);

/* Copies byte 2k+1 to byte k for k = 0 .. pixels-1, in place. */
void cap_luma_in_place(unsigned char *frame, int pixels);
