/* hval_events: empty-region events on change only, trigger timing, region
 * names matched by prefix, the trigger list and its malformed forms, and the
 * worker thread, all on a controllable clock. */
#include "core/status.h"
#include "export/hval_events.h"
#include "export/vx_event.h"
#include "support/fake_clock.h"
#include "support/param_root.h"
#include "support/testroot.h"
#include "config/param.h"
#include "web/web.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

/* Limits under which the people estimate equals the heat value. */
constexpr roi_region kIdentity = {"", "", 10, 50, 10, 50, 99};

struct fake_store {
    std::atomic<int> heat[3] = {0, 0, 0};
    roi_region regions[3] = {kIdentity, kIdentity, kIdentity};
};

int store_heat(void *ctx, int r)
{
    return ((fake_store *)ctx)->heat[r].load();
}
const roi_region *store_region(void *ctx, int r)
{
    return &((fake_store *)ctx)->regions[r];
}

const cJSON *item(const cJSON *o, const char *name)
{
    return cJSON_GetObjectItemCaseSensitive(o, name);
}

const char *kLimits = "Queue A,10,50;Queue B,10,50;Checkout 3,10,50;";

class QueueEvents : public ParamRootTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ParamRootTest::SetUp());
        /* The worker's one-second sleep: the fake clock moves on at once. */
        fake_clock_install(fake_zone::utc, fake_sleep::whole_seconds_paused, 1700000000);
        g_status.schenabled = 1;
        ASSERT_EQ(vx_event_init("viru"), 0);
        source_ = {&store_, store_heat, store_region};
    }
    void TearDown() override
    {
        hval_ev_close();
        vx_event_cleanup();
        g_status.schenabled = 1;
        ParamRootTest::TearDown();
    }
    /* The stored heat limits, triggers and their switch, as the core hands
     * them down. */
    void configure(const char *limits, const char *events, const char *enabled)
    {
        limits_ = limits;
        events_ = events;
        source_.heat_limits = limits_.c_str();
        source_.triggers = events_.c_str();
        source_.triggers_enabled = atoi(enabled) != 0;
    }
    /* Starts without the worker; the test drives the passes. */
    void start(const char *events, const char *enabled = "1")
    {
        configure(kLimits, events, enabled);
        ASSERT_EQ(hval_ev_start(&source_, 0), 0);
    }
    /* One pass per second from now to now + seconds - 1. */
    void run(int seconds)
    {
        for (int i = 0; i < seconds; i++, fake_clock_advance(1))
            hval_ev_pass(fake_clock_time());
    }
    std::vector<json_ptr> lines(const char *kind, const std::string &topic1)
    {
        std::vector<json_ptr> out;
        std::istringstream in(test_read_file(root_ + "/var/log/events.log"));
        for (std::string line; std::getline(in, line);) {
            json_ptr j(cJSON_Parse(line.c_str()), cJSON_Delete);
            EXPECT_NE(j.get(), nullptr) << line;
            const cJSON *t1 = item(cJSON_GetArrayItem(item(j.get(), "topic"), 1), "value");
            if (j && strcmp(cJSON_GetStringValue(item(j.get(), "kind")), kind) == 0 &&
                (topic1.empty() || topic1 == cJSON_GetStringValue(t1)))
                out.push_back(std::move(j));
        }
        return out;
    }
    /* The "timestamp" values of a trigger's events. */
    std::vector<double> fired(int trigger)
    {
        std::vector<double> out;
        for (const json_ptr &l : lines("event", "QueueEvent-Trigger" + std::to_string(trigger)))
            out.push_back(cJSON_GetNumberValue(item(cJSON_GetArrayItem(item(l.get(), "data"), 0), "value")));
        return out;
    }
    int declared_triggers()
    {
        int n = 0;
        for (const json_ptr &l : lines("declaration", ""))
            if (strstr(cJSON_GetStringValue(item(cJSON_GetArrayItem(item(l.get(), "topic"), 1), "value")),
                       "-Trigger"))
                n++;
        return n;
    }
    /* Current "is_empty" of region k (1..3) in the state file: 1, 0, or -1. */
    int state_empty(int k)
    {
        json_ptr s(cJSON_Parse(test_read_file(root_ + "/tmp/event-state.json").c_str()), cJSON_Delete);
        std::string name = "tnsorvo:DeviceApplicationHost/tnsorvo:QueueEvent-EmptyRegion" + std::to_string(k);
        const cJSON *v = item(cJSON_GetArrayItem(item(item(s.get(), name.c_str()), "data"), 0), "value");
        return cJSON_IsBool(v) ? cJSON_IsTrue(v) : -1;
    }
    std::string messages() { return test_read_file(root_ + "/var/log/messages"); }
    void clear(const char *camera_path)
    {
        FILE *f = fopen((root_ + camera_path).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }

    fake_store store_;
    hval_ev_source source_;
    std::string limits_, events_;
};

TEST(QueueEventPeople, PiecewiseLinearThroughTheRegionLimits)
{
    struct Case {
        int h, low_t, high_t, mid, high, max, people;
    } cases[] = {
        {0, 10, 60, 2, 4, 8, 0},
        {5, 10, 60, 2, 4, 8, 1},    /* 5 * 2 / 10 */
        {10, 10, 60, 2, 4, 8, 2},   /* low_t: mid_peop */
        {35, 10, 60, 2, 4, 8, 3},   /* 2 + 25 * 2 / 50 */
        {60, 10, 60, 2, 4, 8, 4},   /* high_t: high_peop */
        {100, 10, 60, 2, 4, 8, 9},  /* max_peop + 1 at 100 */
        {100, 10, 100, 2, 4, 8, 4}, /* high_t 100: no division by zero */
        {-1, 0, 60, 2, 4, 8, 0},    /* low_t 0: no division by zero */
        {50, 10, 60, -20, -20, -20, -20},
    };
    for (const Case &c : cases) {
        roi_region r = {"", "", c.low_t, c.high_t, c.mid, c.high, c.max};
        EXPECT_EQ(hval_ev_people(c.h, &r), c.people) << "h=" << c.h << " low_t=" << c.low_t << " high_t=" << c.high_t;
    }
}

TEST_F(QueueEvents, EmptyRegionEventsAreSentOnlyOnChangeAndTheStateFollows)
{
    start("");
    ASSERT_EQ(lines("declaration", "").size(), 3u);
    for (int k = 1; k <= 3; k++)
        EXPECT_EQ(state_empty(k), 1) << k;

    store_.heat[0] = 3;
    run(3);
    EXPECT_EQ(lines("event", "QueueEvent-EmptyRegion1").size(), 1u);
    EXPECT_EQ(state_empty(1), 0);
    EXPECT_EQ(state_empty(2), 1);

    store_.heat[0] = -5; /* a negative estimate sends nothing and keeps the state */
    run(2);
    store_.heat[0] = 0;
    run(2);
    EXPECT_EQ(lines("event", "QueueEvent-EmptyRegion1").size(), 2u);
    EXPECT_EQ(state_empty(1), 1);

    g_status.schenabled = 0; /* outside the schedule nothing is evaluated */
    store_.heat[1] = 20;
    run(5);
    EXPECT_EQ(lines("event", "").size(), 2u);
    g_status.schenabled = 1;
    run(1);
    EXPECT_EQ(state_empty(2), 0);
    EXPECT_EQ(lines("event", "").size(), 3u);
}

TEST_F(QueueEvents, TriggerFiresAfterItsTimeAndAgainWhileTheConditionHolds)
{
    start("Queue A,5,60;");
    ASSERT_EQ(declared_triggers(), 1);
    time_t t0 = fake_clock_time();
    store_.heat[0] = 5;
    run(200); /* armed at t0, fires at t0 + 61, re-armed at t0 + 62, ... */
    EXPECT_EQ(fired(1), (std::vector<double>{double(t0 + 61), double(t0 + 123), double(t0 + 185)}));
    EXPECT_NE(messages().find("hval_events: Event trigger 1 applies"), std::string::npos);

    /* A drop below the threshold resets the timing. */
    store_.heat[0] = 4; /* t0 + 200 */
    run(1);
    store_.heat[0] = 9; /* armed at t0 + 201 */
    run(30);
    store_.heat[0] = 2; /* t0 + 231: reset before the time is up */
    run(1);
    store_.heat[0] = 6; /* armed at t0 + 232 */
    run(62);
    EXPECT_EQ(fired(1).size(), 4u);
    EXPECT_EQ(fired(1).back(), double(t0 + 232 + 61));
}

TEST_F(QueueEvents, TriggerNamesMatchRegionsByPrefix)
{
    struct Case {
        const char *events;
        int heated;     /* region index given 8 people */
        int triggers;   /* declared */
        bool fires;     /* Trigger1 fires */
        const char *log;
    } cases[] = {
        {"Queue A,5,1;", 0, 1, true, nullptr},
        {"Queue,5,1;", 1, 1, true, nullptr},  /* Queue A and Queue B match: the last wins */
        {"Queue,5,1;", 0, 1, false, nullptr},
        {"Check,5,1;", 2, 1, true, nullptr},
        {"Nobody,5,1;Queue B,5,1;", 1, 1, true, "Area name Nobody for this trigger doesn't exist, skipping"},
        {",5,1;Queue B,5,1;", 1, 1, true, "Area name  for this trigger doesn't exist, skipping"},
        {"Queue A long,5,1;", 0, 0, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.events);
        clear("/var/log/events.log");
        start(c.events);
        EXPECT_EQ(declared_triggers(), c.triggers);
        for (auto &h : store_.heat)
            h = 0;
        store_.heat[c.heated] = 8;
        run(4);
        EXPECT_EQ(!fired(1).empty(), c.fires);
        if (c.log) {
            EXPECT_NE(messages().find(c.log), std::string::npos);
        }
        hval_ev_close();
    }
    EXPECT_NE(messages().find("hval_events: Checking area Queue B == Queue"), std::string::npos);
}

TEST_F(QueueEvents, TriggerListsMalformedTooLongAndDisabled)
{
    std::string eleven, ten_then_bad;
    for (int i = 0; i < 11; i++)
        eleven += "Queue A,1,1;";
    for (int i = 0; i < 10; i++)
        ten_then_bad += "Queue B,1,1;";
    ten_then_bad += "Queue B,;";
    struct Case {
        std::string events;
        const char *enabled;
        int triggers;
        bool unusable; /* "Unable to setup edata, no triggers used" */
    } cases[] = {
        {"Queue A,5,60;Queue B,3,10;", "1", 2, false},
        {eleven, "1", 10, false},
        {ten_then_bad, "1", 10, false},              /* entries after the tenth are not read */
        {"Queue A,5,60", "1", 1, false},             /* last entry without ";" */
        {"Queue A,5,60; ", "1", 1, false},           /* trailing blank */
        {"Queue A,5,60;Queue B,;", "1", 0, true},    /* missing number: all abandoned */
        {"Queue A,5,60;Queue B,5;", "1", 0, true},
        {"Queue A,x,60;", "1", 0, true},
        {"Queue A;", "1", 0, true},
        {"", "1", 0, true},
        {"Queue A,5,60;Queue B,3,10;", "0", 0, false}, /* disabled: no triggers */
        {"Queue A,5,60;", "", 0, false},               /* unset reads as 0 */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.events + " enabled=" + c.enabled);
        clear("/var/log/events.log");
        clear("/var/log/messages");
        start(c.events.c_str(), c.enabled);
        EXPECT_EQ(declared_triggers(), c.triggers);
        EXPECT_EQ(lines("declaration", "").size(), 3u + c.triggers) << "the empty-region events stay";
        EXPECT_EQ(messages().find("Unable to setup edata, no triggers used") != std::string::npos, c.unusable);
        hval_ev_close();
    }
}

TEST_F(QueueEvents, UnusableRegionNamesFailTheStart)
{
    const char *limits[] = {"", "A,1,2;B,1,2;", "A,,2;B,1,2;C,1,2;", "A,1;B,1,2;C,1,2;", "A1,2;B,1,2;C,1,2;"};
    for (const char *l : limits) {
        SCOPED_TRACE(l);
        configure(l, "A,1,1;", "1");
        EXPECT_EQ(hval_ev_start(&source_, 0), -1);
        EXPECT_EQ(hval_ev_close(), 0);
    }
    EXPECT_EQ(lines("declaration", "").size(), 0u);
    EXPECT_NE(messages().find("hval_events: Unable to setup adata"), std::string::npos);

    configure("A,1,2;B,3,4;C,5,6", "", "1");
    ASSERT_EQ(hval_ev_start(&source_, 0), 0);
    std::string log = messages();
    EXPECT_NE(log.find("hval_events: parse tresholds success"), std::string::npos);
    EXPECT_NE(log.find("hval_events: 2: low_t=5 high_t=6"), std::string::npos);
}

TEST_F(QueueEvents, WorkerEvaluatesEverySecondUntilClosed)
{
    configure(kLimits, "Queue A,5,3;", "1");
    store_.heat[0] = 7;
    ASSERT_EQ(hval_ev_init(&source_), 0);
    /* The fake clock runs the worker's seconds at once; waiting is only a
     * safety net against a worker that never runs. */
    for (int i = 0; i < 10000 && fired(1).empty(); i++)
        usleep(1000);
    EXPECT_EQ(hval_ev_close(), 0);
    EXPECT_FALSE(fired(1).empty());
    EXPECT_EQ(state_empty(1), 0);
    size_t events = lines("event", "").size();
    fake_clock_advance(100);
    usleep(5000);
    EXPECT_EQ(lines("event", "").size(), events) << "no pass after close";
    std::string log = messages();
    EXPECT_NE(log.find("hval_events: hval_ev_init success"), std::string::npos);
    EXPECT_NE(log.find("hval_events: hval_ev_close"), std::string::npos);
}

} // namespace

/* A listener beside the event system (the MQTT client) is told of every
 * event sent, with the region the trigger watches. */
TEST_F(QueueEvents, EveryEventSentIsToldToTheListener)
{
    struct told {
        int region, trigger, is_empty;
        time_t now;
        std::string name;
    };
    static std::vector<told> heard;
    heard.clear();
    source_.raised = [](void *, const hval_ev_raised *ev) {
        heard.push_back({ev->region, ev->trigger, ev->is_empty, ev->now, ev->region_name});
    };
    start("Queue B,1,2;");
    store_.heat[1] = 20;
    run(6);
    ASSERT_EQ(heard.size(), lines("event", "").size()) << "one per event sent";
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0].region, 1);
    EXPECT_EQ(heard[0].trigger, 0);
    EXPECT_EQ(heard[0].is_empty, 0);
    EXPECT_EQ(heard[1].region, 1);
    EXPECT_EQ(heard[1].trigger, 1);
    EXPECT_EQ(heard[1].name, "Queue B");
    EXPECT_EQ((double)heard[1].now, fired(1).at(0));
}
