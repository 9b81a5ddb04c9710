/* Tests of the document reader: a camera's document read whole, and every
 * kind of bad document refused with a reason, nothing half-read. */
#include "statsvault/sv_client.h"
#include "statsvault/sv_doc.h"

#include <gtest/gtest.h>

namespace
{

// T0 is rounded down to a whole minute: 1700000000 % 60 is 20, so T0 is 1699999980. T0 and T0 + 60
// therefore fall in different minutes, and T0 + 30 falls in the same minute as T0.
const uint32_t T0 = 1700000000 - 1700000000 % 60;
// Each parse is given NOW, an hour after T0, as its current time. The samples then lie in the
// past, and the future limit is measured from a fixed point.
const int64_t NOW = T0 + 3600;

// Only folder and password are set here. The name, MAC, offset, schedule and three areas checked
// by the first test come from svc_camera or the document writer.
svc_camera camera(void)
{
    svc_camera cam;
    cam.folder = "shop";
    cam.password = "pw";
    return cam;
}

std::string good_document(void)
{
    // There are three areas: the first has two samples a minute apart, the second has one sample
    // of zero people, and the third has none. That gives 3 samples spanning T0 to T0 + 60.
    return svc_report_document(camera(), {{{T0, 1}, {T0 + 60, 2}}, {{T0, 0}}, {}});
}

// Only the first match is replaced. A missing pattern is reported as a failure, so a case whose
// text no longer matches the writer's output fails here instead of quietly testing the good
// document.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST(SvDoc, ReadsACamerasDocument)
{
    sv_doc doc;
    std::string why;
    // The reader's reason is printed only when the parse fails.
    ASSERT_EQ(sv_doc_parse(good_document(), SV_DOC_REPORT, NOW, &doc, &why), 0) << why;
    EXPECT_EQ(doc.folder, "shop");
    EXPECT_EQ(doc.password, "pw");
    EXPECT_EQ(doc.name, "Checkout 1");
    EXPECT_EQ(doc.mac, "ACCC8E000001");
    EXPECT_EQ(doc.utc_offset, 3600);
    EXPECT_EQ(doc.product, "Vozod2");
    ASSERT_TRUE(doc.has_schedule);
    // Day 0 is off while the other six days carry times, matching the seven-entry day_enabled
    // array of the good document.
    EXPECT_EQ(doc.day_enabled[0], 0);
    EXPECT_EQ(doc.day_open[1], "08:00");
    EXPECT_EQ(doc.day_close[6], "18:00");
    ASSERT_EQ(doc.areas.size(), 3u);
    EXPECT_EQ(doc.areas[1].name, "Queue 2");
    EXPECT_EQ(doc.areas[0].upper, 8);
    EXPECT_EQ(doc.areas[0].lower, 3);
    ASSERT_EQ(doc.areas[0].samples.size(), 2u);
    EXPECT_EQ(doc.areas[0].samples[1].time, T0 + 60);
    EXPECT_EQ(doc.areas[0].samples[1].people, 2u);
    EXPECT_TRUE(doc.areas[2].samples.empty());
    // The count covers all areas, 2 + 1 + 0 = 3, and the time range runs from the first sample to
    // the last.
    EXPECT_EQ(doc.sample_count, 3u);
    EXPECT_EQ(doc.time_start, T0);
    EXPECT_EQ(doc.time_end, T0 + 60);
}

TEST(SvDoc, ReadsTheLastSavedQueryAndAPushDocument)
{
    sv_doc doc;
    std::string why;
    ASSERT_EQ(sv_doc_parse(svc_header_document(camera()), SV_DOC_HEADER, NOW, &doc, &why), 0) << why;
    EXPECT_EQ(doc.mac, "ACCC8E000001");
    EXPECT_EQ(doc.areas.size(), 3u);
    /* A push document has no folder members: the login names the folder. */
    std::string push = svc_report_document(camera(), {{{T0, 4}}, {}, {}}, false);
    ASSERT_EQ(sv_doc_parse(push, SV_DOC_REPORT, NOW, &doc, &why), 0) << why;
    EXPECT_EQ(doc.folder, "");
    // Only the first area received a sample, a single reading of 4 people.
    EXPECT_EQ(doc.areas[0].samples[0].people, 4u);
}

TEST(SvDoc, OddNamesAreKeptAsValidUtf8)
{
    svc_camera cam = camera();
    // Quotes, a backslash and markup must survive the writer's escaping and the reader's
    // unescaping unchanged.
    cam.name = "Kasse \"3\" \\ <b>";
    cam.areas = {"caf\xe9", "Empty\n", "\xe2\x82\xac"};
    sv_doc doc;
    std::string why;
    ASSERT_EQ(sv_doc_parse(svc_report_document(cam, {{}, {}, {}}), SV_DOC_REPORT, NOW, &doc, &why), 0) << why;
    EXPECT_EQ(doc.name, "Kasse \"3\" \\ <b>");
    // A lone 0xE9 byte is not valid UTF-8, so it comes back as the replacement character U+FFFD.
    // The newline and the valid three-byte sequence are kept as they are.
    EXPECT_EQ(doc.areas[0].name, "caf\xef\xbf\xbd");
    EXPECT_EQ(doc.areas[1].name, "Empty\n");
    EXPECT_EQ(doc.areas[2].name, "\xe2\x82\xac");
}

TEST(SvDoc, RefusesBadDocumentsWithAReason)
{
    const std::string good = good_document();
    // 300 characters exceed the reader's length limit for a name.
    const std::string big_name(300, 'x');
    // Each case makes a single edit to the good document. A refusal can only come from that edit,
    // and reason must appear somewhere in the reader's message. For example, in "minute twice", T0
    // + 30 shares T0's minute, and in "data short" the third area's empty array is removed.
    struct {
        const char *what;
        std::string text;
        const char *reason;
    } cases[] = {
        {"not JSON", "{\"protocol\":1,", "not JSON"},
        {"cut short", good.substr(0, good.size() / 2), "not JSON"},
        {"not an object", "[1,2]", "not a JSON object"},
        {"wrong protocol", replaced(good, "\"protocol\":1", "\"protocol\":2"), "protocol"},
        {"no device", replaced(good, "\"device_mac\":\"ACCC8E000001\",", ""), "device_mac"},
        {"empty device", replaced(good, "\"ACCC8E000001\"", "\"\""), "device_mac"},
        {"device a number", replaced(good, "\"ACCC8E000001\"", "12"), "device_mac"},
        {"name too long", replaced(good, "\"Checkout 1\"", "\"" + big_name + "\""), "too long"},
        {"huge offset", replaced(good, "\"utc_offset\":3600", "\"utc_offset\":1e300"), "utc_offset"},
        {"area twice", replaced(good, "\"Queue 2\"", "\"Queue 1\""), "twice"},
        {"area not text", replaced(good, "\"Queue 2\"", "2"), "queue_areas"},
        {"limits short", replaced(good, "\"queue_upper_limit\":[8,8,8]", "\"queue_upper_limit\":[8]"), "queue_upper"},
        {"schedule short", replaced(good, "\"day_enabled\":[0,1,1,1,1,1,1]", "\"day_enabled\":[0]"), "schedule"},
        {"data short", replaced(good, ",[]]}", "]}"), "one array per area"},
        {"no data", replaced(good, ",\"data\":", ",\"other\":"), "missing \"data\""},
        {"count too big", replaced(good, "[" + std::to_string(T0) + ",1]", "[" + std::to_string(T0) + ",65536]"),
         "people count"},
        {"count negative", replaced(good, "[" + std::to_string(T0) + ",1]", "[" + std::to_string(T0) + ",-1]"),
         "people count"},
        {"count fraction", replaced(good, "[" + std::to_string(T0) + ",1]", "[" + std::to_string(T0) + ",1.5]"),
         "people count"},
        {"time huge", replaced(good, "[" + std::to_string(T0) + ",1]", "[1e30,1]"), "people count"},
        {"sample not a pair", replaced(good, "[" + std::to_string(T0) + ",1]", "[" + std::to_string(T0) + "]"),
         "people count"},
        {"outside the range",
         replaced(good, "\"utc_time_end\":" + std::to_string(T0 + 60), "\"utc_time_end\":" + std::to_string(T0)),
         "outside"},
        {"start after end",
         replaced(good, "\"utc_time_start\":" + std::to_string(T0), "\"utc_time_start\":" + std::to_string(T0 + 120)),
         "after"},
        {"minute twice",
         replaced(good, "[" + std::to_string(T0 + 60) + ",2]", "[" + std::to_string(T0 + 30) + ",2]"), "one minute"},
        {"unknown structure", replaced(good, "\"people_in_queue\"", "\"visitors\""), "data_struct"},
    };
    for (const auto &c : cases) {
        sv_doc doc;
        std::string why;
        // A return of 1 means the document was refused.
        EXPECT_EQ(sv_doc_parse(c.text, SV_DOC_REPORT, NOW, &doc, &why), 1) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        // Even cases refused late, after areas have been read, must leave doc without areas or
        // MAC, so a caller never sees a half-filled document.
        EXPECT_TRUE(doc.areas.empty() && doc.mac.empty()) << c.what;
    }
}

TEST(SvDoc, RefusesSamplesFarInTheFuture)
{
    // The first sample lies one minute beyond the SV_DOC_MAX_AHEAD allowance past NOW.
    uint32_t later = (uint32_t)NOW + SV_DOC_MAX_AHEAD + 60;
    std::string text = svc_report_document(camera(), {{{later, 1}}, {}, {}});
    sv_doc doc;
    std::string why;
    EXPECT_EQ(sv_doc_parse(text, SV_DOC_REPORT, NOW, &doc, &why), 1);
    EXPECT_NE(why.find("future"), std::string::npos) << why;
    // A clock 600 seconds ahead is expected to stay within the allowance and be accepted.
    text = svc_report_document(camera(), {{{(uint32_t)NOW + 600, 1}}, {}, {}});
    EXPECT_EQ(sv_doc_parse(text, SV_DOC_REPORT, NOW, &doc, &why), 0) << "a camera clock a little ahead is fine";
}

TEST(SvDoc, ReadsWebReportRecords)
{
    std::vector<std::string> fields;
    // Fields are split on "##". In the second record, "####" yields an empty fifth field rather
    // than being merged, giving 9 fields.
    ASSERT_EQ(sv_record_parse("a##b##3##c##d", &fields), 0);
    EXPECT_EQ(fields, (std::vector<std::string>{"a", "b", "3", "c", "d"}));
    ASSERT_EQ(sv_record_parse("site##shop##3##pw####series##1##5##2", &fields), 0);
    EXPECT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields[4], "");
    // With a 4 instead of 3 in the third field, with only four fields, or with an empty record,
    // parsing returns 1.
    EXPECT_EQ(sv_record_parse("a##b##4##c##d", &fields), 1);
    EXPECT_EQ(sv_record_parse("a##b##3##c", &fields), 1);
    EXPECT_EQ(sv_record_parse("", &fields), 1);
}

} // namespace
