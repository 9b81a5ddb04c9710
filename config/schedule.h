/* schedule: the weekly counting schedule and the holiday list.
 *
 * Counting happens only in opening hours: one time window per weekday and a
 * list of holiday dates, both set by the user in the web interface. Both are
 * read once at start-up; the analysis loop then asks whether the current
 * local time lies in today's window and whether today is a holiday. */
#pragma once

#include <ctime>

#define SCHEDULE_DAYS 7
#define HOLIDAYS_MAX 50
/* At most this many characters of "Schedule.Holidays" are read. */
#define HOLIDAYS_TEXT_MAX 550

#define SCHEDULE_NOT_TOUCHED_CODE "SCHEDULE_NOT_TOUCHED"
extern const char SCHEDULE_NOT_TOUCHED_TEXT[];

/* Weekday names in tm_wday order, Sunday first ("Su" ... "Sa"). */
extern const char *const schedule_day_names[SCHEDULE_DAYS];

/* The process-wide holiday list, filled at start-up by holidays_parse and
 * holidays_update on the main thread and only read afterwards. */
struct schedule_holidays {
    struct tm list[HOLIDAYS_MAX];
    int count;
};
extern schedule_holidays g_holidays;

/* Reads "Schedule.Enable/Start/Stop" + day name for every day, logs the
 * week and adds or removes the untouched-schedule status message. */
void schedule_read(void);

/* Today's window of day d (0 = Sunday): start and stop in minutes after
 * midnight, start -1 for a disabled day. 0, or -1 for a day out of range. */
int schedule_day(int d, int *start, int *stop);

/* Whether the local time t lies in its weekday's window. Only that day's
 * entry counts: the part of an overnight window after midnight is judged by
 * the next day's entry. */
bool schedule_inside(const struct tm *t);

/* Parses "Schedule.Holidays" into list (room for HOLIDAYS_MAX entries).
 * 0 on success (also for an empty list), -1 when the parameter cannot be
 * read, -2 when an entry is not a calendar date "MM-DD-YYYY" (no such day,
 * a "-" missing), -3 when the last entry is followed by neither "," nor ";".
 * Bad entries are skipped: *count holds every good entry read, also when
 * the result is -2 or -3. */
int holidays_parse(struct tm *list, int *count);
/* The same over a given text (the parameter's value; null = unreadable). */
int holidays_parse_text(const char *text, struct tm *list, int *count);
/* holidays_parse_text without its log lines, for a text that is there. */
int holidays_check_text(const char *text, struct tm *list, int *count);

/* Sorts the list by date, drops the dates before today and writes the
 * remaining list back to "Schedule.Holidays" without sync (no restart).
 * 0, or 1 when the write fails. */
int holidays_update(struct tm *list, int *count);

/* 1 when today's local date is in the list, else 0. */
int holiday_today(const struct tm *list, int count);
