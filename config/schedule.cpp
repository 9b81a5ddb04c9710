/* schedule: weekly counting windows and holidays, read once at start-up. */
#include "config/schedule.h"

#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "config/param.h"
#include "config/messages.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char SCHEDULE_NOT_TOUCHED_TEXT[] =
    "You have not configured a counting schedule. This is strongly recommended to avoid unexpected data in "
    "bad lightning conditions.";

const char *const schedule_day_names[SCHEDULE_DAYS] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};

schedule_holidays g_holidays;

/* Minutes after midnight; start -1 marks a disabled day. Written by
 * schedule_read at start-up on the main thread, only read afterwards. */
static int g_start[SCHEDULE_DAYS] = {0, 0, 0, 0, 0, 0, 0};
static int g_stop[SCHEDULE_DAYS] = {1441, 1441, 1441, 1441, 1441, 1441, 1441};

/* Hours and minutes "%d:%d" of a parameter into minutes; false when two
 * numbers cannot be read. Huge numbers are clamped instead of overflowing. */
static bool read_time(const char *name, int *minutes)
{
    int h, m;
    if (sscanf(vx_param_get(name), "%d:%d", &h, &m) != 2)
        return false;
    long long v = (long long)h * 60 + m;
    *minutes = (int)std::clamp(v, (long long)INT_MIN / 2, (long long)INT_MAX / 2);
    return true;
}

static void read_day(int d)
{
    const char *day = schedule_day_names[d];
    char key[30];
    g_start[d] = 0;
    g_stop[d] = 1441;
    snprintf(key, sizeof key, "Schedule.Enable%s", day);
    if (strcmp(vx_param_get(key), "1") != 0) {
        g_start[d] = -1;
        return;
    }
    int start, stop;
    snprintf(key, sizeof key, "Schedule.Start%s", day);
    if (!read_time(key, &start)) {
        VX_LOG("could not parse schedule properly\n");
        return;
    }
    g_start[d] = start;
    snprintf(key, sizeof key, "Schedule.Stop%s", day);
    if (!read_time(key, &stop)) {
        VX_LOG("could not parse schedule properly\n");
        g_start[d] = 0;
        g_stop[d] = 1441;
        return;
    }
    g_stop[d] = stop;
}

void schedule_read(void)
{
    for (int d = 0; d < SCHEDULE_DAYS; d++)
        read_day(d);
    bool untouched = true;
    for (int d = 0; d < SCHEDULE_DAYS; d++) {
        if (g_start[d] < 0)
            VX_LOG("%s: disabled\n", schedule_day_names[d]);
        else
            VX_LOG("%s: {%.2d:%.2d - %.2d:%.2d}\n", schedule_day_names[d], g_start[d] / 60, g_start[d] % 60,
                   g_stop[d] / 60, g_stop[d] % 60);
        if (g_start[d] != 0 || (g_stop[d] != 1440 && g_stop[d] != 1441))
            untouched = false;
    }
    if (untouched)
        param_add_error(SCHEDULE_NOT_TOUCHED_CODE, SCHEDULE_NOT_TOUCHED_TEXT);
    else
        param_remove_error(SCHEDULE_NOT_TOUCHED_TEXT);
}

int schedule_day(int d, int *start, int *stop)
{
    if (d < 0 || d >= SCHEDULE_DAYS)
        return -1;
    if (start)
        *start = g_start[d];
    if (stop)
        *stop = g_stop[d];
    return 0;
}

bool schedule_inside(const struct tm *t)
{
    if (!t || t->tm_wday < 0 || t->tm_wday >= SCHEDULE_DAYS)
        return false;
    int start = g_start[t->tm_wday], stop = g_stop[t->tm_wday];
    int m = t->tm_hour * 60 + t->tm_min;
    if (start < 0)
        return false;
    if (start <= stop)
        return start <= m && m < stop;
    return m >= start || m < stop;
}

/* A date number of an entry; out-of-range numbers are clamped so that the
 * offsets below cannot overflow. */
static int date_number(const char *from)
{
    long v = strtol(from, nullptr, 10);
    return (int)std::clamp(v, -1000000L, 1000000L);
}

/* Whether month/day/year name a day of the calendar (2026-02-30 does not). */
static bool real_date(int month, int day, int year)
{
    static const int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days[month - 1])
        return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month != 2 || day <= 28 || leap;
}

/* The holiday list at text; log_bad names the entries it skips in the log. */
static int parse_holidays(const char *text, struct tm *list, int *count, bool log_bad)
{
    *count = 0;
    char buf[HOLIDAYS_TEXT_MAX + 1];
    strncpy(buf, text, HOLIDAYS_TEXT_MAX);
    buf[HOLIDAYS_TEXT_MAX] = 0;
    if (!buf[0])
        return 0;
    /* A bad entry is skipped and reported; the good ones around it are kept,
     * so one typo never switches every holiday off. */
    int n = 0, rc = 0;
    const char *p = buf;
    for (;;) {
        /* The entry runs to its "," or ";"; its dashes must lie inside it. */
        size_t len = strcspn(p, ",;");
        const char *end = p + len;
        if (!*end) {
            if (log_bad)
                VX_LOG("Holiday list not ended by \";\": \"%.*s\" ignored", (int)len, p);
            return rc ? rc : -3;
        }
        const char *dash1 = (const char *)memchr(p, '-', len);
        const char *dash2 = dash1 ? (const char *)memchr(dash1 + 1, '-', (size_t)(end - dash1 - 1)) : nullptr;
        int month = dash2 ? date_number(p) : 0, day = dash2 ? date_number(dash1 + 1) : 0;
        int year = dash2 ? date_number(dash2 + 1) : 0;
        if (!real_date(month, day, year)) {
            if (log_bad)
                VX_LOG("Holiday \"%.*s\" is not a date MM-DD-YYYY; ignored", (int)len, p);
            rc = -2;
        } else {
            struct tm *e = &list[n];
            memset(e, 0, sizeof *e);
            e->tm_mon = month - 1;
            e->tm_mday = day;
            e->tm_year = year - 1900;
            e->tm_isdst = -1;
            *count = ++n;
        }
        if (*end == ';' || n == HOLIDAYS_MAX)
            break;
        p = end + 1;
    }
    return rc;
}

int holidays_parse_text(const char *text, struct tm *list, int *count)
{
    *count = 0;
    if (!text) {
        VX_LOG("Cant get Schedule Holidays\n");
        return -1;
    }
    if (!text[0]) {
        VX_LOG("No holidays");
        return 0;
    }
    return parse_holidays(text, list, count, true);
}

int holidays_check_text(const char *text, struct tm *list, int *count)
{
    return parse_holidays(text ? text : "", list, count, false);
}

int holidays_parse(struct tm *list, int *count)
{
    /* The store reports a missing and an unreadable parameter alike as "",
     * which reads as an empty list. */
    return holidays_parse_text(vx_param_get("Schedule.Holidays"), list, count);
}

/* Calendar time of a date without changing the entry (mktime normalises). */
static time_t date_time(const struct tm *date)
{
    struct tm copy = *date;
    return mktime(&copy);
}

static struct tm today_midnight(void)
{
    struct tm today;
    vx_clock_local(vx_clock_time(), &today);
    today.tm_sec = 0;
    today.tm_min = 0;
    today.tm_hour = 0;
    today.tm_isdst = -1;
    return today;
}

int holidays_update(struct tm *list, int *count)
{
    int n = std::clamp(*count, 0, HOLIDAYS_MAX);
    std::sort(list, list + n,
              [](const struct tm &a, const struct tm &b) { return date_time(&a) < date_time(&b); });
    struct tm today = today_midnight();
    time_t limit = mktime(&today);
    int kept = 0;
    for (int k = 0; k < n; k++)
        if (date_time(&list[k]) >= limit)
            list[kept++] = list[k];
    *count = kept;

    std::string text;
    char entry[64];
    for (int k = 0; k < kept; k++) {
        snprintf(entry, sizeof entry, "%.2d-%.2d-%.4d,", list[k].tm_mon + 1, list[k].tm_mday,
                 list[k].tm_year + 1900);
        text += entry;
    }
    if (!text.empty())
        text.back() = ';';
    return vx_param_set_ex("Schedule.Holidays", text.c_str(), 0) == PARAM_FAILED ? 1 : 0;
}

int holiday_today(const struct tm *list, int count)
{
    struct tm now;
    vx_clock_local(vx_clock_time(), &now);
    for (int k = 0; k < count; k++)
        if (list[k].tm_year == now.tm_year && list[k].tm_mon == now.tm_mon && list[k].tm_mday == now.tm_mday)
            return 1;
    return 0;
}
