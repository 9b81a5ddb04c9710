/* capture: paced luma frames over the camera's native capture library. */
#include "video/capture.h"

#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "platform/lib/capture.h"

#include <cstdlib>
#include <string>

cap_handle *cap_open(int width, int height, int fps, int format)
{
    // calloc leaves luma null, so the first cap_luma allocates it. It also sets next_sec and
    // next_usec to 0, which lies far in the past.
    cap_handle *cap = (cap_handle *)calloc(1, sizeof *cap);
    if (!cap) {
        VX_LOG("capture_open_native failed\n");
        return nullptr;
    }
    cap->native = capture_open_native(width, height);
    if (!cap->native) {
        VX_LOG("capture_open_native failed\n");
        free(cap);
        return nullptr;
    }
    cap->width = width;
    cap->height = height;
    cap->format = format;
    // Capture is started before the handle is returned, so cap_get_image can be called right away.
    capture_start_native(cap->native);
    cap->fps = fps;
    cap->next_sec = 0;
    cap->next_usec = 0;
    return cap;
}

// Moves the next request time forward by one period. Since period = 1000000 / fps with fps at
// least 1, it never exceeds one second, so at most one second is carried.
static void advance(cap_handle *cap, long period)
{
    cap->next_usec += (int)period;
    if (cap->next_usec > 1000000) {
        cap->next_usec -= 1000000;
        cap->next_sec += 1;
    }
}

long cap_pace(cap_handle *cap, long now_sec, long now_usec)
{
    // The period in microseconds. At 20 fps it is 50000. A fps of 0 or less is treated as 1.
    long period = 1000000 / (cap->fps > 0 ? cap->fps : 1);
    // When the request is early: with next at (10, 900000) and now at (10, 880000), it sleeps
    // 20000 and next becomes (10, 950000).
    bool before = now_sec < cap->next_sec || (now_sec == cap->next_sec && now_usec < cap->next_usec);
    if (before) {
        long sleep = cap->next_usec - now_usec;
        // Next lies in the following second. With next at (11, 10000) and now at (10, 990000):
        // 10000 - 990000 + 1000000 = 20000.
        if (sleep < 0)
            sleep += 1000000;
        advance(cap, period);
        return sleep;
    }
    // Whole seconds late, borrowing when the microseconds are behind. With next at (10, 500000),
    // now (11, 200000) gives 0: the grid is kept and the calls return 0 until they catch up. Now
    // (11, 600000) gives 1, so the grid restarts at now. A fresh handle, with next at 0, always
    // takes that restart.
    long late_sec = now_sec - cap->next_sec - (now_usec < cap->next_usec ? 1 : 0);
    if (late_sec > 0) {
        /* One second or more behind: start a new grid at now. */
        cap->next_sec = (int)now_sec;
        cap->next_usec = (int)now_usec;
    }
    advance(cap, period);
    return 0;
}

void cap_luma_copy(const unsigned char *__restrict src, unsigned char *__restrict dst, int pixels)
{
    for (int k = 0; k < pixels; k++)
        dst[k] = src[2 * k + 1];
}

const unsigned char *cap_get_image(cap_handle *cap)
{
    struct timeval now;
    vx_clock_now(&now);
    long sleep = cap_pace(cap, now.tv_sec, now.tv_usec);
    if (sleep > 0)
        vx_clock_sleep_us(sleep);
    // The format is only checked for logging. The frame is returned even when the format is
    // unsupported.
    const unsigned char *frame = capture_get_image_native(cap->native);
    if (!frame)
        VX_LOG("capture_get_image_native returned NULL - SIGTERM sent?");
    else if (cap->format != CAP_FORMAT_YUV422 && cap->format != CAP_FORMAT_AS_DELIVERED)
        VX_LOG("Unsupported pixel format");
    return frame;
}

unsigned char *cap_luma(cap_handle *cap, const unsigned char *frame)
{
    if (!frame)
        return nullptr;
    // Allocated once at width * height bytes, computed in size_t so the product cannot overflow
    // int, then reused by every later call.
    if (!cap->luma && !(cap->luma = (unsigned char *)malloc((size_t)cap->width * (size_t)cap->height))) {
        VX_LOG("no memory for the luma frame");
        return nullptr;
    }
    cap_luma_copy(frame, cap->luma, cap->width * cap->height);
    return cap->luma;
}

void cap_release_image(cap_handle *, const unsigned char *)
{
}

int cap_get_luminance(cap_handle *)
{
    return 100;
}

uint64_t cap_source_fingerprint(int width, int height)
{
    std::string text = std::string(capture_source_name()) + "@" + std::to_string(width) + "x" + std::to_string(height);
    uint64_t h = 1469598103934665603ull; /* FNV-1a */
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

int cap_close(cap_handle *cap)
{
    // luma is set back to null so a later cap_luma on the same handle allocates again. The handle
    // itself is not freed here.
    free(cap->luma);
    cap->luma = nullptr;
    return capture_close_native(cap->native);
}
