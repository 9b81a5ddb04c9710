/* fake_clock: a camera clock the test sets by hand, installed through
 * vx_clock_set(), and calendar moments in the process's own time zone. */
#pragma once

#include "common/vx_clock.h"

#include <atomic>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

/* The camera's local time: the process's own zone, or UTC. */
enum class fake_zone { local, utc };

/* What a sleep of the service does to the fake clock. */
enum class fake_sleep {
    frozen,   /* returns at once; the clock stays where the test put it */
    advances, /* returns at once; the clock moves on by the time slept */
    /* The clock moves on by the whole seconds slept at once; a short real
     * pause only keeps a worker thread from spinning. */
    whole_seconds_paused,
};

namespace fake_clock_detail {

/* Microseconds since the epoch; atomic because worker threads read it. */
inline std::atomic<long long> now_us{0};
inline std::atomic<fake_zone> zone{fake_zone::local};
inline std::atomic<fake_sleep> sleeping{fake_sleep::frozen};

inline void now(struct timeval *tv)
{
    long long us = now_us.load();
    tv->tv_sec = (time_t)(us / 1000000);
    tv->tv_usec = (suseconds_t)(us % 1000000);
}

inline void sleep_us(long us)
{
    switch (sleeping.load()) {
    case fake_sleep::frozen:
        break;
    case fake_sleep::advances:
        now_us += us;
        break;
    case fake_sleep::whole_seconds_paused:
        now_us += (long long)(us / 1000000) * 1000000;
        usleep(1000);
        break;
    }
}

inline void local(time_t t, struct tm *out)
{
    if (zone.load() == fake_zone::utc)
        gmtime_r(&t, out);
    else
        localtime_r(&t, out);
}

inline const vx_clock_ops ops = {now, sleep_us, local};

} // namespace fake_clock_detail

/* Sets the fake clock to sec.usec. */
inline void fake_clock_set(time_t sec, long usec = 0)
{
    fake_clock_detail::now_us = (long long)sec * 1000000 + usec;
}

/* Installs the fake clock reading now; vx_clock_set(nullptr) removes it. */
inline void fake_clock_install(fake_zone zone, fake_sleep sleeping, time_t now)
{
    fake_clock_detail::zone = zone;
    fake_clock_detail::sleeping = sleeping;
    fake_clock_set(now);
    vx_clock_set(&fake_clock_detail::ops);
}

/* Moves the fake clock on by whole seconds. */
inline void fake_clock_advance(time_t seconds)
{
    fake_clock_detail::now_us += (long long)seconds * 1000000;
}

inline struct timeval fake_clock_timeval(void)
{
    struct timeval tv;
    fake_clock_detail::now(&tv);
    return tv;
}

inline time_t fake_clock_time(void)
{
    return fake_clock_timeval().tv_sec;
}

/* A calendar moment in the process's own time zone (daylight saving time
 * decided by the zone's rules). */
inline time_t local_moment(int year, int month, int day, int hour = 0, int min = 0, int sec = 0)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return mktime(&tm);
}
