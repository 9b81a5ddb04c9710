/* vx_clock: the clock the analysis loop and the capture pacing read.
 *
 * Production code reads the system clock; tests install their own clock to
 * drive rules such as "the first check after midnight happens at 00:20"
 * without waiting. */
#pragma once

#include <ctime>
#include <sys/time.h>

struct vx_clock_ops {
    void (*now)(struct timeval *tv);
    void (*sleep_us)(long us);
    /* Local time of t (the camera's time zone). */
    void (*local)(time_t t, struct tm *out);
};

void vx_clock_now(struct timeval *tv);
time_t vx_clock_time(void);
void vx_clock_sleep_us(long us);
void vx_clock_local(time_t t, struct tm *out);

/* Installs a clock (null restores the system clock); returns the previous. */
const vx_clock_ops *vx_clock_set(const vx_clock_ops *ops);
