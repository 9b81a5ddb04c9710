/* camclock: the camera's clock.
 *
 * A camera's clock need not agree with the host's: on the emulated camera the
 * environment variable VIRU_CLOCK_OFFSET (seconds, may be negative) sets the
 * camera clock that far from the host clock, so a demo or a test can start
 * the camera a few seconds before midnight. */
#pragma once

#include <sys/time.h>

void cam_clock_now(struct timeval *tv);
