/* The counting schedule (day windows, overnight windows, the untouched
 * message) and the holiday list (parse results, pruning, write-back, today). */
#include "config/schedule.h"
#include "support/fake_clock.h"
#include "support/param_root.h"
#include "support/testroot.h"
#include "config/param.h"
#include "web/web.h"

#include <gtest/gtest.h>

#include <string>

namespace {

time_t local_time(int year, int month, int day, int hour = 12, int min = 0)
{
    return local_moment(year, month, day, hour, min);
}

/* A fixed camera clock; local time is the process's own time zone, as the
 * calendar times of the holiday list are. */
class ScheduleTest : public ParamRootTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ParamRootTest::SetUp());
        fake_clock_install(fake_zone::local, fake_sleep::frozen, local_time(2024, 3, 15)); /* a Friday */
    }
    std::string log() { return test_read_file(root_ + "/var/log/messages"); }
};

TEST_F(ScheduleTest, DayWindowsIncludingOvernightAndUnparsableTimes)
{
    struct Day {
        const char *name, *enable, *start, *stop;
        int want_start, want_stop;
        const char *logged;
    } days[] = {
        {"Su", "0", "8:00", "9:00", -1, 1441, "Su: disabled"},
        {"Mo", "1", "08:30", "17:00", 510, 1020, "Mo: {08:30 - 17:00}"},
        {"Tu", "yes", "08:30", "17:00", -1, 1441, "Tu: disabled"},
        {"We", "1", "x", "17:00", 0, 1441, "We: {00:00 - 24:01}"},
        {"Th", "1", "9:00", "soon", 0, 1441, "Th: {00:00 - 24:01}"},
        {"Fr", "1", "22:00", "6:00", 1320, 360, "Fr: {22:00 - 06:00}"},
        {"Sa", "1", "10:00", "10:00", 600, 600, "Sa: {10:00 - 10:00}"},
    };
    for (const Day &d : days) {
        set((std::string("Schedule.Enable") + d.name).c_str(), d.enable);
        set((std::string("Schedule.Start") + d.name).c_str(), d.start);
        set((std::string("Schedule.Stop") + d.name).c_str(), d.stop);
    }
    schedule_read();
    std::string text = log();
    for (int k = 0; k < SCHEDULE_DAYS; k++) {
        int start, stop;
        ASSERT_EQ(schedule_day(k, &start, &stop), 0);
        EXPECT_EQ(start, days[k].want_start) << days[k].name;
        if (days[k].want_start >= 0) {
            EXPECT_EQ(stop, days[k].want_stop) << days[k].name;
        }
        EXPECT_NE(text.find(std::string("schedule: ") + days[k].logged + "\n"), std::string::npos) << days[k].logged;
    }
    EXPECT_NE(text.find("schedule: could not parse schedule properly"), std::string::npos);
    EXPECT_FALSE(error_shown(SCHEDULE_NOT_TOUCHED_CODE));

    struct When {
        int wday, hour, min;
        bool inside;
    } cases[] = {
        {1, 8, 29, false}, {1, 8, 30, true}, {1, 16, 59, true}, {1, 17, 0, false},
        {2, 12, 0, false}, /* "yes" is not "1" */
        {0, 12, 0, false},
        {3, 0, 0, true},   {3, 23, 59, true}, /* unparsable start: the whole day */
        {4, 0, 0, true},   {4, 23, 59, true}, /* unparsable stop: the whole day */
        {5, 21, 59, false}, {5, 22, 0, true}, {5, 23, 59, true}, {5, 0, 0, true}, {5, 5, 59, true},
        {5, 6, 0, false},
        {6, 10, 0, false}, /* equal start and stop: empty */
    };
    for (const When &c : cases) {
        struct tm t = {};
        t.tm_wday = c.wday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        EXPECT_EQ(schedule_inside(&t), c.inside) << schedule_day_names[c.wday] << " " << c.hour << ":" << c.min;
    }
    EXPECT_EQ(schedule_day(7, nullptr, nullptr), -1);
}

TEST_F(ScheduleTest, UntouchedMessageFollowsTheWholeWeek)
{
    /* The package defaults: every day enabled from 0:00 to 24:00. */
    schedule_read();
    EXPECT_TRUE(error_shown(SCHEDULE_NOT_TOUCHED_CODE));

    set("Schedule.EnableMo", "0"); /* a disabled day counts as configured */
    schedule_read();
    EXPECT_FALSE(error_shown(SCHEDULE_NOT_TOUCHED_CODE));

    set("Schedule.EnableMo", "1");
    set("Schedule.StopSu", "late"); /* 0 to 1441: still untouched */
    schedule_read();
    EXPECT_TRUE(error_shown(SCHEDULE_NOT_TOUCHED_CODE));

    set("Schedule.StopSa", "23:59");
    schedule_read();
    EXPECT_FALSE(error_shown(SCHEDULE_NOT_TOUCHED_CODE));
}

TEST_F(ScheduleTest, HolidayParseResults)
{
    struct Case {
        const char *text;
        int rc, count;
        int mon, mday, year; /* of the last entry read */
    } cases[] = {
        {"", 0, 0, 0, 0, 0},
        {"12-24-2020;", 0, 1, 11, 24, 120},
        {"12-24-2020,01-02-2021;", 0, 2, 0, 2, 121},
        {"12-24-2020;01-02-2021,", 0, 1, 11, 24, 120}, /* ";" ends the list */
        {"12242020;", -2, 0, 0, 0, 0},
        {"12-242020;", -2, 0, 0, 0, 0},                /* no second "-" */
        {"12-24-2020", -3, 0, 0, 0, 0},
        /* A bad entry is skipped; every good one around it is kept. */
        {"12-24-2020,1231;", -2, 1, 11, 24, 120},
        {"12-24-2020,12-31-2020", -3, 1, 11, 24, 120}, /* the unended last one */
        {"02-30-2026,12-24-2026,x-y-z,12-25-2026;", -2, 2, 11, 25, 126},
        {"02-29-2028,02-29-2026,04-31-2026,13-01-2026,00-10-2026;", -2, 1, 1, 29, 128}, /* leap day only */
    };
    for (const Case &c : cases) {
        struct tm list[HOLIDAYS_MAX];
        int count = -7;
        EXPECT_EQ(holidays_parse_text(c.text, list, &count), c.rc) << c.text;
        ASSERT_EQ(count, c.count) << c.text;
        if (count > 0) {
            const struct tm &e = list[count - 1];
            EXPECT_EQ(e.tm_mon, c.mon) << c.text;
            EXPECT_EQ(e.tm_mday, c.mday) << c.text;
            EXPECT_EQ(e.tm_year, c.year) << c.text;
            EXPECT_EQ(e.tm_hour + e.tm_min + e.tm_sec, 0);
            EXPECT_EQ(e.tm_isdst, -1);
        }
    }
    struct tm list[HOLIDAYS_MAX];
    int count = 3;
    EXPECT_EQ(holidays_parse_text(nullptr, list, &count), -1);
    EXPECT_EQ(count, 0);

    set("Schedule.Holidays", "05-01-2030,12-25-2030;");
    EXPECT_EQ(holidays_parse(list, &count), 0);
    EXPECT_EQ(count, 2);
}

TEST_F(ScheduleTest, OnlyTheFirstFiftyHolidaysAreRead)
{
    /* Short dates, so all 51 lie within the 550 characters read. */
    std::string text;
    for (int k = 0; k < 51; k++)
        text += std::to_string(k / 9 + 1) + "-" + std::to_string(k % 9 + 1) + "-2030" + (k == 50 ? ";" : ",");
    ASSERT_LT(text.size(), 550u);
    set("Schedule.Holidays", text.c_str());
    struct tm list[HOLIDAYS_MAX];
    int count = 0;
    EXPECT_EQ(holidays_parse(list, &count), 0);
    ASSERT_EQ(count, HOLIDAYS_MAX);
    EXPECT_EQ(list[49].tm_mon, 5); /* the 50th: June 5th */
    EXPECT_EQ(list[49].tm_mday, 5);

    /* Beyond 550 characters nothing is read: the entry cut there is incomplete. */
    set("Schedule.Holidays", (std::string(540, ' ') + "12-24-2030;").c_str());
    EXPECT_EQ(holidays_parse(list, &count), -3);
    EXPECT_EQ(count, 0);
}

TEST_F(ScheduleTest, UpdateSortsPrunesAndWritesBackWithoutRestart)
{
    struct Case {
        const char *stored, *written;
        int count;
    } cases[] = {
        {"06-01-2024,03-14-2024,03-15-2024;", "03-15-2024,06-01-2024;", 2}, /* today stays */
        {"12-31-2023,03-14-2024;", "", 0},
        {"01-02-2025,12-31-2024;", "12-31-2024,01-02-2025;", 2},
    };
    for (const Case &c : cases) {
        set("Schedule.Holidays", c.stored);
        while (param_changed()) {
        }
        struct tm list[HOLIDAYS_MAX];
        int count = 0;
        ASSERT_EQ(holidays_parse(list, &count), 0) << c.stored;
        EXPECT_EQ(holidays_update(list, &count), 0) << c.stored;
        EXPECT_EQ(count, c.count) << c.stored;
        EXPECT_STREQ(vx_param_get("Schedule.Holidays"), c.written) << c.stored;
        EXPECT_EQ(param_changed(), 0) << "the pruning write must not restart the service";
    }
}

TEST_F(ScheduleTest, HolidayTodayMatchesTheLocalDate)
{
    struct tm list[HOLIDAYS_MAX];
    int count = 0;
    ASSERT_EQ(holidays_parse_text("03-14-2024,03-15-2025,03-15-2024;", list, &count), 0);
    EXPECT_EQ(holiday_today(list, count), 1);
    EXPECT_EQ(holiday_today(list, 2), 0); /* without 2024-03-15 */
    EXPECT_EQ(holiday_today(list, 0), 0);
    fake_clock_set(local_time(2024, 3, 15, 23, 59));
    EXPECT_EQ(holiday_today(list, count), 1);
    fake_clock_set(local_time(2024, 3, 16, 0, 0));
    EXPECT_EQ(holiday_today(list, count), 0);
}

} // namespace
