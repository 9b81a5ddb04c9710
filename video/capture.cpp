/* capture: paced luma frames over the camera's native capture library. */
#include "video/capture.h"

#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "platform/lib/capture.h"

#include <cstdlib>

cap_handle *cap_open(int width, int height, int fps, int format)
{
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
    capture_start_native(cap->native);
    cap->fps = fps;
    cap->next_sec = 0;
    cap->next_usec = 0;
    return cap;
}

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
    long period = 1000000 / (cap->fps > 0 ? cap->fps : 1);
    bool before = now_sec < cap->next_sec || (now_sec == cap->next_sec && now_usec < cap->next_usec);
    if (before) {
        long sleep = cap->next_usec - now_usec;
        if (sleep < 0)
            sleep += 1000000;
        advance(cap, period);
        return sleep;
    }
    long late_sec = now_sec - cap->next_sec - (now_usec < cap->next_usec ? 1 : 0);
    if (late_sec > 0) {
        /* One second or more behind: start a new grid at now. */
        cap->next_sec = (int)now_sec;
        cap->next_usec = (int)now_usec;
    }
    advance(cap, period);
    return 0;
}

void cap_luma_in_place(unsigned char *frame, int pixels)
{
    for (int k = 0; k < pixels; k++)
        frame[k] = frame[2 * k + 1];
}

unsigned char *cap_get_image(cap_handle *cap)
{
    struct timeval now;
    vx_clock_now(&now);
    long sleep = cap_pace(cap, now.tv_sec, now.tv_usec);
    if (sleep > 0)
        vx_clock_sleep_us(sleep);
    unsigned char *frame = capture_get_image_native(cap->native);
    switch (cap->format) {
    case CAP_FORMAT_YUV422:
        if (!frame) {
            VX_LOG("capture_get_image_native returned NULL - SIGTERM sent?");
            return nullptr;
        }
        cap_luma_in_place(frame, cap->width * cap->height);
        return frame;
    case CAP_FORMAT_AS_DELIVERED:
        return frame;
    default:
        VX_LOG("Unsupported pixel format");
        return frame;
    }
}

void cap_release_image(cap_handle *, unsigned char *)
{
}

int cap_get_luminance(cap_handle *)
{
    return 100;
}

int cap_close(cap_handle *cap)
{
    return capture_close_native(cap->native);
}
