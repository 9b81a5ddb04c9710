/* The interval exports of the heat-value rings: default days, date lists,
 * resolutions, daylight-saving days, counter-name quoting, the buffer limit
 * and the per-module differences (fine values, minutes per level). Rings are
 * written straight into the store's mappings; the clock is the test's. */
#include "export/export_support.h"
#include "export/hval_export.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/* The store of ExportStoreTest with the three heat-value exports started. */
class HvalExportTest : public ExportStoreTest {
protected:
    // The record put at 2024-02-20 12:00 is the earliest sample. Date lists never reach before its
    // day, so "20240218-20240221" yields only 02-20 and 02-21.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ExportStoreTest::SetUp());
        ASSERT_EQ(export_hval_init(c_.get()), 0);
        ASSERT_EQ(export_hval_superres_init(c_.get()), 0);
        ASSERT_EQ(export_hval_min_init(c_.get()), 0);
        put_hval(local(2024, 2, 20, 12), {1, 2, 3}); /* the earliest sample */
    }
    void TearDown() override
    {
        export_hval_close();
        export_hval_superres_close();
        export_hval_min_close();
        ExportStoreTest::TearDown();
    }
    /* Writes record t of a ring with its values (zero for the rest). */
    static void put(uint32_t *ring, int words, int samptime, int samples, time_t t, std::vector<uint32_t> v,
                    uint32_t stamp = 0)
    {
        // The slot comes from hmpdata_index for the stamp, the sample time and the ring length;
        // each record is words uint32 values wide. Word 0 holds the stamp, word 1 stays zero and
        // the values start at word 2. A nonzero stamp argument lets a slot hold a record older
        // than its time.
        uint32_t *rec = ring + (size_t)hmpdata_index((uint32_t)t, samptime, samples) * words;
        memset(rec, 0, (size_t)words * 4);
        rec[0] = stamp ? stamp : (uint32_t)t;
        for (size_t i = 0; i < v.size(); i++)
            rec[2 + i] = v[i];
    }
    // A heat-value record is 5 words at 300 seconds: stamp, a zero word and three region values.
    void put_hval(time_t t, std::vector<uint32_t> v) { put(c_->hval, 5, 300, HVAL_SAMPLES, t, v); }
    // Zeroes the whole ring, so the earliest sample and every earlier record are gone until put
    // again.
    void clear_hval() { memset(c_->hval, 0, c_->len_hval); }
};

TEST_F(HvalExportTest, WithoutArgumentsExportsTheLast32DaysUpToTheCurrentInterval)
{
    put_hval(local(2024, 3, 4, 12, 0), {10, 20, 30});
    /* The slot of 12:05 holds a record one ring length old: empty. */
    put(c_->hval, 5, 300, HVAL_SAMPLES, local(2024, 3, 4, 12, 5), {99, 99, 99},
        (uint32_t)(local(2024, 3, 4, 12, 5) - HVAL_SAMPLES * 300));
    // All three queries must give the same table: an extra parameter or a date that merely begins
    // with "all" changes nothing.
    for (const char *q : {"", "&date=all", "&date=allthat&x=1"}) {
        std::vector<std::string> rows = lines(call(export_csv_page, q));
        // The 31 full days 02-03 through 03-04 give 31 × 288 rows. Today adds 121 rows, 00:00
        // through the 10:00 interval (10 × 12 + 1), after the header.
        ASSERT_EQ(rows.size(), 1u + 31 * 288 + 121) << q;
        EXPECT_EQ(rows[0], "Interval start,Interval stop,Camera serial number,Heatmap name,Kasse 1,Kasse 2,Info");
        EXPECT_EQ(rows[1], "2024-02-03 00:00:00,2024-02-03 00:05:00," + serial_ + ",Shop,0,0,0");
        EXPECT_EQ(rows.back(), "2024-03-05 10:00:00,2024-03-05 10:05:00," + serial_ + ",Shop,0,0,0");
        // The header, 30 full days and 144 slots reach the row starting 12:00 on 03-04. The row
        // before it holds the 12:00 record, because records stamp the end of their interval. The
        // 12:05 slot carries a stale stamp, so the row after reads zero.
        size_t noon = 1 + 30 * 288 + 144;
        EXPECT_EQ(rows[noon - 1], "2024-03-04 11:55:00,2024-03-04 12:00:00," + serial_ + ",Shop,10,20,30");
        EXPECT_EQ(rows[noon], "2024-03-04 12:00:00,2024-03-04 12:05:00," + serial_ + ",Shop,0,0,0");
    }
}

TEST_F(HvalExportTest, DateListsPickDaysInOrderOnceFromTheEarliestSampleToToday)
{
    struct Case {
        time_t now, earliest;
        const char *date;
        std::vector<std::string> days; /* empty: empty body */
    };
    const time_t now24 = local(2024, 3, 5, 10, 2, 30), first24 = local(2024, 2, 20, 12, 0);
    const time_t now23 = local(2023, 3, 5, 10, 2, 30), first23 = local(2023, 2, 20, 12, 0);
    // Each day appears once, in first-mentioned order. Ranges run in days, include 02-29 in 2024
    // but not in 2023, and are cut at today and at the earliest sample's day.
    const Case cases[] = {
        {now24, first24, "20240301,20240301", {"2024-03-01"}},
        {now24, first24, "today,yesterday", {"2024-03-05", "2024-03-04"}},
        {now24, first24, "yesterday,today", {"2024-03-04", "2024-03-05"}},
        {now24, first24, "20240301,today,20240301,20240305", {"2024-03-01", "2024-03-05"}},
        {now24, first24, "20240227-20240302", {"2024-02-27", "2024-02-28", "2024-02-29", "2024-03-01", "2024-03-02"}},
        {now23, first23, "20230227-20230302", {"2023-02-27", "2023-02-28", "2023-03-01", "2023-03-02"}},
        {now24, first24, "20240303-20240310", {"2024-03-03"}}, /* ends after today */
        {now24, first24, "20240303-20240301", {"2024-03-03"}}, /* ends before its start */
        {now24, first24, "20240218-20240221", {"2024-02-20", "2024-02-21"}},
        {now24, first24, "20240304-,20240302", {"2024-03-04"}}, /* "," keeps the range open */
        {now24, first24, "20240306", {}},
        {now24, first24, "20240306-20240308", {}},
        {now24, first24, "", {}},
        {now24, first24, "20240110,20240115", {}}, /* before the earliest sample */
    };
    for (const Case &c : cases) {
        // Every case resets the clock and the ring and keeps only its earliest sample, so results
        // don't depend on earlier cases.
        fake_clock_set(c.now);
        clear_hval();
        put_hval(c.earliest, {1, 2, 3});
        // The daily resolution gives one row per day, so the rows map one to one onto the expected
        // days.
        std::string body = call(export_csv_compact_page, std::string("&date=") + c.date + "&res=86400");
        if (c.days.empty()) {
            EXPECT_EQ(body, "") << c.date;
            continue;
        }
        std::vector<std::string> rows = lines(body);
        ASSERT_EQ(rows.size(), c.days.size() + 1) << c.date << "\n" << body;
        EXPECT_EQ(rows[0], "Interval start,Kasse 1,Kasse 2,Info");
        for (size_t i = 0; i < c.days.size(); i++)
            EXPECT_EQ(rows[i + 1].substr(0, 20), c.days[i] + " 00:00:00,") << c.date;
    }
}

TEST_F(HvalExportTest, BadDateItemsAreIllegalArguments)
{
    // Each of these is refused: unknown words, a partial "toda", 02-30, month 13, a trailing ";"
    // and a range whose end date is invalid.
    for (const char *q : {"&date=2024x", "&date=tomorrow", "&date=20240230", "&date=20241301", "&date=today;",
                          "&date=20240301-20240231", "&date=toda"}) {
        size_t n = 0;
        const char *body = export_csv_page(c_.get(), q, &n);
        // A refused request answers the 16-byte body "illegal argument" and sets n to its length.
        EXPECT_EQ(std::string(body, n), "illegal argument") << q;
        EXPECT_EQ(n, 16u);
    }
}

TEST_F(HvalExportTest, ResolutionSetsRowsPerDayAndTheMeanOfItsSlots)
{
    /* Records stamp the end of their 5 minutes: 12:00 closes 11:55-12:00. */
    put_hval(local(2024, 3, 4, 12, 0), {10, 20, 30});
    put_hval(local(2024, 3, 4, 12, 5), {20, 40, 60});
    struct Case {
        const char *res;
        // Units s, m/M and h/H are accepted. A doubled unit, a bare unit, an empty value, 301 and
        // an overflowing number are refused.
        size_t rows;        /* 0: illegal argument */
        const char *noon;   /* row that holds 12:00, when checked */
    } cases[] = {
        {"", 288, "2024-03-04 11:55:00,10,20,30"},
        {"&res=0", 288, "2024-03-04 12:00:00,20,40,60"},
        {"&res=300s", 288, nullptr},
        {"&res=5m", 288, nullptr},
        {"&res=5M", 288, nullptr},
        {"&res=1h", 24, "2024-03-04 11:00:00,0,1,2"},
        {"&res=1H", 24, "2024-03-04 12:00:00,1,3,5"},
        {"&res=3600s", 24, nullptr},
        {"&res=7200", 12, "2024-03-04 10:00:00,0,0,1"},
        {"&res=86400", 1, nullptr},
        {"&res=301", 0, nullptr},
        {"&res=5x", 0, nullptr},
        {"&res=5mm", 0, nullptr},
        {"&res=1hs", 0, nullptr},
        {"&res=h", 0, nullptr},
        {"&res=", 0, nullptr},
        {"&res=99999999999999999999", 0, nullptr},
    };
    for (const Case &c : cases) {
        // The date is fixed to 03-04, so the first data row always starts at its midnight.
        std::string body = call(export_csv_compact_page, std::string("&date=20240304") + c.res);
        if (c.rows == 0) {
            EXPECT_EQ(body, "illegal argument") << c.res;
            continue;
        }
        std::vector<std::string> rows = lines(body);
        ASSERT_EQ(rows.size(), c.rows + 1) << c.res;
        EXPECT_EQ(rows[1].substr(0, 19), "2024-03-04 00:00:00") << c.res;
        if (c.noon) {
            bool found = false;
            for (const std::string &r : rows)
                found = found || r == c.noon;
            EXPECT_TRUE(found) << c.res << ": " << c.noon;
        }
    }
    /* A daily row divides by the 288 slots of a day. */
    EXPECT_EQ(lines(call(export_csv_compact_page, "&date=20240304&res=86400"))[1], "2024-03-04 00:00:00,0,0,0");
}

TEST_F(HvalExportTest, DaylightSavingDaysHave23Or25HourlyRowsAndOneDailyRow)
{
    struct Case {
        time_t now;
        const char *date, *res;
        size_t rows;
        int index;           /* a row to check */
        const char *row;
    } cases[] = {
        {local(2024, 4, 5, 9), "20240331", "1h", 23, 2, "2024-03-31 03:00:00,2024-03-31 04:00:00,"},
        {local(2024, 4, 5, 9), "20240331", "1h", 23, 22, "2024-03-31 23:00:00,2024-04-01 00:00:00,"},
        {local(2024, 4, 5, 9), "20240331", "300", 276, 23, "2024-03-31 01:55:00,2024-03-31 03:00:00,"},
        {local(2024, 4, 5, 9), "20240331", "86400", 1, 0, "2024-03-31 00:00:00,2024-04-01 00:00:00,"},
        {local(2024, 10, 30, 9), "20241027", "1h", 25, 2, "2024-10-27 02:00:00,2024-10-27 02:00:00,"},
        {local(2024, 10, 30, 9), "20241027", "1h", 25, 24, "2024-10-27 23:00:00,2024-10-28 00:00:00,"},
        {local(2024, 10, 30, 9), "20241027", "86400", 1, 0, "2024-10-27 00:00:00,2024-10-28 00:00:00,"},
        {local(2024, 10, 30, 9), "20241026", "86400", 1, 0, "2024-10-26 00:00:00,2024-10-27 00:00:00,"},
    };
    for (const Case &c : cases) {
        fake_clock_set(c.now);
        clear_hval();
        put_hval(local(2024, 3, 30, 12), {1, 1, 1});
        put_hval(local(2024, 10, 20, 12), {1, 1, 1});
        std::vector<std::string> rows =
            lines(call(export_csv_page, std::string("&date=") + c.date + "&res=" + c.res));
        ASSERT_EQ(rows.size(), c.rows + 1) << c.date << " " << c.res;
        EXPECT_EQ(rows[1 + c.index].substr(0, 40), c.row) << c.date << " " << c.res;
    }
}

TEST_F(HvalExportTest, CounterNameIsQuotedForCsvWhenItNeedsIt)
{
    std::string longname = "Shop,Street" + std::string(120, 'x');
    struct Case {
        std::string name, written;
    } cases[] = {
        {"Shop A", "Shop A"},
        {"Shop, A", "\"Shop, A\""},
        {"Say \"hi\"", "\"Say \"\"hi\"\"\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {longname, "\"" + longname.substr(0, 99) + "\""},
        {std::string(120, 'y'), std::string(99, 'y')},
    };
    for (const Case &c : cases) {
        ASSERT_NE(set_counter_name(c.name), PARAM_FAILED);
        std::vector<std::string> rows = lines(call(export_csv_page, "&date=20240304&res=86400"));
        ASSERT_EQ(rows.size(), 2u) << c.name;
        EXPECT_EQ(rows[1], "2024-03-04 00:00:00,2024-03-05 00:00:00," + serial_ + "," + c.written + ",0,0,0");
    }
}

TEST_F(HvalExportTest, ATableThatDoesNotFitAnswersOutOfMemory)
{
    /* A long counter name makes "all" days at 5 minutes larger than the buffer. */
    ASSERT_EQ(set_counter_name(std::string(99, 'n')), 0);
    size_t n = 0;
    const char *body = export_csv_page(c_.get(), "", &n);
    EXPECT_EQ(std::string(body, n), "out of memory");
    // "out of memory" is a 13-byte body, and n is set to it.
    EXPECT_EQ(n, 13u);

    /* At the exact size it fits; one byte less and it fails. */
    const std::string whole = call(export_csv_page, "&date=20240304,20240303&res=1h");
    ASSERT_GT(whole.size(), 100u);
    // A copy of the heat-value kind, so changing ebufmax leaves the started export untouched.
    hval_export_kind kind = HVAL_EXPORT_HVAL;
    // A table of exactly ebufmax bytes is delivered; one byte less gives "out of memory", so the
    // limit counts body bytes exactly.
    for (size_t size : {whole.size(), whole.size() - 1}) {
        kind.ebufmax = size;
        // Each size gets a zeroed state, opened with the serial and closed afterwards.
        hval_export_state st{};
        ASSERT_EQ(hval_export_open(&kind, &st, serial_.c_str()), 0);
        body = hval_export_request(&kind, &st, c_.get(), "&date=20240304,20240303&res=1h", false, &n);
        EXPECT_EQ(std::string(body, n), size == whole.size() ? whole : "out of memory");
        hval_export_close(&st);
    }
}

TEST_F(HvalExportTest, MissingBufferOrBadRegionNameAnswersOutOfMemory)
{
    // Region names are stored base64-encoded. One that fails to decode turns the whole request
    // into "out of memory" and logs the decode message.
    strcpy(c_->rois[1].name, "not*base64");
    EXPECT_EQ(call(export_csv_page, "&date=20240304"), "out of memory");
    EXPECT_NE(log().find("hval_export: base64 decode went bad\n"), std::string::npos);
    set_region_name(1, "Kasse 2");
    export_hval_close();
    // After close the buffers are gone, so the same request answers "out of memory" until the next
    // init.
    EXPECT_EQ(call(export_csv_page, "&date=20240304"), "out of memory");
    ASSERT_EQ(export_hval_init(c_.get()), 0);
    ASSERT_EQ(export_hval_init(c_.get()), 0); /* a second init keeps the buffers */
    // 289 lines: the header and the 288 five-minute rows of 03-04.
    EXPECT_EQ(lines(call(export_csv_page, "&date=20240304")).size(), 289u);
    EXPECT_NE(log().find("hval_export: export_hval_init success\n"), std::string::npos);
}

TEST_F(HvalExportTest, FineValuesAreMeansOf20SecondSlotsOverTwoDays)
{
    /* 9:00:00 closes the minute before 9:00, 9:00:20 opens the minute after. */
    put(c_->superres, 5, 20, HVAL_SUPERRES_SAMPLES, local(2024, 3, 5, 9, 0, 0), {10, 20, 30});
    // Fine records are 5 words at 20 seconds. At "1m" each row is the integer mean of three slots:
    // 08:59 gives 10/3, 20/3, 30/3 = 3,6,10, and 09:00 gives 20/3, 40/3, 60/3 = 6,13,20.
    put(c_->superres, 5, 20, HVAL_SUPERRES_SAMPLES, local(2024, 3, 5, 9, 0, 20), {20, 40, 60});
    std::vector<std::string> rows = lines(call(export_csv_compact_highres_page, "&date=today&res=1m"));
    // 10 × 60 + 3 minute rows, 00:00 through 10:02, after the header.
    ASSERT_EQ(rows.size(), 1u + 603); /* 00:00 through the minute that ends at 10:03 */
    EXPECT_EQ(rows[0], "Interval start,Kasse 1,Kasse 2,Info");
    EXPECT_EQ(rows[1 + 539], "2024-03-05 08:59:00,3,6,10");
    EXPECT_EQ(rows[1 + 540], "2024-03-05 09:00:00,6,13,20");
    rows = lines(call(export_csv_highres_page, ""));
    EXPECT_EQ(rows.size(), 1u + 2 * 4320 + 1808); /* 3 days; today up to 10:02:40 */
    EXPECT_EQ(rows[0], "Interval start,Interval stop,Camera serial number,Heatmap name,Kasse 1,Kasse 2,Info");
    EXPECT_EQ(rows[1].substr(0, 20), "2024-03-03 00:00:00,");
    // A resolution of 30 is refused for the fine export.
    EXPECT_EQ(call(export_csv_highres_page, "&res=30"), "illegal argument");
}

TEST_F(HvalExportTest, MinuteSlotsEndTheirPeriodAndAreSummed)
{
    auto put_min = [&](time_t t, uint32_t v) {
        // Minute-level records are 11 words at 900 seconds, with nine values: High, Mid and Low
        // for each of the three regions.
        put(c_->hvalmin, 11, 900, HVALMIN_SAMPLES, t, std::vector<uint32_t>(9, v));
    };
    put_min(local(2024, 3, 4, 0, 0), 100); /* ends the day before: not taken */
    put_min(local(2024, 3, 4, 0, 15), 2);
    put_min(local(2024, 3, 4, 1, 0), 3);
    put_min(local(2024, 3, 5, 0, 0), 7);   /* ends 2024-03-04 */
    std::vector<std::string> rows = lines(call(export_csv_compact_minutes_page, "&date=20240304&res=1h"));
    ASSERT_EQ(rows.size(), 25u);
    EXPECT_EQ(rows[0], "Interval start,Kasse 1 High,Kasse 1 Mid,Kasse 1 Low,Kasse 2 High,Kasse 2 Mid,Kasse 2 Low,"
                       "Info High,Info Mid,Info Low");
    // The hourly row 00:00 sums the records ending at 00:15 and 01:00, 2 + 3 = 5. The record
    // ending at 00:00 belongs to the day before.
    EXPECT_EQ(rows[1], "2024-03-04 00:00:00,5,5,5,5,5,5,5,5,5");
    EXPECT_EQ(rows[24], "2024-03-04 23:00:00,7,7,7,7,7,7,7,7,7");
    rows = lines(call(export_csv_minutes_page, "&date=20240304,today&res=86400"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].substr(0, 55), "Interval start,Interval stop,Camera serial number,Name,");
    // The daily row sums 2 + 3 + 7 = 12. The "today" row is checked only by its interval.
    EXPECT_EQ(rows[1], "2024-03-04 00:00:00,2024-03-05 00:00:00," + serial_ + ",Shop,12,12,12,12,12,12,12,12,12");
    EXPECT_EQ(rows[2].substr(0, 40), "2024-03-05 00:00:00,2024-03-06 00:00:00,");
    // Resolution 0 falls back to the 900-second period: 96 rows and the header. The finer 300 is
    // refused.
    EXPECT_EQ(lines(call(export_csv_compact_minutes_page, "&date=20240304&res=0")).size(), 97u);
    EXPECT_EQ(call(export_csv_minutes_page, "&date=20240304&res=300"), "illegal argument");
}

} // namespace
