/* camclock: host time plus the emulated camera's clock offset. */
#include "platform/lib/camclock.h"

#include <atomic>
#include <cstdlib>

// Reads VIRU_CLOCK_OFFSET once and caches it; unset or unparsable gives 0.
static long clock_offset(void)
{
    static std::atomic<long> offset{-1};
    static std::atomic<bool> loaded{false};
    if (!loaded.load()) {
        const char *env = getenv("VIRU_CLOCK_OFFSET");
        offset = env ? strtol(env, nullptr, 10) : 0;
        loaded = true;
    }
    return offset.load();
}

void cam_clock_now(struct timeval *tv)
{
    gettimeofday(tv, nullptr);
    // An offset of -5 puts the camera five seconds behind the host.
    tv->tv_sec += clock_offset();
}
