/* Tests of the report document (chunks of the people ring, valid JSON
 * whatever the names hold, documents that always fit), the request string
 * and the web report record. */
#include "reporting/http_fixture.h"
#include "reporting/report.h"
#include "reporting/report_support.h"
#include "reporting/wr_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class ReportTest : public ReportStoreTest {
protected:
    /* One serialize call; the document text in text_. */
    int serialize(time_t *from, time_t to, int with_folder = 0)
    {
        // len starts at 0, so a call that writes nothing leaves text_ empty, as checked after
        // REPORTER_NOTHING_HERE.
        uint32_t len = 0;
        int rc = report_serialize(buf_, sizeof buf_, &len, store_.get(), from, to, with_folder);
        text_.assign(buf_, len);
        return rc;
    }
    char buf_[REPORTER_BUFFER_SIZE];
    std::string text_;
};

TEST_F(ReportTest, HundredMinutesADocumentThenTheRest)
{
    // 150 minutes are written from six hours back. A document holds at most 100 one-minute
    // samples.
    const time_t start = k_now - 6 * 3600;
    put_minutes(start, 150);
    time_t from = start;
    ASSERT_EQ(serialize(&from, k_now), 0);
    // from moves by a whole 100-minute window (100 × 60 = 6000 s), although the last sample sits
    // at start + 5940.
    EXPECT_EQ(from, start + 6000);
    json_doc doc = parse_json(text_);
    ASSERT_TRUE(doc) << text_;
    /* Members in their order, no folder members. */
    const char *members[] = {"protocol",    "reporter_name",     "device_mac",        "timezone",
                             "utc_offset",  "product",           "day_enabled",       "day_open",
                             "day_close",   "queue_areas",       "queue_upper_limit", "queue_lower_limit",
                             "data_struct", "utc_time_start",    "utc_time_end",      "data"};
    // Walking child and next checks the member order, which lookups by name would not reveal.
    const cJSON *item = doc->child;
    for (const char *m : members) {
        ASSERT_TRUE(item) << m;
        EXPECT_STREQ(item->string, m);
        item = item->next;
    }
    EXPECT_FALSE(item);
    /* Compact: no line breaks, no blanks after the separators. */
    EXPECT_EQ(text_.rfind("{\"protocol\":1,\"reporter_name\":\"Shop\",", 0), 0u) << text_.substr(0, 60);
    EXPECT_EQ(text_.find('\n'), std::string::npos);
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "product")->valuestring, "Vozod2");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(doc.get(), "day_open")), 7);
    // Limits come from SetUp: high_peop is 6 + r, so region 2 gives 8; mid_peop is 2 + r, so
    // region 0 gives 2.
    EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "queue_upper_limit"), 2)->valueint, 8);
    EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "queue_lower_limit"), 0)->valueint, 2);
    EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "utc_time_start")->valuedouble, (double)start);
    // utc_time_end is the stamp of the last sample, start + 99 × 60, not the new from.
    EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "utc_time_end")->valuedouble, (double)(start + 99 * 60));
    for (int a = 0; a < 3; a++) {
        auto samples = doc_samples(doc.get(), a);
        ASSERT_EQ(samples.size(), 100u);
        for (size_t k = 0; k < samples.size(); k++) {
            EXPECT_EQ(samples[k].first, (uint32_t)(start + 60 * (time_t)k));
            // expected_people adds the region index, so each array carries its own region's
            // column.
            EXPECT_EQ(samples[k].second, expected_people(samples[k].first, a));
        }
    }
    ASSERT_EQ(serialize(&from, k_now), 0);
    // The second window holds the remaining 50 minutes, yet from still moves a full 6000 s, to
    // start + 12000.
    EXPECT_EQ(from, start + 12000);
    EXPECT_EQ(doc_samples(parse_json(text_).get(), 0).size(), 50u);
    /* Then only empty stretches: skipped, moving on. */
    ASSERT_EQ(serialize(&from, k_now), REPORTER_NOTHING_HERE);
    // The third window start + 12000 to start + 18000 has no records. It is skipped with
    // REPORTER_NOTHING_HERE, from moves on by 6000 s, and no text is written.
    EXPECT_EQ(from, start + 18000);
    EXPECT_EQ(text_, "");
    /* Nothing left before `to`, or nothing settled yet: not a failure. */
    time_t end = k_now - 3600;
    from = end;
    // When from equals to there is nothing to cover, and the code is REPORTER_NOTHING_YET rather
    // than a failure.
    EXPECT_EQ(serialize(&from, end), REPORTER_NOTHING_YET);
    from = k_now - 10;
    // from lies 10 s before the clock, and to is a minute past it: that minute is not settled yet.
    EXPECT_EQ(serialize(&from, k_now + 60), REPORTER_NOTHING_YET);
}

TEST_F(ReportTest, MinuteBeingWrittenIsLeftForTheNextDocument)
{
    /* Now is 10:00:10; the record of 10:00 may still be on its way. */
    fake_clock_set(k_now + 10);
    // Eleven minutes are written, k_now - 600 through k_now. The last is the minute the clock is
    // still in.
    put_minutes(k_now - 600, 11);
    time_t from = k_now - 600;
    // to covers the k_now stamp, but only the ten settled minutes are sent and from stops at
    // k_now.
    ASSERT_EQ(serialize(&from, k_now + 1), 0);
    EXPECT_EQ(doc_samples(parse_json(text_).get(), 0).size(), 10u);
    EXPECT_EQ(from, k_now);
    fake_clock_set(k_now + 61);
    // Once the clock is past the next minute boundary, the held-back minute is sent alone.
    ASSERT_EQ(serialize(&from, k_now + 61), 0);
    auto samples = doc_samples(parse_json(text_).get(), 0);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].first, (uint32_t)k_now);
}

TEST_F(ReportTest, OnlyActiveRegionsAndTheirOwnColumns)
{
    // With region 1 named "Empty Region", only regions 0 and 2 appear in queue_areas and data, in
    // that order.
    set_region(1, "Empty Region");
    put_minutes(k_now - 600, 3);
    time_t from = k_now - 600;
    ASSERT_EQ(serialize(&from, k_now), 0);
    json_doc doc = parse_json(text_);
    ASSERT_TRUE(doc);
    const cJSON *areas = cJSON_GetObjectItem(doc.get(), "queue_areas");
    ASSERT_EQ(cJSON_GetArraySize(areas), 2);
    EXPECT_STREQ(cJSON_GetArrayItem(areas, 1)->valuestring, "Info");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(doc.get(), "data")), 2);
    auto info = doc_samples(doc.get(), 1);
    ASSERT_FALSE(info.empty());
    // Array 1 of data carries region 2's counts (offset + 2), so columns follow the region, not
    // the output position.
    EXPECT_EQ(info[0].second, expected_people(info[0].first, 2));

    /* A region without cells is not active either; none at all still
     * gives a valid document. */
    for (int r = 0; r < 3; r++)
        set_region(r, "Lane", "");
    from = k_now - 600;
    ASSERT_EQ(serialize(&from, k_now), 0);
    doc = parse_json(text_);
    ASSERT_TRUE(doc) << text_;
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(doc.get(), "queue_areas")), 0);
    // With no active region the document is still valid JSON with empty queue_areas, and a log
    // line notes it.
    EXPECT_NE(log().find("No active areas found!"), std::string::npos);
}

TEST_F(ReportTest, AnyNamesGiveValidJson)
{
    // Each name goes into a region name, Counter.Name and WebReportUpload.User. Valid text,
    // quotes, backslashes and control characters come back unchanged after parsing, so they were
    // escaped. Each invalid byte in these cases becomes '?'.
    struct {
        std::string name, expected;
    } cases[] = {
        {"Kass\xc3\xa9 \xe2\x98\x95", "Kass\xc3\xa9 \xe2\x98\x95"},
        {"say \"hi\"", "say \"hi\""},
        {"back\\slash\\", "back\\slash\\"},
        {"tab\there\nnew\x01", "tab\there\nnew\x01"},
        {"bad \xff\xfe utf8 \xc3", "bad ?? utf8 ?"},
        {"\xed\xa0\x80 surrogate", "??? surrogate"},
        {"]}],\"data\":[", "]}],\"data\":["},
    };
    put_minutes(k_now - 300, 2);
    for (const auto &c : cases) {
        set_region(0, c.name);
        set("Counter.Name", c.name.c_str());
        set("WebReportUpload.User", c.name.c_str());
        time_t from = k_now - 300;
        // with_folder 1 adds the folder members, among them folder_identifier read at 379.
        ASSERT_EQ(serialize(&from, k_now, 1), 0);
        json_doc doc = parse_json(text_);
        ASSERT_TRUE(doc) << text_;
        EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "queue_areas"), 0)->valuestring, c.expected);
        EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "folder_identifier")->valuestring, c.expected);
        // The last case looks like JSON structure, yet data keeps its three region arrays: no
        // member was injected.
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(doc.get(), "data")), 3);
    }
}

TEST_F(ReportTest, DocumentTooBigForOneChunkIsSplitNeverCut)
{
    set("Counter.Name", std::string(1800, 'x').c_str());
    const time_t start = k_now - 3 * 3600;
    put_minutes(start, 100);
    time_t from = start;
    ASSERT_EQ(serialize(&from, k_now), 0);
    ASSERT_LE(text_.size(), (size_t)REPORT_MAX_DOCUMENT);
    json_doc doc = parse_json(text_);
    ASSERT_TRUE(doc);
    auto first = doc_samples(doc.get(), 0);
    ASSERT_EQ(first.size(), 50u);
    // Only 50 samples fit, and from advances by exactly their 50 minutes, not a whole window.
    EXPECT_EQ(from, start + 50 * 60);
    ASSERT_EQ(serialize(&from, k_now), 0);
    auto second = doc_samples(parse_json(text_).get(), 0);
    ASSERT_EQ(second.size(), 50u);
    // The second document starts one minute after the first one's last sample, so no minute is
    // lost or repeated.
    EXPECT_EQ(second[0].first, first.back().first + 60);

    /* A header that can never fit stops the pass instead of sending a cut
     * document. */
    set("Counter.Name", std::string(8000, 'x').c_str());
    from = start;
    // rc 1 ends the pass rather than returning a cut document.
    EXPECT_EQ(serialize(&from, k_now), 1);
}

TEST(ReportAppend, FitsOrLeavesTheTextAlone)
{
    // report_append returns 0 and advances used when the text fits. It returns 2 and leaves buf
    // and used alone when the text and its terminator would not fit.
    char buf[16] = "";
    uint32_t used = 0;
    EXPECT_EQ(report_append(buf, sizeof buf, &used, "&a=%s", "1234"), 0);
    EXPECT_EQ(used, 7u);
    /* 7 + 9 characters leave no room for the terminator. */
    EXPECT_EQ(report_append(buf, sizeof buf, &used, "&b=%s", "123456"), 2);
    EXPECT_EQ(used, 7u);
    EXPECT_STREQ(buf, "&a=1234");
    // After the refused call the room is still usable: 7 + 7 characters plus the terminator is 15
    // of 16 bytes.
    EXPECT_EQ(report_append(buf, sizeof buf, &used, "&b=%s", "1234"), 0);
    EXPECT_STREQ(buf, "&a=1234&b=1234");
}

class ReportPostTest : public ReportStoreTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ReportStoreTest::SetUp());
        ASSERT_NE(server_.port(), 0);
        r_ = vx_reporter_new("Post", 60);
    }
    void TearDown() override
    {
        vx_reporter_free(r_);
        ReportStoreTest::TearDown();
    }
    // post sets the credentials and places a fixed document in r_->current, then posts to the
    // path. The reply must contain expect, so "ok, stored" passes with the default.
    int post(const char *url, const char *user, const char *pass, int encipher, const char *expect = "ok")
    {
        vx_reporter_set_credentials(r_, url, user, pass);
        strcpy(r_->current, "{\"a\":1}");
        // 7 is the length of the document placed in r_->current.
        return report_post_expect(r_, "/api/?method=queue.add", encipher, 7, expect);
    }
    http_fixture server_;
    vx_reporter *r_ = nullptr;
};

TEST_F(ReportPostTest, PostsToUrlAndPathEnciphered)
{
    server_.set_handler([](const http_request &req) {
        // Requests without an Authorization header get 401, so the login decides the result.
        if (req.authorization.empty())
            return http_reply{401, "login"};
        return http_reply{200, "ok, stored"};
    });
    ASSERT_EQ(post(server_.base().c_str(), "cam", "pw", 1), 0);
    auto reqs = server_.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().target, "/api/?method=queue.add");
    // encipher 1 sends the document enciphered and base64 encoded. decode_body reverses both
    // steps.
    EXPECT_EQ(decode_body(reqs.back().body, true), "{\"a\":1}");
    EXPECT_EQ(reqs.back().authorization, "Basic Y2FtOnB3");
    /* Without the password no login is sent, and this server refuses. */
    EXPECT_EQ(post(server_.base().c_str(), "cam", nullptr, 0), 1);
    EXPECT_NE(log().find("server replied 'curl: (22)"), std::string::npos);
}

TEST_F(ReportPostTest, ProxyCarriesTheRequest)
{
    set("WebReportUpload.ProxyEnabled", "1");
    set("WebReportUpload.Proxy", "127.0.0.1");
    set("WebReportUpload.ProxyPort", std::to_string(server_.port()).c_str());
    std::atomic<int> quit{0};
    vx_reporter_init(&quit);
    // A ".invalid" host is never resolved. The proxy receives the request, with the absolute URL
    // as its target.
    EXPECT_EQ(post("http://stats.invalid", nullptr, nullptr, 0), 0);
    vx_reporter_shutdown();
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "http://stats.invalid/api/?method=queue.add");
}

TEST(WebReportRecord, FieldsJoinedEncipheredAndEncoded)
{
    // Records join fields with "##" and put the literal 3 after the user. The result is enciphered
    // and base64 encoded, so its length is a multiple of 4.
    auto plain = [](const char *encoded, size_t len) { return decode_body(std::string(encoded, len), true); };
    char *out = nullptr;
    size_t len = 0;
    // With no name and no values, the record ends after the fourth field.
    ASSERT_EQ(create_wr_post(&out, &len, "a", "b", "c", "d", nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(plain(out, len), "a##b##3##c##d");
    EXPECT_EQ(len % 4, 0u);
    free(out);

    const int16_t one_value[] = {-3};
    const uint16_t one_key[] = {65535};
    ASSERT_EQ(create_wr_post(&out, &len, "site", "user", "pw", "cam", "s", one_value, 1, one_key), 0);
    // After the name come the count, then key and value pairs. 65535 and -3 show that keys print
    // as unsigned and values as signed.
    EXPECT_EQ(plain(out, len), "site##user##3##pw##cam##s##1##65535##-3");
    free(out);

    const int16_t values[] = {1, -2, 300};
    const uint16_t keys[] = {7, 8, 9};
    ASSERT_EQ(create_wr_post(&out, &len, "a", "b", "c", "d", "people", values, 3, keys), 0);
    EXPECT_EQ(plain(out, len), "a##b##3##c##d##people##3##7##1##8##-2##9##300");
    EXPECT_EQ(len % 4, 0u);
    // The output is NUL-terminated at len.
    EXPECT_EQ(strlen(out), len);
    free(out);

    std::string huge(WR_RECORD_MAX, 'x');
    // out is preset to a non-null value, which shows that a failing call writes null into it.
    out = (char *)1;
    // A field of WR_RECORD_MAX characters plus the rest of the record does not fit, so the call
    // returns 2 with len 0.
    EXPECT_EQ(create_wr_post(&out, &len, huge.c_str(), "b", "c", "d", nullptr, nullptr, 0, nullptr), 2);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
}

} // namespace
