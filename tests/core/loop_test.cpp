/* The analysis loop's rules: grid, periodic tasks, level transform,
 * smoothing, night mode, day-change rules and configuration defaults. */
#include "analysis/vx_image.h"
#include "common/vx_clock.h"
#include "analysis/chain.h"
#include "core/loop.h"
#include "core/status.h"
#include "support/fake_clock.h"
#include "support/param_root.h"
#include "support/testroot.h"
#include "config/param.h"
#include "web/web.h"
#include "config/messages.h"
#include "config/schedule.h"
#include "video/capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class LoopTest : public ParamRootTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ParamRootTest::SetUp());
        g_status.enabled = 1;
        g_status.schenabled = 1;
        g_status.nightmode = 0;
        g_status.fps = 20.0f;
        drain_param_changes();
    }
};

/* A loop with no capture, model or store: enough for the rules that run on
 * every iteration. */
loop_ctx plain_loop(std::atomic<int> *quit, int start_day)
{
    loop_ctx ctx = {};
    ctx.doquit = quit;
    ctx.cells = 4800;
    ctx.limits = {55, 75, 75, 90, 1.0f, 5, 2};
    ctx.st.start_day = start_day;
    return ctx;
}

TEST(LoopGrid, AnalysisDueWithin100msOfTheGridOrInWarmUp)
{
    struct Case {
        int i;
        long deadline_sec, deadline_usec, now_sec, now_usec;
        int due;
    } cases[] = {
        {0, 100, 900000, 100, 0, 1},       /* warm-up: always */
        {9, 100, 900000, 100, 0, 1},
        {10, 100, 900000, 100, 0, 0},      /* 900 ms ahead */
        {10, 100, 100000, 100, 0, 0},      /* exactly 100 ms ahead: not yet */
        {10, 100, 99999, 100, 0, 1},       /* just inside */
        {10, 101, 50000, 100, 960000, 1},  /* across a second boundary: 90 ms */
        {10, 100, 0, 100, 500000, 1},      /* late */
    };
    for (const Case &c : cases) {
        struct timeval d = {c.deadline_sec, c.deadline_usec}, n = {c.now_sec, c.now_usec};
        EXPECT_EQ(loop_analyse_due(c.i, &d, &n), c.due) << "i=" << c.i << " deadline " << c.deadline_sec << "."
                                                        << c.deadline_usec << " now " << c.now_sec << "." << c.now_usec;
    }
}

TEST(LoopGrid, DeadlineAdvancesOnTheGridPastNowPlus100ms)
{
    struct Case {
        long d_sec, d_usec, n_sec, n_usec, want_sec, want_usec;
    } cases[] = {
        {100, 0, 100, 0, 100, 200000},        /* on time: next grid point */
        {100, 0, 100, 150000, 100, 400000},   /* 200000 is only 50 ms ahead: skip to 400000 */
        {100, 900000, 100, 900000, 101, 100000},
        {100, 0, 102, 0, 102, 200000},        /* two seconds late: stays on the grid */
        {100, 800000, 100, 800000, 101, 0},   /* exactly a second carries: never tv_usec 1000000 */
    };
    for (const Case &c : cases) {
        struct timeval d = {c.d_sec, c.d_usec}, n = {c.n_sec, c.n_usec};
        loop_advance_deadline(&d, &n);
        EXPECT_EQ(d.tv_sec, c.want_sec);
        EXPECT_EQ(d.tv_usec, c.want_usec);
    }
}

TEST(LoopTasks, ChosenByIterationNumber)
{
    const unsigned all = LOOP_TASK_SYNC | LOOP_TASK_SCHEDULE | LOOP_TASK_SAMPLE | LOOP_TASK_STORAGE |
                         LOOP_TASK_SANITY | LOOP_TASK_DAY_B;
    struct Case {
        int j;
        unsigned tasks;
    } cases[] = {
        {0, all},
        {1, 0},
        {10, LOOP_TASK_SAMPLE},
        {20, LOOP_TASK_SAMPLE | LOOP_TASK_STORAGE},
        {30, LOOP_TASK_SAMPLE | LOOP_TASK_SCHEDULE},
        {60, LOOP_TASK_SAMPLE | LOOP_TASK_STORAGE | LOOP_TASK_SCHEDULE},
        {100, LOOP_TASK_SYNC | LOOP_TASK_DAY_B | LOOP_TASK_SAMPLE | LOOP_TASK_STORAGE},
        {1000, LOOP_TASK_SYNC | LOOP_TASK_DAY_B | LOOP_TASK_SAMPLE | LOOP_TASK_STORAGE | LOOP_TASK_SANITY},
        {3000, all},
        {55, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(loop_tasks_due(c.j), c.tasks) << "j=" << c.j;
}

TEST(LoopMaps, LevelTransformThroughTheStride)
{
    VX_Image map = {};
    ASSERT_EQ(CreateVxImPad(&map, VX_IMG_GREY8, 1, 9, 2, 0, 0), VX_OK);
    ASSERT_EQ(map.stride, 12);
    const int in[9] = {0, 100, 101, 184, 185, 244, 245, 255, 150};
    const int out[9] = {0, 0, 3, 252, 255, 255, 0, 0, 150};
    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 9; x++)
            map.data[y * map.stride + x] = (unsigned char)in[x];
        for (int x = 9; x < 12; x++)
            map.data[y * map.stride + x] = 77; /* padding stays untouched */
    }
    chain_level_transform(&map);
    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 9; x++)
            EXPECT_EQ(map.data[y * map.stride + x], out[x]) << "value " << in[x];
        EXPECT_EQ(map.data[y * map.stride + 10], 77);
    }
    FreeVxIm(&map);
}

TEST(LoopMaps, SmoothingWeightsNewForegroundBySpeed)
{
    const unsigned char fg[3] = {255, 0, 200};
    struct Case {
        int a;
        unsigned char old0, old1, old2, want0, want1, want2;
    } cases[] = {
        {1, 0, 255, 100, 63, 191, 125},
        {2, 0, 255, 100, 127, 127, 150},
        {4, 0, 255, 100, 255, 0, 200},
    };
    for (const Case &c : cases) {
        unsigned char s[3] = {c.old0, c.old1, c.old2};
        chain_smooth(s, fg, 3, c.a);
        EXPECT_EQ(s[0], c.want0) << "a=" << c.a;
        EXPECT_EQ(s[1], c.want1) << "a=" << c.a;
        EXPECT_EQ(s[2], c.want2) << "a=" << c.a;
    }
}

TEST_F(LoopTest, NightLimitDefaultsWhenAnyLimitIsUnusable)
{
    struct Case {
        const char *lower, *upper, *lum_lower, *lum_upper;
        int want[4];
    } cases[] = {
        {"40", "60", "70", "80", {40, 60, 70, 80}},
        {"40", "60", "70", "0", {55, 75, 75, 90}},  /* only LumUpper unusable */
        {"abc", "60", "70", "80", {55, 75, 75, 90}},
        {"40", "-1", "70", "80", {55, 75, 75, 90}},
    };
    for (const Case &c : cases) {
        vx_param_set_ex("Limits.AbsSumLower", c.lower, 0);
        vx_param_set_ex("Limits.AbsSumUpper", c.upper, 0);
        vx_param_set_ex("Limits.LumLower", c.lum_lower, 0);
        vx_param_set_ex("Limits.LumUpper", c.lum_upper, 0);
        loop_limits l = {};
        loop_read_activity_limits(&l);
        EXPECT_EQ(l.abs_lower, c.want[0]);
        EXPECT_EQ(l.abs_upper, c.want[1]);
        EXPECT_EQ(l.lum_lower, c.want[2]);
        EXPECT_EQ(l.lum_upper, c.want[3]);
    }
}

TEST_F(LoopTest, FpsNightSettingsAndConvergenceSpeedAreClamped)
{
    struct Case {
        const char *limit, *checks, *speed;
        float want_limit;
        int want_checks, want_speed;
    } cases[] = {
        {"2.5", "3", "3", 2.5f, 3, 3},
        {"-0.5", "0", "0", 1.0f, 5, 1},
        {"0", "-2", "9", 0.0f, 5, 4},
        {"", "", "", 0.0f, 5, 1},
    };
    for (const Case &c : cases) {
        vx_param_set_ex("Limits.FpsNightLimit", c.limit, 0);
        vx_param_set_ex("Limits.FpsNightChecks", c.checks, 0);
        vx_param_set_ex("Counter.ConvSpeed", c.speed, 0);
        loop_limits l = {};
        loop_read_night_fps(&l);
        loop_read_conv_speed(&l);
        EXPECT_FLOAT_EQ(l.fps_night_limit, c.want_limit);
        EXPECT_EQ(l.fps_night_checks, c.want_checks);
        EXPECT_EQ(l.conv_speed, c.want_speed);
    }
}

static bool has_error(const char *code)
{
    const char *codes[10], *messages[10];
    int n = param_errors(codes, messages, 10);
    for (int k = 0; k < n; k++)
        if (strcmp(codes[k], code) == 0)
            return true;
    return false;
}

TEST_F(LoopTest, NightModeNeedsRepeatedEvidenceToEnterAndToLeave)
{
    loop_ctx ctx = {};
    ctx.cells = 4800;
    ctx.limits = {55, 75, 75, 90, 1.0f, 3, 2};
    const int dark = 10 * 4800, lit = 100 * 4800;

    /* Entering: any one sign of darkness counts, but only inside the schedule. */
    g_status.schenabled = 0;
    for (int k = 0; k < 5; k++)
        loop_night_test(&ctx, 100, dark);
    EXPECT_EQ(g_status.nightmode, 0);
    g_status.schenabled = 1;
    loop_night_test(&ctx, 100, dark);
    loop_night_test(&ctx, 100, lit); /* no evidence: counter unchanged */
    loop_night_test(&ctx, 50, lit);  /* low luminance */
    EXPECT_EQ(g_status.nightmode, 0);
    loop_night_test(&ctx, 100, dark);
    EXPECT_EQ(g_status.nightmode, 1);
    EXPECT_TRUE(has_error("NIGHTERROR"));
    EXPECT_EQ(ctx.st.night_counter, 0);

    /* Leaving: needs all three signs of light together. */
    ctx.st.i = 777;
    for (int k = 0; k < 5; k++)
        loop_night_test(&ctx, 95, 75 * 4800); /* not above the upper limit */
    EXPECT_EQ(g_status.nightmode, 1);
    loop_night_test(&ctx, 95, lit);
    loop_night_test(&ctx, 95, lit);
    EXPECT_EQ(g_status.nightmode, 1);
    loop_night_test(&ctx, 95, lit);
    EXPECT_EQ(g_status.nightmode, 0);
    EXPECT_FALSE(has_error("NIGHTERROR"));
    EXPECT_EQ(ctx.st.i, 0); /* runs all periodic tasks, then restarts at 1 */
}

/* A night begun at any fcnt is left again once the scene is lit. The capture
 * delivers small synthetic frames on a fake clock; with no background model
 * the activity sum reads 0, below the lower limit (dark) and, with an upper
 * limit of -1 per cell, above the upper one (lit). Each round lets the loop
 * enter night mode by itself once, then begins a night at each fcnt mod 4;
 * every night must end. */
TEST_F(LoopTest, NightModeIsLeftWhateverFcntItBeganWith)
{
    setenv("VIRU_CAPTURE", "synthetic:1,warmup=0", 1);
    fake_clock_install(fake_zone::utc, fake_sleep::advances, local_moment(2026, 12, 9, 12));
    schedule_read();
    const int w = 64, h = 48;
    cap_handle *cap = cap_open(w, h, 20, CAP_FORMAT_YUV422);
    ASSERT_NE(cap, nullptr);
    VX_Image frame = {}, blocks = {}, eroded = {}, dilated = {}, smoothed = {};
    ASSERT_EQ(CreateVxImHeader(&frame, VX_IMG_GREY8, 1, w, h, 0, 0), VX_OK);
    for (VX_Image *m : {&blocks, &eroded, &dilated, &smoothed})
        ASSERT_EQ(CreateVxImPad(m, VX_IMG_GREY8, 1, w / 8, h / 8, 0, 0), VX_OK);

    std::atomic<int> quit{0};
    loop_ctx ctx = {};
    ctx.doquit = &quit;
    ctx.cap = cap;
    ctx.frame = &frame;
    ctx.blocks = &blocks;
    ctx.eroded = &eroded;
    ctx.dilated = &dilated;
    ctx.smoothed = &smoothed;
    ctx.cells = w * h / 64;
    ctx.limits = {55, -1, 75, 90, 1.0f, 3, 2};
    struct tm t;
    vx_clock_local(fake_clock_time(), &t);
    ctx.st.start_day = t.tm_mday;
    ctx.st.i = 301;
    g_status.nightmode = 0;
    struct timeval now = fake_clock_timeval();
    loop_start(&ctx, &now);
    for (int k = 0; k < 2000 && !g_status.nightmode; k++)
        loop_iteration(&ctx);
    ASSERT_EQ(g_status.nightmode, 1);
    for (int k = 0; k < 2000 && g_status.nightmode; k++)
        loop_iteration(&ctx);
    EXPECT_EQ(g_status.nightmode, 0) << "night entered by the loop";

    for (int r = 0; r < 4; r++) {
        ctx.st.i = 301;
        ctx.st.fcnt = 100 + r;
        ctx.st.night_counter = 2;
        g_status.nightmode = 1;
        for (int k = 0; k < 2000 && g_status.nightmode; k++)
            loop_iteration(&ctx);
        EXPECT_EQ(g_status.nightmode, 0) << "night begun at fcnt mod 4 = " << r;
    }
    EXPECT_EQ(quit.load(), 0);
    for (VX_Image *m : {&blocks, &eroded, &dilated, &smoothed})
        FreeVxIm(m);
    cap_close(cap);
    free(cap); /* the handle is the caller's */
    unsetenv("VIRU_CAPTURE");
}

/* The first rate covers the 50 frames after the first one, not the moments
 * between start-up and the first frame. */
TEST_F(LoopTest, FirstRateIsMeasuredFromTheFirstFrame)
{
    const time_t start = local_moment(2026, 12, 9, 12);
    fake_clock_install(fake_zone::utc, fake_sleep::frozen, start);
    std::atomic<int> quit{0};
    loop_ctx ctx = plain_loop(&quit, 9);
    struct timeval now = fake_clock_timeval();
    loop_start(&ctx, &now);
    g_status.fps = 15.0f;
    fake_clock_set(start, 1000); /* the first frame, 1 ms after start-up */
    loop_iteration(&ctx);
    EXPECT_FLOAT_EQ(g_status.fps.load(), 15.0f);
    ctx.st.i = LOOP_RATE_WINDOW;
    fake_clock_set(start + 2, 501000); /* 50 frames 2.5 s later */
    loop_iteration(&ctx);
    EXPECT_FLOAT_EQ(g_status.fps.load(), 20.0f);
}

TEST(LoopDayRules, MidnightRebootsLaterOnlyRestarts)
{
    struct Case {
        int mday, hour, min, start_day, want_a, want_b;
    } cases[] = {
        {12, 0, 3, 12, 0, 0},  /* same day */
        {13, 0, 3, 12, 2, 2},  /* just after midnight */
        {13, 0, 5, 12, 0, 2},  /* rule A window over, rule B still reboots */
        {13, 0, 14, 12, 0, 2},
        {13, 0, 15, 12, 0, 1}, /* held up: only the service restarts */
        {13, 0, 20, 12, 0, 1},
        {13, 9, 0, 12, 0, 1},
        {1, 0, 1, 31, 2, 2},   /* month change */
    };
    for (const Case &c : cases) {
        struct tm t = {};
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        EXPECT_EQ(loop_day_rule_a(&t, c.start_day), c.want_a) << c.mday << " " << c.hour << ":" << c.min;
        EXPECT_EQ(loop_day_rule_b(&t, c.start_day), c.want_b) << c.mday << " " << c.hour << ":" << c.min;
    }
}

TEST_F(LoopTest, FirstCheckAfterMidnightDecidesBetweenRebootAndRestart)
{
    struct Case {
        int hour, min;
        int want_quit;
    } cases[] = {
        {0, 2, 2},  /* rules A and B: reboot */
        {0, 20, 1}, /* the loop was held up: rule B restarts only */
        {23, 59, 0},
    };
    fake_clock_install(fake_zone::utc, fake_sleep::advances, 0); /* a clock the test sets; sleeping advances it */
    for (const Case &c : cases) {
        /* 2026-12-12 is the start day; the clock reads day 13 (or still 12). */
        int day = c.hour == 23 ? 12 : 13;
        struct tm when = {};
        when.tm_year = 2026 - 1900;
        when.tm_mon = 11;
        when.tm_mday = day;
        when.tm_hour = c.hour;
        when.tm_min = c.min;
        fake_clock_set(timegm(&when));
        std::atomic<int> quit{0};
        loop_ctx ctx = plain_loop(&quit, 12);
        ctx.st.i = 1200; /* a 100-iteration check */
        struct timeval now = fake_clock_timeval();
        loop_start(&ctx, &now);
        loop_iteration(&ctx);
        EXPECT_EQ(quit.load(), c.want_quit) << c.hour << ":" << c.min;
        EXPECT_EQ(ctx.st.i, 1201);
    }
}

TEST_F(LoopTest, SynchronisedParameterChangeEndsTheLoopWithinOneIteration)
{
    fake_clock_install(fake_zone::utc, fake_sleep::advances, 1765500000);
    std::atomic<int> quit{0};
    struct tm t;
    vx_clock_local(fake_clock_time(), &t);
    loop_ctx ctx = plain_loop(&quit, t.tm_mday);
    ctx.st.i = 7;
    loop_iteration(&ctx);
    EXPECT_EQ(quit.load(), 0);
    /* An operator's write through the "setparams" page. */
    const api_entry *setparams = web_find_api("setparams");
    ASSERT_NE(setparams, nullptr);
    size_t len = 0;
    EXPECT_STREQ(setparams->page->handler(nullptr, "Counter.Name=Checkout 3&Counter.ConvSpeed=3", &len), "OK\n");
    loop_iteration(&ctx);
    EXPECT_EQ(quit.load(), 1);
    EXPECT_NE(test_read_file(root_ + "/var/log/messages").find("vshm: Parameters updated, restarting..."),
              std::string::npos);
}

} // namespace
