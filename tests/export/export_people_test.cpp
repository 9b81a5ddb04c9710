/* The people export (rows averaged over the opening hours of the weekly
 * schedule), "live-sum-people.json" and the registration of the export
 * pages. */
#include "config/schedule.h"
#include "export/export_support.h"
#include "export/hval_export.h"
#include "config/param.h"
#include "web/web.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/* Now is Tuesday 2024-03-05 10:02:30 CET; Monday is open 08:00 to 16:00,
 * Sunday is closed. */
class PeopleExportTest : public ExportStoreTest {
protected:
    // Runs the base fixture first because it opens the store `c_` that the export is handed. It
    // then sets the schedule parameters before `schedule_read()`, so the schedule that is read has
    // Monday open from 08:00 to 16:00 and Sunday disabled.
    void SetUp() override
    {
        // Stops `SetUp` at once if the base fixture failed, since `c_` and the clock would not be
        // ready for the steps below.
        ASSERT_NO_FATAL_FAILURE(ExportStoreTest::SetUp());
        const char *schedule[][2] = {{"Schedule.EnableMo", "1"}, {"Schedule.StartMo", "8:00"},
                                     {"Schedule.StopMo", "16:00"}, {"Schedule.EnableSu", "0"}};
        for (const auto &kv : schedule)
            ASSERT_NE(vx_param_set(kv[0], kv[1]), PARAM_FAILED);
        schedule_read();
        // Starts the people export only after `schedule_read()`, on the store the base fixture
        // opened.
        ASSERT_EQ(export_hval_people_init(c_.get()), 0);
    }
    void TearDown() override
    {
        // Closes the export before the base `TearDown` closes the store it reads.
        export_hval_people_close();
        ExportStoreTest::TearDown();
    }
    // Writes one people record straight into the ring of `c_`. `t` picks the slot through
    // `hmpdata_index` at 60 s per slot, each slot holds five `uint32_t`, field 0 gets the stamp,
    // fields 2 to 4 get the three region values, and field 1 is left as it is.
    void put(time_t t, uint32_t a, uint32_t b, uint32_t c)
    {
        uint32_t *rec = c_->people + (size_t)hmpdata_index((uint32_t)t, 60, HVALPEOPLE_SAMPLES) * 5;
        rec[0] = (uint32_t)t;
        rec[2] = a;
        rec[3] = b;
        rec[4] = c;
    }
};

TEST_F(PeopleExportTest, RowsAreMeansOverTheOpeningHoursOfTheMinutesAfterTheirStart)
{
    // Each record counts for the minute that ends at its stamp, so the 00:00 record falls in
    // Sunday's 23:59 row. Monday's day row therefore sums 5 + 120 + 240 = 365 over the 480 open
    // minutes, which truncates to 0, and 960 / 480 = 2.
    put(local(2024, 3, 3, 12), 1440, 0, 0); /* Sunday, closed: the mean over the whole day */
    put(local(2024, 3, 4, 0), 120, 0, 0);   /* midnight: closes Sunday */
    put(local(2024, 3, 4, 0, 1), 5, 0, 0);
    put(local(2024, 3, 4, 1), 120, 0, 0);   /* ends the first hourly row */
    put(local(2024, 3, 4, 12), 240, 960, 0);
    // `rows` is the number of data rows expected after the header, `index` the data row that is
    // checked, and a null `row` means the query must be refused.
    struct Case {
        const char *query;
        size_t rows;
        int index;
        const char *row;
    } cases[] = {
        {"&date=20240304&res=86400", 1, 0, "2024-03-04 00:00:00,0,2,0"},   /* 365 / 8 h, 960 / 8 h */
        {"&date=20240304&res=1h", 24, 0, "2024-03-04 00:00:00,2,0,0"},     /* 125 / 60 */
        {"&date=20240304&res=1h", 24, 11, "2024-03-04 11:00:00,4,16,0"},
        {"&date=20240304&res=1h", 24, 12, "2024-03-04 12:00:00,0,0,0"},
        {"&date=20240304", 1440, 0, "2024-03-04 00:00:00,5,0,0"},          /* 00:01 alone */
        {"&date=20240303&res=1d", 0, 0, nullptr},
        {"&date=20240303&res=24h", 1, 0, "2024-03-03 00:00:00,1,0,0"},     /* 1560 / 24 h */
        {"&date=20240303", 1440, 1439, "2024-03-03 23:59:00,120,0,0"},   /* the record of midnight */
        {"&date=20240304&res=90s", 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        std::string body = call(export_csv_compact_people_page, c.query);
        // A null row in a case means the request is refused with the "illegal argument" body and
        // no CSV.
        if (!c.row) {
            EXPECT_EQ(body, "illegal argument") << c.query;
            continue;
        }
        std::vector<std::string> rows = lines(body);
        // Header plus exactly `c.rows` data rows. For example, 1440 one-minute rows make up a
        // whole day.
        ASSERT_EQ(rows.size(), c.rows + 1) << c.query;
        // The region columns carry the names the base fixture encoded into `rois`.
        EXPECT_EQ(rows[0], "Interval start,People in Kasse 1,People in Kasse 2,People in Info");
        EXPECT_EQ(rows[1 + c.index], c.row) << c.query;
    }
    // The full layout for today: it adds the stop time, the camera serial and the counter name
    // before the three values.
    std::vector<std::string> rows = lines(call(export_csv_people_page, "&date=today&res=1h"));
    ASSERT_EQ(rows.size(), 1u + 11); /* through the hour that ends at 11:00 */
    EXPECT_EQ(rows[0], "Interval start,Interval stop,Camera serial number,Name,People in Kasse 1,People in Kasse 2,"
                       "People in Info");
    // Row 11 is the 10:00 to 11:00 hour that holds now (10:02:30). Its values are 0 because no
    // Tuesday record was put.
    EXPECT_EQ(rows[11], "2024-03-05 10:00:00,2024-03-05 11:00:00," + serial_ + ",Shop,0,0,0");
}

/* A row's 0 may be a quiet time or no record at all: "recorded.csv" tells
 * them apart with the export's own rows. */
TEST_F(PeopleExportTest, RecordedCountsTheSlotsOfEachRowThatHoldARecord)
{
    // With end stamps, the 12:00 five-minute row takes the records of 12:01 and 12:02, and the
    // 12:05 row takes 12:07. This gives recorded counts 2, 1 and 0, and 3 for the hour from 12:00,
    // while every export mean truncates to 0.
    put(local(2024, 3, 4, 12, 1), 0, 0, 0); /* a quiet minute, recorded */
    put(local(2024, 3, 4, 12, 2), 3, 0, 0);
    put(local(2024, 3, 4, 12, 7), 0, 0, 0);
    struct Case {
        const char *query;
        int index;
        const char *export_row, *recorded_row;
    } cases[] = {
        {"&date=20240304&res=5m", 144, "2024-03-04 12:00:00,0,0,0", "2024-03-04 12:00:00,2,2,2"},
        {"&date=20240304&res=5m", 145, "2024-03-04 12:05:00,0,0,0", "2024-03-04 12:05:00,1,1,1"},
        {"&date=20240304&res=5m", 146, "2024-03-04 12:10:00,0,0,0", "2024-03-04 12:10:00,0,0,0"},
        {"&date=20240304&res=1h&of=people", 12, "2024-03-04 12:00:00,0,0,0", "2024-03-04 12:00:00,3,3,3"},
        {"&date=20240304&res=1h&of=people", 11, "2024-03-04 11:00:00,0,0,0", "2024-03-04 11:00:00,0,0,0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<std::string> rows = lines(call(export_csv_compact_people_page, c.query));
        std::vector<std::string> held = lines(call(export_recorded_page, c.query));
        // `recorded.csv` must line up with the export row for row, header included, so that the
        // two can be read side by side.
        ASSERT_EQ(held.size(), rows.size());
        EXPECT_EQ(held[0], rows[0]);
        EXPECT_EQ(rows[1 + c.index], c.export_row);
        EXPECT_EQ(held[1 + c.index], c.recorded_row);
    }
    // Of the `of=` values, only `people` is accepted here.
    EXPECT_EQ(call(export_recorded_page, "&of=visitors&date=20240304"), "illegal argument");
}

/* The default request, every day of the ring at one row a minute in the
 * full layout with the longest counter name, fits its buffer. */
TEST_F(PeopleExportTest, DefaultExportOfAFullRingFits)
{
    // 99 quote characters are doubled to 198 inside the enclosing quotes of each row's name cell.
    ASSERT_EQ(set_counter_name(std::string(99, '"')), 0);
    // Fills every slot of the ring, one minute apart, ending at the last whole minute before now
    // (10:02:00).
    for (time_t t = fake_clock_time() / 60 * 60 - (time_t)(HVALPEOPLE_SAMPLES - 1) * 60; t <= fake_clock_time(); t += 60)
        put(t, 2147483647u, 4294967295u, 7);
    std::string body = call(export_csv_people_page, "");
    // The allocation-failure answer would mean the full export did not fit.
    ASSERT_NE(body, "out of memory");
    std::vector<std::string> rows = lines(body);
    // The count is 93 whole days of 1440 rows plus 603 rows of today, which are the minutes 00:00
    // through 10:02.
    EXPECT_EQ(rows.size(), 1u + 93 * 1440 + 603); /* 93 days and today through 10:03 */
    EXPECT_EQ(rows.back(), "2024-03-05 10:02:00,2024-03-05 10:03:00," + serial_ + ",\"" + std::string(198, '"') +
                               "\",0,0,0");
    // The second-to-last row holds the 10:02 record. The last row (10:02 to 10:03) would need a
    // 10:03 record, so it is 0. The value 4294967295 is written out as -1.
    EXPECT_EQ(rows[rows.size() - 2].substr(rows[rows.size() - 2].size() - 16), ",2147483647,-1,7");
}

TEST_F(PeopleExportTest, LiveSumPeopleIsTheCurrentEstimatePerRegion)
{
    for (int r = 0; r < 3; r++) {
        c_->rois[r].low_t = 20;
        c_->rois[r].high_t = 60;
        c_->rois[r].mid_peop = 2;
        c_->rois[r].high_peop = 5;
        c_->rois[r].max_peop = 8;
    }
    // Between `low_t` and `high_t` the estimate runs from `mid_peop` up to `high_peop`: 2 + (50 -
    // 20) * 3 / 40 truncates to 4.
    c_->heat_now[0].store(50); /* 2 + 30 * 3 / 40 */
    // Below `low_t` the estimate is scaled from 0 to `mid_peop`: 10 * 2 / 20 = 1. Region 3's heat
    // is not set here, and its expected count is 0.
    c_->heat_now[1].store(10); /* 10 * 2 / 20 */
    ASSERT_EQ(set_counter_name("Shop \"A\", B"), 0);
    // The quotes in the counter name come out escaped in JSON, and the timestamp is now in local
    // time.
    const std::string object = "{\n  \"serial\":\"" + serial_ +
                               "\",\n  \"name\":\"Shop \\\"A\\\", B\",\n  \"timestamp\":\"20240305100230\",\n"
                               "  \"region1name\":\"Kasse 1\",\n  \"region1people\":4,\n"
                               "  \"region2name\":\"Kasse 2\",\n  \"region2people\":1,\n"
                               "  \"region3name\":\"Info\",\n  \"region3people\":0\n}";
    struct Case {
        const char *query;
        std::string body;
    } cases[] = {
        {"", object},
        {"&x=1", object},
        {"&callback=f", "f(" + object + ")"},
        {"&callback=jQuery_1.cb&_=17", "jQuery_1.cb(" + object + ")"},
        {"&callback=alert(1)//", "illegal argument"},
    };
    // Arguments other than `callback` are ignored. A callback name wraps the object in a call, and
    // a name that is not a dotted script name is refused.
    for (const Case &c : cases)
        EXPECT_EQ(call(live_sum_people_page, c.query), c.body) << c.query;

    /* Callback names are script names of at most 64 characters; the body
     * never outgrows its 512 bytes. */
    std::string body = call(live_sum_people_page, "&callback=" + std::string(64, 'f'));
    // A 64-character callback still keeps the whole body under 512 bytes.
    EXPECT_LT(body.size(), 512u);
    EXPECT_EQ(body.substr(0, 65), std::string(64, 'f') + "(");
    EXPECT_EQ(call(live_sum_people_page, "&callback=" + std::string(65, 'f')), "illegal argument");

    // '%' is not in the base64 alphabet, so decoding the third region's name fails. The page
    // answers "Failed" and logs the reason.
    strcpy(c_->rois[2].name, "%%%%");
    EXPECT_EQ(call(live_sum_people_page, ""), "Failed");
    EXPECT_NE(log().find("hval_people_export: Unable to decode area name"), std::string::npos);
}

TEST_F(PeopleExportTest, PageTableNamesEveryExport)
{
    size_t count = 0;
    const vx_page *pages = export_hval_pages(&count);
    const char *names[] = {"live-sum-people.json", "export-csv", "export-csv-compact", "export-csv-highres",
                           "export-csv-compact-highres", "export-csv-minutes", "export-csv-compact-minutes",
                           "export-csv-people", "export-csv-compact-people"};
    // Exactly nine pages, in this order. The JSON page comes first and the compact people export
    // comes last.
    ASSERT_EQ(count, sizeof names / sizeof names[0]);
    for (size_t k = 0; k < count; k++)
        EXPECT_STREQ(pages[k].name, names[k]);
    EXPECT_EQ(pages[0].handler, live_sum_people_page);
    EXPECT_EQ(pages[count - 1].handler, export_csv_compact_people_page);
    // Initialising the people export logs a success line.
    EXPECT_NE(log().find("hval_people_export: export_hval_people_init success\n"), std::string::npos);
}

} // namespace

// Cells with a comma or quote are wrapped in quotes with inner quotes doubled. A leading '=', '+',
// '-' or '@' gets a `'` prefix inside quotes, while a '-' further in is left alone.
TEST(CsvCell, UserTextIsQuotedAndNeverAFormula)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"Kasse 1", "Kasse 1"},
        {"People in a,b", "\"People in a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "\"'+1\""},
        {"-2 High", "\"'-2 High\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"a-b", "a-b"},
    };
    // The output buffer is `HVX_QUOTE_LEN` bytes, and the result is checked through the pointer
    // the call returns.
    char out[HVX_QUOTE_LEN];
    for (const Case &c : cases)
        EXPECT_STREQ(hval_export_quote_name(c.in, out), c.out) << c.in;
}
