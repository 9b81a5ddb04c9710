/* Tests of the "Push" and "Webreport" reporters against the loopback test
 * server, on a fake clock: catch-up from 93 days back in 100-minute
 * documents, progress across a restart, resending until acknowledged, a
 * server that is down for a while, "reset-push", and the version gate. */
#include "reporting/http_fixture.h"
#include "reporting/push.h"
#include "reporting/report_support.h"
#include "reporting/reporter.h"
#include "reporting/webreport.h"

#include <gtest/gtest.h>

#include <climits>

#include <chrono>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;

class ReportersTest : public ReportStoreTest {
protected:
    void SetUp() override
    {
        // ASSERT_NO_FATAL_FAILURE stops this SetUp too when the base SetUp fails, so no test runs
        // on a half-built store.
        ASSERT_NO_FATAL_FAILURE(ReportStoreTest::SetUp());
        // A port of 0 means the loopback server never bound, and every test below would fail on
        // unrelated waits.
        ASSERT_NE(server_.port(), 0);
        // The Push reporter keeps its progress in this file under the test root; progress() reads
        // it back.
        progress_ = root_ + "/usr/local/packages/viru/localdata/pushtime_Push";
    }
    void TearDown() override
    {
        stop();
        ReportStoreTest::TearDown();
    }
    void start_push(int interval = 60)
    {
        set("Httppost.Enabled", "1");
        set("Httppost.Url", (server_.base() + "/push").c_str());
        set("Httppost.Samptime", std::to_string(interval).c_str());
        // stop() leaves the flag at 1, so it must be cleared before a second start or the
        // restarted reporter would see the quit request at once.
        doquit_ = 0;
        vx_reporter_init(&doquit_);
        ASSERT_EQ(push_init(store_.get()), 0);
    }
    void stop()
    {
        // The quit flag is raised before shutdown; TearDown calls this even after a test already
        // stopped, so it must bear running twice.
        doquit_ = 1;
        vx_reporter_shutdown();
    }
    /* Waits (real time) until `done` holds, at most 20 seconds. */
    template <class F> bool eventually(F done)
    {
        // 2000 rounds of 10 ms give the 20 seconds; one last check follows so a result reached
        // during the final sleep still counts.
        for (int k = 0; k < 2000; k++) {
            if (done())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }
    /* The progress file's time; 0 when missing or short. */
    uint32_t progress() const
    {
        std::string b = test_read_file(progress_);
        // Any other length, including an empty read for a missing file, counts as no progress.
        if (b.size() != 4)
            return 0;
        // Four bytes, little-endian: bytes 10 27 00 00 (hex) read as 0x2710 = 10000.
        return (uint32_t)(unsigned char)b[0] | (uint32_t)(unsigned char)b[1] << 8 |
               (uint32_t)(unsigned char)b[2] << 16 | (uint32_t)(unsigned char)b[3] << 24;
    }
    /* Waits for the reporter to stand still: the same request count twice. */
    void settle()
    {
        size_t before;
        do {
            // A reporter that pauses longer than 150 ms between requests would look settled here,
            // so waits below use wake and settle after each clock move.
            before = server_.request_count();
            std::this_thread::sleep_for(150ms);
        } while (server_.request_count() != before);
    }
    /* Moves the clock, writing the minutes that pass as the loop would. */
    void live_until(time_t t)
    {
        for (time_t now = fake_clock_time(); now < t;) {
            // Steps of at most 60 s, the last one clipped: from 1000 to 1150 the loop writes 1060,
            // 1120 and 1150; the starting minute itself is not written again.
            now = now + 60 < t ? now + 60 : t;
            put_minute(now);
            fake_clock_set(now);
        }
        // Waking the reporter makes it look at the moved clock now instead of at its own next
        // real-time wait.
        vx_reporter_wake();
        settle();
    }
    /* Moves the clock without new data. */
    void move(time_t t)
    {
        fake_clock_set(t);
        vx_reporter_wake();
        settle();
    }
    /* Samples of region 0 in every acknowledged push document. */
    std::vector<uint32_t> delivered(const std::vector<http_request> &reqs, const std::vector<bool> &acked)
    {
        std::vector<uint32_t> out;
        for (size_t k = 0; k < reqs.size(); k++) {
            if (!acked[k])
                continue;
            // false: Push bodies are read as they are sent; the Webreport tests pass true for
            // their enciphered bodies.
            json_doc doc = parse_json(decode_body(reqs[k].body, false));
            EXPECT_TRUE(doc) << k;
            if (doc)
                for (auto &s : doc_samples(doc.get(), 0))
                    out.push_back(s.first);
        }
        return out;
    }
    http_fixture server_;
    std::atomic<int> doquit_{0};
    std::string progress_;
};

TEST_F(ReportersTest, PushCatchesUpFrom93DaysAndContinuesAfterARestart)
{
    // k_now is the fake clock's start; the catch-up reaches back exactly 93 days from it.
    const time_t oldest = k_now - 93 * 86400;
    put_minutes(oldest + 600, 30);      /* 93 days back */
    // 300 minutes from seven hours back end two hours before k_now, hence the wait for k_now -
    // 2*3600 below.
    put_minutes(k_now - 7 * 3600, 300); /* the last seven hours, but two */
    start_push();
    ASSERT_TRUE(eventually([&] { return progress() >= k_now - 2 * 3600; }));
    settle();
    auto reqs = server_.requests();
    // One document for the 30 old minutes, then 300 minutes split as 100+100+100.
    ASSERT_EQ(reqs.size(), 4u); /* 30 minutes, then 300 in 100-minute documents */
    for (auto &r : reqs)
        EXPECT_EQ(r.target, "/push/");
    json_doc first = parse_json(decode_body(reqs[0].body, false));
    ASSERT_TRUE(first);
    // The first document starts at the first stored minute, not at the 93-day limit.
    EXPECT_EQ(cJSON_GetObjectItem(first.get(), "utc_time_start")->valuedouble, (double)(oldest + 600));
    EXPECT_FALSE(cJSON_GetObjectItem(first.get(), "folder_identifier"));
    auto got = delivered(reqs, std::vector<bool>(reqs.size(), true));
    ASSERT_EQ(got.size(), 330u);
    // Indices 30 onward are the second block; from 31 each sample must be one minute after the
    // previous one.
    for (size_t k = 31; k < got.size(); k++)
        EXPECT_EQ(got[k], got[k - 1] + 60);

    /* A restart with new data continues after what was delivered. */
    stop();
    // The clock moves an hour on so the 150 minutes written next, ending half an hour after k_now,
    // all lie in the past.
    fake_clock_set(k_now + 3600);
    put_minutes(k_now - 2 * 3600, 150);
    start_push();
    // The new 150 minutes come as two more documents, 100 and 50.
    ASSERT_TRUE(eventually([&] { return server_.request_count() >= 6; }));
    settle();
    reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 6u);
    std::vector<bool> only_new(6, false);
    // Only requests 4 and 5 belong to the second run; the first four were counted above.
    only_new[4] = only_new[5] = true;
    auto more = delivered(reqs, only_new);
    ASSERT_EQ(more.size(), 150u);
    // The old data ended at k_now - 2h - 60, so the new run must begin at k_now - 2h with nothing
    // skipped or repeated.
    EXPECT_EQ(more.front(), got.back() + 60);
}

TEST_F(ReportersTest, PushResendsTheSameDocumentUntilTheReplyIsOk)
{
    put_minutes(k_now - 3600, 30);
    // refusals-- yields 2, 1, 0: the first two requests are refused, the third acknowledged. Both
    // replies have status 200, so only the body tells them apart.
    int refusals = 2;
    std::vector<bool> acked;
    std::mutex lock;
    server_.set_handler([&](const http_request &) {
        std::lock_guard<std::mutex> g(lock);
        acked.push_back(refusals-- <= 0);
        return acked.back() ? http_reply{200, "ok thanks"} : http_reply{200, "busy"};
    });
    start_push();
    ASSERT_TRUE(eventually([&] { return server_.request_count() >= 1; }));
    settle();
    // A refused document must leave the progress file untouched.
    EXPECT_EQ(progress(), 0u); /* refused: no progress */
    /* The retries come within the jitter, then after the base delay. */
    for (int k = 0; k < 4 && progress() == 0; k++)
        move(fake_clock_time() + 60);
    ASSERT_NE(progress(), 0u);
    /* Acknowledged: never sent again. */
    move(fake_clock_time() + 600);
    auto reqs = server_.requests();
    // Two refusals plus one acknowledgement, and nothing after the extra 600 s.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].body, reqs[0].body);
    EXPECT_EQ(reqs[2].body, reqs[0].body);
}

TEST_F(ReportersTest, ServerDownForAWhileGetsEveryMinuteOnceItIsBack)
{
    put_minutes(k_now - 3 * 3600, 181);
    // Atomic because the handler reads it on the server's side while the test body writes it.
    std::atomic<bool> down{true};
    std::vector<bool> acked;
    std::mutex lock;
    server_.set_handler([&](const http_request &) {
        std::lock_guard<std::mutex> g(lock);
        acked.push_back(!down);
        return down ? http_reply{503, "down"} : http_reply{200, "ok"};
    });
    start_push(300);
    /* Two hours down, data arriving every minute, then back. */
    for (int k = 0; k < 24; k++)
        live_until(fake_clock_time() + 300);
    down = false;
    // Another 30 moves, two and a half hours, give the reporter time to catch up.
    for (int k = 0; k < 30; k++)
        live_until(fake_clock_time() + 300);
    auto reqs = server_.requests();
    std::vector<bool> ok;
    {
        // The handler may still append, so the acknowledgement list is copied under the same lock.
        std::lock_guard<std::mutex> g(lock);
        ok = acked;
    }
    auto got = delivered(reqs, ok);
    ASSERT_FALSE(got.empty());
    // The first acknowledged minute is the first one stored: nothing was lost while the server
    // answered 503.
    EXPECT_EQ(got.front(), (uint32_t)(k_now - 3 * 3600));
    for (size_t k = 1; k < got.size(); k++)
        ASSERT_EQ(got[k], got[k - 1] + 60) << "gap or repeat at " << k;
    /* Caught up to within two report intervals. */
    EXPECT_GE(got.back() + 1200, (uint32_t)fake_clock_time());
}

TEST_F(ReportersTest, ResetPushStartsOver)
{
    // One short block near the 93-day limit and one ten minutes back, so a restart from the
    // beginning is visible by its start time.
    put_minutes(k_now - 93 * 86400 + 3600, 5);
    put_minutes(k_now - 600, 5);
    start_push();
    ASSERT_TRUE(eventually([&] { return progress() != 0; }));
    settle();
    size_t before = server_.request_count();
    size_t len = 0;
    // The reset page gets the reporter's name as its context and an empty query; it hands back its
    // body and length.
    const char *body = push_reset_page((void *)PUSH_NAME, "", &len);
    EXPECT_EQ(std::string(body, len), "ok");
    EXPECT_EQ(progress(), 0u);
    // Half an hour on gives the reporter a pass after the reset.
    move(fake_clock_time() + 1800);
    auto reqs = server_.requests();
    ASSERT_GT(reqs.size(), before);
    json_doc doc = parse_json(decode_body(reqs[before].body, false));
    ASSERT_TRUE(doc);
    // The first document after the reset begins in the old block again, older than 90 days.
    EXPECT_LT(cJSON_GetObjectItem(doc.get(), "utc_time_start")->valuedouble, (double)(k_now - 90 * 86400));
    size_t n = 0;
    push_pages(&n);
    EXPECT_EQ(n, 1u);
}

TEST(WebreportVersion, AcceptsOnly142AndLater)
{
    struct {
        const char *text;
        int ok;
    } cases[] = {
        {"1.4", 0}, {"1.4.1", 0}, {"1.3.9.9", 0}, {"0.9", 0}, {"1.4.2", 1},
        {"1.4.2.0", 1}, {"1.5", 1}, {"2", 1}, {"1.10.0", 1}, {"1.4.2.7.beta", 1},
    };
    for (const auto &c : cases) {
        int v[4];
        // 0 means the text parsed; each case is then judged against 1.4.2.
        ASSERT_EQ(webreport_parse_version(c.text, v), 0) << c.text;
        EXPECT_EQ(webreport_version_ok(v), c.ok) << c.text;
    }
    int v[4];
    /* a number beyond an int is no version we know, and reading it is safe */
    ASSERT_EQ(webreport_parse_version("1.99999999999999999999", v), 0);
    // A part too large for an int is read as INT_MAX, so "1.INT_MAX" counts as newer than 1.4.2.
    EXPECT_EQ(v[1], INT_MAX);
    EXPECT_EQ(webreport_version_ok(v), 1);
    // Text with no leading number and the empty string are parse failures, returned as 1.
    EXPECT_EQ(webreport_parse_version("StatsVault", v), 1);
    EXPECT_EQ(webreport_parse_version("", v), 1);
}

class WebreportTest : public ReportersTest {
protected:
    /* A statistics server of `product` in `version`; its data ends at `last`. */
    void serve(const std::string &product, const std::string &version, const std::string &last)
    {
        // Captured by value: the handler runs after serve returns, when the arguments are gone.
        server_.set_handler([=](const http_request &req) {
            if (req.target.find("version.get") != std::string::npos)
                return http_reply{200, "{\"product\":\"" + product + "\",\"product_version\":\"" + version + "\"}"};
            if (req.target.find("getLastSavedDataTime") != std::string::npos)
                return http_reply{200, last};
            // Every other method, queue.add among them, is simply acknowledged.
            return http_reply{200, "ok"};
        });
    }
    void start()
    {
        set("WebReportUpload.Enabled", "1");
        /* Written with a trailing "/", as users type it: the requests still
         * go to "/stats/api/". */
        set("WebReportUpload.Url", (server_.base() + "/stats/").c_str());
        set("WebReportUpload.User", "folder");
        set("WebReportUpload.Pass", "secret");
        webreport_recheck();
        doquit_ = 0;
        vx_reporter_init(&doquit_);
        ASSERT_EQ(webreport_init(store_.get()), 0);
    }
    size_t count(const char *method)
    {
        size_t n = 0;
        for (auto &r : server_.requests())
            n += r.target.find(method) != std::string::npos;
        return n;
    }
};

TEST_F(WebreportTest, ServerOfTheRightVersionGetsEncipheredDocumentsFromItsLastTime)
{
    put_minutes(k_now - 3600, 30);
    // The server claims data up to ten minutes into the 30 stored, so 20 remain to send.
    serve("StatsVault Server", "1.4.2", std::to_string(k_now - 3600 + 600) + "\n");
    start();
    ASSERT_TRUE(eventually([&] { return count("queue.add") >= 1; }));
    settle();
    std::vector<http_request> adds;
    for (auto &r : server_.requests()) {
        // The configured "/stats/" and the API path join without a doubled slash.
        if (r.target == "/stats/api/?method=queue.getLastSavedDataTime&encrypted=true") {
            json_doc q = parse_json(decode_body(r.body, true));
            ASSERT_TRUE(q);
            EXPECT_STREQ(cJSON_GetObjectItem(q.get(), "folder_identifier")->valuestring, "folder");
            EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(q.get(), "queue_areas")), 3);
            EXPECT_FALSE(cJSON_GetObjectItem(q.get(), "data"));
        }
        if (r.target == "/stats/api/?method=queue.add&encrypted=true")
            adds.push_back(r);
    }
    ASSERT_EQ(adds.size(), 1u);
    json_doc doc = parse_json(decode_body(adds[0].body, true));
    ASSERT_TRUE(doc);
    EXPECT_STREQ(cJSON_GetObjectItem(doc.get(), "folder_password")->valuestring, "secret");
    auto samples = doc_samples(doc.get(), 0);
    // 30 minutes less the 10 before the server's time leave 20, and the first is the server's time
    // itself.
    ASSERT_EQ(samples.size(), 20u);
    EXPECT_EQ(samples[0].first, (uint32_t)(k_now - 3600 + 600));
}

TEST_F(WebreportTest, WrongProductOrOldVersionReceivesNothing)
{
    put_minutes(k_now - 3600, 30);
    const char *refused[][2] = {{"StatsVault", "1.4"}, {"StatsVault", "1.4.1"}, {"Other", "2.0"}, {"StatsVault", ""}};
    for (auto &c : refused) {
        // Requests pile up across cases, so each case measures from its own starting count.
        size_t asked = count("version.get");
        serve(c[0], c[1], "0");
        start();
        ASSERT_TRUE(eventually([&] { return count("version.get") > asked; }));
        settle();
        // An hour on gives the reporter another pass, which must ask for the version again.
        move(fake_clock_time() + 3600);
        stop();
        EXPECT_GE(count("version.get"), asked + 2) << c[1]; /* asked again each pass */
        EXPECT_EQ(count("getLastSavedDataTime"), 0u) << c[0] << " " << c[1];
        EXPECT_EQ(count("queue.add"), 0u);
    }
    EXPECT_NE(log().find("Wrong version of StatsVault"), std::string::npos);
}

} // namespace
