/* Day and week charts and the count lists: day totals over whole local days
 * (also on the days the clocks change), the chart documents, the JSON lists
 * and the region names of the report protocol. */
#include "export/export_support.h"
#include "storage/charts.h"

#include <gtest/gtest.h>

namespace {

class ChartsTest : public ExportStoreTest {
protected:
    /* The heat-minute record stamped t (the quarter that ends at t). */
    void put(time_t t, std::vector<uint32_t> v)
    {
        uint32_t *rec = c_->hvalmin + (size_t)hmpdata_index((uint32_t)t, 900, HVALMIN_SAMPLES) * 11;
        rec[0] = (uint32_t)t;
        for (size_t g = 0; g < 9; g++)
            rec[2 + g] = g < v.size() ? v[g] : 0;
    }
    /* Every quarter from..to (stamps) gets counter 0 = 1. */
    void fill(time_t from, time_t to)
    {
        for (time_t t = from; t <= to; t += 900)
            put(t, {1});
    }
    std::vector<uint32_t> totals(time_t t)
    {
        std::vector<uint32_t> v(9);
        charts_day_totals(c_.get(), t, v.data());
        return v;
    }
};

TEST_F(ChartsTest, DayTotalsTakeTheQuartersOfTheLocalDayOnly)
{
    /* Normal day, the day of the spring change (23 hours) and of the autumn
     * change (25 hours) in a zone with daylight-saving time. */
    struct Case {
        int month, day;
        uint32_t quarters;
    } cases[] = {{3, 5, 96}, {3, 31, 92}, {10, 27, 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "2024-" << c.month << "-" << c.day);
        const time_t d = local(2024, c.month, c.day), next = local(2024, c.month, c.day + 1);
        fill(d - 86400, next + 86400);
        /* The record stamped at the day's own midnight is the last quarter of
         * the day before; the one stamped at the next midnight is this day's. */
        put(d, {1, 0, 1000});
        put(next, {1, 0, 0, 7});
        std::vector<uint32_t> want = {c.quarters, 0, 0, 7, 0, 0, 0, 0, 0};
        EXPECT_EQ(totals(d + 3600), want);
        EXPECT_EQ(totals(next - 1), want);
    }
}

TEST_F(ChartsTest, DayChartJustAfterMidnight)
{
    /* At 00:07 each graph has the points 00:00 (the quarter that ended at
     * midnight, yesterday's last) and 00:15 (still running). */
    const time_t d = local(2024, 3, 5);
    fake_clock_set(d + 7 * 60);
    put(d, {5, 6, 7, 8, 9, 10, 11, 12, 13});
    size_t n = 0;
    std::string body(charts_day_page(c_.get(), "", &n));
    ASSERT_EQ(body.size(), n);
    std::vector<std::string> l = lines(body);
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    EXPECT_EQ(l[1], "<chart>");
    EXPECT_EQ(l[2], "  <series>");
    EXPECT_EQ(l[3], "    <value xid=\"00:00\">00:00</value>");
    EXPECT_EQ(l[2 + 97], "    <value xid=\"24:00\">24:00</value>");
    for (int g = 0; g < 9; g++) {
        std::string graph = "    <graph gid=\"type" + std::to_string(g) + "\" title=\"type" + std::to_string(g) +
                            "\">\n      <value xid=\"00:00\">" + std::to_string(5 + g) +
                            "</value>\n      <value xid=\"00:15\">0</value>\n    </graph>\n";
        EXPECT_NE(body.find(graph), std::string::npos) << g;
    }
    EXPECT_EQ(body.substr(body.size() - 21), "  </graphs>\n</chart>\n");
    EXPECT_EQ(body.find("<labels>"), std::string::npos);

    /* Labels carry the counter name (a "]]>" in it cannot end the section)
     * and today's date. */
    ASSERT_EQ(set_counter_name("A]]>B"), 0);
    body = charts_day_page(c_.get(), "&labels", &n);
    EXPECT_NE(body.find("<text><![CDATA[Day chart for A]]]]><![CDATA[>B]]></text>"), std::string::npos) << body;
    EXPECT_NE(body.find("        <![CDATA[<b>Mar 5, 2024</b>]]>\n"), std::string::npos);
    EXPECT_NE(body.find("<text><![CDATA[<b>Vistrel</b>]]></text>"), std::string::npos);
}

TEST_F(ChartsTest, WeekChartAndLast7)
{
    /* Now is Tuesday 2024-03-05 10:02:30: the week is Feb 27 .. Mar 4, the
     * eight days of last7 Feb 27 .. Mar 5. */
    fill(local(2024, 3, 2) + 900, local(2024, 3, 3));
    put(local(2024, 3, 5, 10), {0, 0, 0, 0, 0, 0, 0, 0, 4});
    size_t n = 0;
    std::string week = charts_week_page(c_.get(), "&labels", &n);
    EXPECT_NE(week.find("  <series>\n    <value xid=\"Feb 27\">Feb 27</value>\n"), std::string::npos) << week;
    EXPECT_NE(week.find("    <value xid=\"Mar 4\">Mar 4</value>\n  </series>\n"), std::string::npos);
    EXPECT_NE(week.find("<![CDATA[<b>Feb 27, 2024 - Mar 4, 2024</b>]]>"), std::string::npos);
    EXPECT_NE(week.find("Week chart for Shop"), std::string::npos);
    EXPECT_NE(week.find("<graph gid=\"type0\" title=\"type0\">\n      <value xid=\"Feb 27\">0</value>\n"
                        "      <value xid=\"Feb 28\">0</value>\n      <value xid=\"Feb 29\">0</value>\n"
                        "      <value xid=\"Mar 1\">0</value>\n      <value xid=\"Mar 2\">96</value>\n"),
              std::string::npos);

    std::string last7 = charts_last7_page(c_.get(), "", &n);
    std::string want = "{\n  \"name\": \"Shop\",\n  \"timestamp\" : \"20240305100230\",\n  \"data\" : {\n";
    const char *dates[8] = {"20240227", "20240228", "20240229", "20240301",
                            "20240302", "20240303", "20240304", "20240305"};
    for (int k = 0; k < 8; k++) {
        want += std::string(k ? ",\n" : "") + "    \"" + dates[k] + "\": {\"0\":" + (k == 4 ? "96" : "0") +
                ",\"1\":0,\"2\":0,\"3\":0,\"4\":0,\"5\":0,\"6\":0,\"7\":0,\"8\":" + (k == 7 ? "4" : "0") + "}";
    }
    want += "\n  }\n}\n";
    EXPECT_EQ(last7, want);
    EXPECT_EQ(n, want.size());
}

TEST_F(ChartsTest, Last7CallbackAndName)
{
    struct Case {
        const char *query;
        bool wrapped;
    } cases[] = {
        {"&callback=show", true},       {"&callback=jQuery1_2.cb&x=1", true}, {"&callback=alert(1)//", false},
        {"&callback=", false},          {"&callback=a%3Cb", false},            {"", false},
        {"&callback=<script>", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        size_t n = 0;
        std::string body = charts_last7_page(c_.get(), c.query, &n);
        EXPECT_EQ(body[0] == '{', !c.wrapped);
        EXPECT_EQ(body.substr(body.size() - 2) == ")\n", c.wrapped);
        EXPECT_EQ(body.find('<'), std::string::npos);
    }
    size_t n = 0;
    EXPECT_EQ(std::string(charts_last7_page(c_.get(), "&callback=show", &n)).substr(0, 7), "show({\n");

    /* Quote, slash and backslash escaped; control characters too; cut at 498. */
    ASSERT_EQ(set_counter_name("a\"b/c\\d\te"), 0);
    std::string body = charts_last7_page(c_.get(), "", &n);
    EXPECT_NE(body.find("\"name\": \"a\\\"b\\/c\\\\d\\u0009e\","), std::string::npos) << body;
    ASSERT_EQ(set_counter_name(std::string(600, '/')), 0);
    body = charts_last7_page(c_.get(), "", &n);
    std::string cut;
    for (int k = 0; k < 249; k++)
        cut += "\\/"; /* 498 characters, never half an escape */
    EXPECT_NE(body.find("\"name\": \"" + cut + "\","), std::string::npos) << body.substr(0, 600);
}

TEST_F(ChartsTest, ListOfDaysWithData)
{
    size_t n = 0;
    EXPECT_EQ(std::string(charts_list_cnt_page(c_.get(), "", &n)),
              "{\n\"timestamp\" : \"20240305100230\",\n\"days\" : []\n}\n");
    /* A day counts with any record of its own; the record stamped at a
     * midnight belongs to the day before. 93 days back is the oldest. */
    put(local(2024, 3, 5, 9, 45), {});
    put(local(2024, 3, 1), {});
    put(local(2023, 12, 3, 12), {});
    put(local(2023, 12, 2, 12), {});
    EXPECT_EQ(std::string(charts_list_cnt_page(c_.get(), "", &n)),
              "{\n\"timestamp\" : \"20240305100230\",\n\"days\" : [\"20231203\", \"20240229\", \"20240305\"]\n}\n");
}

TEST(ChartsRegionNames, KeptWhenNamedAndDrawn)
{
    struct Case {
        const char *b64, *cells, *want;
    } cases[] = {
        {"S2Fzc2UgMQ==", "1-4", "Kasse 1"},     /* "Kasse 1" */
        {"RW1wdHkgUmVnaW9uIDI=", "5", ""},      /* "Empty Region 2" */
        {"S2Fzc2UgMQ==", "", ""},               /* no cells */
        {"not base64!", "1", ""},
        {"", "1", ""},                          /* empty name, decodes to "" */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.b64);
        roi_region rois[ROI_COUNT] = {};
        snprintf(rois[1].name, sizeof rois[1].name, "%s", c.b64);
        snprintf(rois[1].cells, sizeof rois[1].cells, "%s", c.cells);
        char names[ROI_COUNT][ROI_NAME_LEN];
        int kept = charts_region_names(rois, names);
        EXPECT_STREQ(names[1], c.want);
        EXPECT_STREQ(names[0], "");
        EXPECT_EQ(kept, *c.want || (*c.b64 == 0 && *c.cells) ? 1 : 0);
    }
}

} // namespace
