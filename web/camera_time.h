/* camera_time: the camera's clock and time zone for the browser interface,
 * which shows every time as the camera's wall-clock time with its zone.
 *
 * "time.json" (viewer) answers {"now":"YYYYMMDDhhmmss","zone":"CET",
 * "offset":3600,"tz":"CET-1CEST,M3.5.0,M10.5.0/3"}: the camera's local time,
 * the abbreviation and UTC offset (seconds east) in force now, and the
 * camera's POSIX time zone (root.Time.POSIXTimeZone). */
#pragma once

#include "common/vx_page.h"

#include <cstddef>

#define CAMERA_TIME_CONTENT_TYPE "application/json; charset=UTF-8"

const char *camera_time_page(void *user, const char *query, size_t *outlen);

