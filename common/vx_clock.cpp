/* vx_clock: system clock with a seam for tests. */
#include "common/vx_clock.h"

#include "platform/lib/camclock.h"

#include <atomic>
#include <unistd.h>

static void sys_now(struct timeval *tv)
{
    cam_clock_now(tv);
}

static void sys_sleep(long us)
{
    // Zero or negative waits return at once, without calling usleep.
    if (us > 0)
        usleep((useconds_t)us);
}

static void sys_local(time_t t, struct tm *out)
{
    localtime_r(&t, out);
}

static const vx_clock_ops g_system = {sys_now, sys_sleep, sys_local};
// Every call reloads this pointer, so a clock installed by vx_clock_set applies from the next call
// on, in any thread.
static std::atomic<const vx_clock_ops *> g_ops{&g_system};

void vx_clock_now(struct timeval *tv)
{
    g_ops.load()->now(tv);
}

void vx_clock_sleep_us(long us)
{
    g_ops.load()->sleep_us(us);
}

time_t vx_clock_time(void)
{
    struct timeval tv;
    vx_clock_now(&tv);
    return tv.tv_sec;
}

void vx_clock_local(time_t t, struct tm *out)
{
    g_ops.load()->local(t, out);
}

const vx_clock_ops *vx_clock_set(const vx_clock_ops *ops)
{
    // Null is replaced by the system table, so g_ops is never null and callers never check it.
    return g_ops.exchange(ops ? ops : &g_system);
}
