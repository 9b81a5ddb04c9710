/* Tests of the reporter framework: the timing rules as arithmetic, then one
 * reporter thread driven by a fake clock (first pass, next report time,
 * back-off of a failing server, prompt shutdown), the contract, the
 * reporter limit and the two encoding steps. */
#include "common/vx_base64.h"
#include "common/vx_cipher.h"
#include "config/messages.h"
#include "reporting/reporter.h"
#include "reporting/reporter_health.h"
#include "reporting/webreport.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(ReporterTiming, BackoffStateFromTheSendInterval)
{
    struct {
        int32_t interval, base, jitter, shift;
    } cases[] = {
        {900, 900, 300, 2},  /* (7200 - 300) / 900 / 2 = 3: two bits */
        {60, 60, 20, 6},     /* 7180 / 60 / 2 = 59 */
        {15, 15, 5, 8},      /* 7195 / 15 / 2 = 239 */
        {3599, 3599, 1199, 0}, /* no doubling: one base delay already reaches the limit */
        {3600, 660, 220, 3}, /* an hour or more: forced */
        {86400, 660, 220, 3},
        {0, 660, 220, 3},
        {-5, 660, 220, 3},
    };
    for (const auto &c : cases) {
        vx_reporting s;
        vx_reporting_init(&s, c.interval);
        EXPECT_EQ(s.base_delay, c.base) << c.interval;
        EXPECT_EQ(s.jitter, c.jitter) << c.interval;
        EXPECT_EQ(s.max_shift, c.shift) << c.interval;
    }
}

TEST(ReporterTiming, ServerDownBacksOffExponentiallyUpToTheLimit)
{
    vx_reporting s;
    vx_reporting_init(&s, 900);
    const time_t now = 1000000, to = now + 500;
    EXPECT_EQ(vx_reporting_next(&s, to, now, 0, 12345), to + 900);
    /* The first retry comes within the jitter; the random part is r mod 301. */
    EXPECT_EQ(vx_reporting_next(&s, to, now, 1, 0), now);
    EXPECT_EQ(vx_reporting_next(&s, to, now, 1, 300), now + 300);
    EXPECT_EQ(vx_reporting_next(&s, to, now, 1, 301), now);
    time_t expected[] = {900, 1800, 3600, 3600, 3600};
    for (int f = 2; f < 7; f++)
        EXPECT_EQ(vx_reporting_next(&s, to, now, f, 0), now + expected[f - 2]) << f;
    for (int32_t interval : {1, 15, 60, 900, 3599, 3600, 100000}) {
        vx_reporting b;
        vx_reporting_init(&b, interval);
        EXPECT_LT(vx_reporting_next(&b, 0, 0, 1000, 0xffffffffu), REPORTER_MAX_BACKOFF) << interval;
    }
}

TEST(ReporterTiming, FirstReportTimeAndCatchUpLimit)
{
    time_t at = local_moment(2024, 3, 5, 10, 7, 30);
    EXPECT_EQ(vx_reporter_first_time(at, 60), local_moment(2024, 3, 5, 10, 7, 1));
    EXPECT_EQ(vx_reporter_first_time(at - 30, 60), at - 29);
    const time_t now = 1700000000;
    EXPECT_EQ(report_queue_limit(now - 100 * 86400, now), now - 93 * 86400);
    EXPECT_EQ(report_queue_limit(0, now), now - 93 * 86400);
    EXPECT_EQ(report_queue_limit(now - 93 * 86400, now), now - 93 * 86400);
    EXPECT_EQ(report_queue_limit(now - 92 * 86400, now), now - 92 * 86400);
}

/* What a scripted reporter saw: one entry per pass and per chunk. */
struct script {
    std::mutex lock;
    std::vector<time_t> pass_at;  /* clock at each next_interval */
    std::vector<time_t> pass_to;  /* `to` of each pass's first serialize */
    std::vector<time_t> sent_from;
    int fail_sends = 0;           /* this many sends fail */
    time_t fail_before = 0;       /* and every send before this moment */
    time_t from = 0;              /* what next_interval answers */
    size_t passes()
    {
        std::lock_guard<std::mutex> g(lock);
        return pass_at.size();
    }
};

script *g_script;

int scripted_next(vx_reporter *, time_t *from)
{
    std::lock_guard<std::mutex> g(g_script->lock);
    g_script->pass_at.push_back(vx_clock_time());
    *from = g_script->from;
    return 0;
}

/* Chunks of 6000 seconds; every chunk is data. */
int scripted_serialize(vx_reporter *, char *current, uint32_t, uint32_t *len, void *, time_t *from, time_t to)
{
    std::lock_guard<std::mutex> g(g_script->lock);
    if (g_script->pass_to.size() < g_script->pass_at.size())
        g_script->pass_to.push_back(to);
    g_script->sent_from.push_back(*from);
    strcpy(current, "{}");
    *len = 2;
    *from = *from + 6000 < to ? *from + 6000 : to;
    return 0;
}

int scripted_send(vx_reporter *r, char *, uint32_t, char *, uint32_t)
{
    std::lock_guard<std::mutex> g(g_script->lock);
    if (g_script->fail_sends > 0 || vx_clock_time() < g_script->fail_before) {
        if (g_script->fail_sends > 0)
            g_script->fail_sends--;
        vx_reporter_note_failure(r, "server said \"no\"\n");
        return 1; /* progress stays */
    }
    g_script->from = g_script->sent_from.back() + 6000;
    return 0;
}

class ReporterThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_script = &script_;
        doquit_ = 0;
        vx_reporter_init(&doquit_);
    }
    void TearDown() override
    {
        stop();
        vx_clock_set(nullptr);
    }
    void stop()
    {
        doquit_ = 1;
        vx_reporter_shutdown();
    }
    vx_reporter *make(int32_t interval)
    {
        {
            /* reporters made before may already be sending */
            std::lock_guard<std::mutex> g(script_.lock);
            if (script_.from == 0)
                script_.from = vx_clock_time() - 600;
        }
        vx_reporter *r = vx_reporter_new("Test", 60);
        vx_reporter_set_credentials(r, "http://127.0.0.1:1", nullptr, nullptr);
        vx_reporter_set_send_interval(r, interval);
        vx_reporter_set_next_interval(r, scripted_next);
        vx_reporter_set_serialize(r, scripted_serialize);
        vx_reporter_set_send_report(r, scripted_send);
        return r;
    }
    /* Waits (real time) until the thread has begun `n` passes. */
    bool passes_reach(size_t n)
    {
        for (int k = 0; k < 3000 && script_.passes() < n; k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return script_.passes() >= n;
    }
    /* Moves the fake clock and lets the waiting thread look at it. */
    void move_to(time_t t)
    {
        fake_clock_set(t);
        vx_reporter_wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    script script_;
    std::atomic<int> doquit_{0};
};

TEST_F(ReporterThread, FirstPassAtOnceThenNextReportTime)
{
    const time_t start = local_moment(2024, 3, 5, 10, 7, 30);
    fake_clock_install(fake_zone::local, fake_sleep::frozen, start);
    script_.from = start - 3 * 3600;
    vx_reporter *r = make(900);
    ASSERT_EQ(vx_reporter_register(&r), 0);
    EXPECT_EQ(r, nullptr);
    ASSERT_TRUE(passes_reach(1));
    EXPECT_EQ(script_.pass_at[0], start);
    ASSERT_TRUE(passes_reach(1));
    {
        std::lock_guard<std::mutex> g(script_.lock);
        ASSERT_EQ(script_.pass_to.size(), 1u);
        EXPECT_EQ(script_.pass_to[0], local_moment(2024, 3, 5, 10, 7, 1));
        /* Three hours in 100-minute chunks: two documents. */
        EXPECT_EQ(script_.sent_from.size(), 2u);
    }
    /* Then every interval on the grid: 10:22:01, 10:37:01, not every other one. */
    move_to(local_moment(2024, 3, 5, 10, 22, 0));
    EXPECT_EQ(script_.passes(), 1u);
    move_to(local_moment(2024, 3, 5, 10, 22, 1));
    ASSERT_TRUE(passes_reach(2));
    EXPECT_EQ(script_.pass_at[1], local_moment(2024, 3, 5, 10, 22, 1));
    move_to(local_moment(2024, 3, 5, 10, 37, 1));
    ASSERT_TRUE(passes_reach(3));
    EXPECT_EQ(script_.pass_at[2], local_moment(2024, 3, 5, 10, 37, 1));
}

TEST_F(ReporterThread, FailingServerRetriesSoonThenBacksOff)
{
    const time_t start = local_moment(2024, 3, 5, 10, 7, 30);
    fake_clock_install(fake_zone::local, fake_sleep::frozen, start);
    script_.from = start - 600;
    script_.fail_sends = 3;
    vx_reporter *r = make(900);
    ASSERT_EQ(vx_reporter_register(&r), 0);
    ASSERT_TRUE(passes_reach(1));
    /* One failure: the retry lies within a third of the interval. */
    move_to(start + 300);
    ASSERT_TRUE(passes_reach(2));
    time_t second = script_.pass_at[1];
    /* Two failures: base delay (plus jitter) after the failed pass. */
    move_to(second + 899);
    EXPECT_EQ(script_.passes(), 2u);
    move_to(second + 900 + 300);
    ASSERT_TRUE(passes_reach(3));
    time_t third = script_.pass_at[2];
    move_to(third + 1799);
    EXPECT_EQ(script_.passes(), 3u);
    move_to(third + 1800 + 300);
    ASSERT_TRUE(passes_reach(4));
    /* The same chunk went out every time: progress moved only on success. */
    std::lock_guard<std::mutex> g(script_.lock);
    ASSERT_EQ(script_.sent_from.size(), 4u);
    for (time_t from : script_.sent_from)
        EXPECT_EQ(from, start - 600);
}

/* Whether the failing-uploads message is shown. */
bool failing_message_shown()
{
    const char *codes[PARAM_MAX_ERRORS], *messages[PARAM_MAX_ERRORS];
    int n = param_errors(codes, messages, PARAM_MAX_ERRORS);
    for (int k = 0; k < n; k++)
        if (strcmp(messages[k], REPORTER_FAILING_OTHER) == 0)
            return true;
    return false;
}

/* The health record follows the passes: failures with their text, the
 * data still pending; after two intervals without a good pass a status
 * message says uploads fail, and the next good pass takes it away. The
 * first retry may fall in the same second (its jitter can be 0), so the
 * server fails by time, not by count, and the checks allow either. */
TEST_F(ReporterThread, HealthRecordAndFailingMessage)
{
    param_clear_errors();
    const time_t start = local_moment(2024, 3, 5, 10, 7, 30);
    fake_clock_install(fake_zone::local, fake_sleep::frozen, start);
    script_.from = start - 600;
    script_.fail_before = start + 301;
    vx_reporter *r = make(60);
    ASSERT_EQ(vx_reporter_register(&r), 0);
    EXPECT_EQ(reporter_health_count(), 1);
    reporter_health h;
    /* Waits (real time) until the record shows at least `failures`, the
     * last of them at `failed`, and `success`. */
    auto settles = [&h](int failures, time_t failed, time_t success) {
        /* Up to 30 s: the whole suite runs in parallel on a busy machine. */
        for (int k = 0; k < 3000; k++) {
            if (reporter_health_get(0, &h) == 0 && h.failures >= failures && h.last_failure == failed &&
                h.last_success == success && (failures > 0 || h.failures == 0))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_TRUE(settles(1, start, 0));
    EXPECT_STREQ(h.last_error, "server said \"no\"?");
    EXPECT_EQ(h.pending_minutes, 10);
    EXPECT_GE(h.next_attempt, start);
    EXPECT_FALSE(h.failing);
    EXPECT_FALSE(failing_message_shown()) << "missed passes within two intervals are not yet failing";

    move_to(start + 300);
    ASSERT_TRUE(settles(2, start + 300, 0));
    EXPECT_TRUE(h.failing);
    EXPECT_TRUE(failing_message_shown());
    /* The page shows it, its texts escaped. */
    size_t len = 0;
    const char *page = reporter_health_page(nullptr, nullptr, &len);
    cJSON *doc = cJSON_ParseWithLength(page, len);
    ASSERT_NE(doc, nullptr) << page;
    cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItem(doc, "reporters"), 0);
    EXPECT_STREQ(cJSON_GetObjectItem(first, "name")->valuestring, "Test");
    EXPECT_STREQ(cJSON_GetObjectItem(first, "error")->valuestring, "server said \"no\"?");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(first, "failing")));
    EXPECT_EQ(cJSON_GetObjectItem(first, "last_success")->valueint, 0);
    EXPECT_STREQ(cJSON_GetObjectItem(first, "last_success_text")->valuestring, "");
    cJSON_Delete(doc);

    /* The retry at its time is good: all data up to it is delivered. */
    time_t retry = h.next_attempt;
    EXPECT_GT(retry, start + 300);
    move_to(retry);
    ASSERT_TRUE(settles(0, start + 300, retry));
    EXPECT_FALSE(h.failing);
    EXPECT_EQ(h.pending_minutes, 0);
    EXPECT_FALSE(failing_message_shown());
    stop();
    EXPECT_EQ(reporter_health_count(), 0);
    EXPECT_EQ(reporter_health_get(0, &h), 1);
}

/* A last-saved time ahead of the camera clock: a little is clock skew, much
 * cannot be right and is not trusted (it would skip every minute up to it). */
TEST(ReporterTiming, LastSavedAheadOfTheClockIsNotTrusted)
{
    const time_t now = 1700000000;
    struct {
        time_t last, trusted;
    } cases[] = {
        {now - 3600, now - 3600},
        {now, now},
        {now + 60, now},
        {now + WEBREPORT_CLOCK_SLACK, now},
        {now + WEBREPORT_CLOCK_SLACK + 1, 0},
        {now + 86000, 0},
        {0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(webreport_trusted_last(c.last, now), c.trusted) << c.last - now;
}

TEST_F(ReporterThread, ShutdownDuringAWaitEndsAtOnce)
{
    fake_clock_install(fake_zone::local, fake_sleep::frozen, local_moment(2024, 3, 5, 10, 7, 30));
    vx_reporter *r = make(3000);
    ASSERT_EQ(vx_reporter_register(&r), 0);
    ASSERT_TRUE(passes_reach(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    /* The thread waits for a report time almost an hour away on a frozen
     * clock: only the wake-up of the shutdown can end it. */
    stop();
    EXPECT_EQ(script_.passes(), 1u);
}

TEST_F(ReporterThread, ClockSetBackDoesNotStallReports)
{
    const time_t start = local_moment(2024, 3, 5, 10, 7, 30);
    fake_clock_install(fake_zone::local, fake_sleep::frozen, start);
    script_.from = start - 600;
    vx_reporter *r = make(900);
    ASSERT_EQ(vx_reporter_register(&r), 0);
    ASSERT_TRUE(passes_reach(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    /* The camera's clock was a day ahead and is corrected. */
    move_to(start - 86400);
    ASSERT_TRUE(passes_reach(2));
    EXPECT_EQ(script_.pass_at[1], start - 86400);
    /* Then the usual rhythm on the corrected clock, not a pass per old
     * report time. */
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(script_.passes(), 2u);
}

TEST_F(ReporterThread, AtMostFiveReporters)
{
    fake_clock_install(fake_zone::local, fake_sleep::frozen, local_moment(2024, 3, 5, 10, 7, 30));
    for (int k = 0; k < REPORTER_MAX; k++) {
        vx_reporter *r = make(900);
        ASSERT_EQ(vx_reporter_register(&r), 0) << k;
    }
    vx_reporter *extra = make(900);
    EXPECT_EQ(vx_reporter_register(&extra), 1);
    ASSERT_NE(extra, nullptr);
    vx_reporter_free(extra);
}

TEST(ReporterDeathTest, BrokenContractStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        void (*breaks)(vx_reporter *);
        const char *clause;
    } cases[] = {
        {[](vx_reporter *r) { vx_reporter_set_send_interval(r, 0); }, "x->send_interval > 0"},
        {[](vx_reporter *r) { vx_reporter_set_serialize(r, nullptr); }, "x->serialize"},
        {[](vx_reporter *r) { vx_reporter_set_credentials(r, nullptr, nullptr, nullptr); }, "x->url"},
    };
    for (const auto &c : cases) {
        vx_reporter *r = vx_reporter_new("Broken", 60);
        vx_reporter_set_credentials(r, "http://127.0.0.1:1", nullptr, nullptr);
        vx_reporter_set_send_interval(r, 60);
        vx_reporter_set_next_interval(r, scripted_next);
        vx_reporter_set_serialize(r, scripted_serialize);
        vx_reporter_set_send_report(r, scripted_send);
        c.breaks(r);
        EXPECT_DEATH(vx_reporter_register(&r), std::string("Assertion `") + c.clause) << c.clause;
        vx_reporter_free(r);
    }
}

TEST(ReporterEncoding, Base64AndCipherSteps)
{
    vx_reporter *r = vx_reporter_new("Enc", 60);
    const char doc[] = "{\"protocol\":1}";
    char *first = r->current;
    strcpy(r->current, doc);
    uint32_t len = sizeof doc - 1;
    ASSERT_EQ(vx_reporter_base64(r, &len), 0);
    EXPECT_NE(r->current, first); /* swapped: the text is current */
    EXPECT_EQ(std::string(r->current, len), "eyJwcm90b2NvbCI6MX0=");

    strcpy(r->current, doc);
    len = sizeof doc - 1;
    ASSERT_EQ(vx_reporter_encipher_base64(r, &len), 0);
    unsigned char raw[64], plain[64];
    size_t n = 0;
    ASSERT_EQ(vx_base64_decode(r->current, len, raw, sizeof raw, &n), VX_OK);
    vx_cipher_apply(raw, n, plain, sizeof plain);
    EXPECT_EQ(std::string((char *)plain, n), doc);

    /* Content whose base64 text cannot fit the buffer fails. */
    memset(r->current, 'a', REPORTER_BUFFER_SIZE);
    len = REPORTER_BUFFER_SIZE;
    EXPECT_EQ(vx_reporter_base64(r, &len), 1);
    len = REPORTER_BUFFER_SIZE;
    EXPECT_EQ(vx_reporter_encipher_base64(r, &len), 1);
    vx_reporter_free(r);
}

} // namespace
