/* camera_time: "time.json", the camera's clock and zone (see camera_time.h). */
#include "web/camera_time.h"

#include "common/json_writer.h"
#include "common/vx_clock.h"
#include "config/param.h"
#include "config/settings.h"

#include <cstdio>
#include <ctime>

const char *camera_time_page(void *, const char *, size_t *outlen)
{
    // The buffer is thread_local, so each thread's reply stays valid until that thread's next
    // call.
    static thread_local char reply[512];
    struct tm tm;
    vx_clock_local(vx_clock_time(), &tm);
    char now[32], zone[16];
    // Fourteen digits: a four-digit year, then month, day, hour, minute and second as two digits
    // each.
    snprintf(now, sizeof now, "%.4d%.2d%.2d%.2d%.2d%.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    // strftime returns 0 when the zone name does not fit in 16 bytes; the zone is then sent empty.
    if (!strftime(zone, sizeof zone, "%Z", &tm))
        zone[0] = 0;
    json_writer w;
    json_init(&w, reply, sizeof reply, 0, 0);
    w.options = JSON_COMPACT | JSON_TIGHT_KEYS;
    json_object_open(&w, nullptr);
    json_string(&w, "now", now);
    json_string_escaped(&w, "zone", zone);
    // tm_gmtoff is the offset from UTC in seconds, east positive.
    json_int(&w, "offset", (int32_t)tm.tm_gmtoff);
    json_string_escaped(&w, "tz", settings_text(SET_CAM_TIME_ZONE));
    json_object_close(&w);
    *outlen = json_length(&w);
    return reply;
}
