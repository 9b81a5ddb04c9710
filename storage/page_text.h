/* page_text: what the storage pages need to build their replies: a bounded
 * appender into a fixed buffer (a reply is cut at its buffer, never
 * overrun), the 14-digit local timestamp, and local calendar days. */
#pragma once

#include "common/vx_clock.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

/* Appends formatted text into buf[cap]; the text stays terminated and
 * `used` below cap, so a reply is cut at cap - 1 bytes. */
struct page_text {
    char *buf;
    size_t cap;
    size_t used;

    __attribute__((format(printf, 2, 3))) void put(const char *fmt, ...)
    {
        if (used + 1 >= cap)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + used, cap - used, fmt, ap);
        va_end(ap);
        if (n > 0)
            used += (size_t)n < cap - used ? (size_t)n : cap - 1 - used;
    }
    bool full() const { return used + 1 >= cap; }
};

/* The value of query argument `key` (given with its "="), up to the next
 * "&". The key counts only at the start of the query or right after an "&",
 * so "to=" never matches inside "&photo=". false when it is missing. */
static inline bool page_query_value(const char *query, const char *key, std::string *value)
{
    const size_t klen = strlen(key);
    for (const char *p = query; (p = strstr(p, key)) != nullptr; p++) {
        if (p != query && p[-1] != '&')
            continue;
        const char *v = p + klen;
        value->assign(v, strcspn(v, "&"));
        return true;
    }
    return false;
}

/* The local time of t as "YYYYMMDDhhmmss" into out[15]. */
static inline const char *page_timestamp(time_t t, char out[15])
{
    struct tm tm;
    vx_clock_local(t, &tm);
    char text[80];
    snprintf(text, sizeof text, "%.4d%.2d%.2d%.2d%.2d%.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    memcpy(out, text, 14);
    out[14] = 0;
    return out;
}

/* Local midnight of the day that lies `days` calendar days after the day of
 * t (negative: before). Calendar days, not multiples of 86400 s, so a
 * daylight-saving change never skips or repeats a day. */
static inline time_t page_midnight(time_t t, int days)
{
    struct tm tm;
    vx_clock_local(t, &tm);
    tm.tm_mday += days;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return mktime(&tm);
}
