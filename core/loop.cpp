/* loop: the analysis loop: paced frames, the 200 ms analysis grid, the
 * operating states (disabled, outside schedule, warm-up, night mode, running)
 * and the periodic tasks chosen by the iteration number. */
#include "core/loop.h"
#include "core/configure.h"
#include "core/metrics.h"
#include "maintenance/anonymize.h"

#include "analysis/chain.h"
#include "analysis/heatmap.h"
#include "analysis/roi.h"
#include "storage/hmpdata.h"

#include "analysis/bgpatch.h"
#include "analysis/vx_image.h"
#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "core/platform.h"
#include "config/schedule.h"
#include "core/status.h"
#include "video/capture.h"
#include "config/param.h"
#include "config/settings.h"
#include "config/messages.h"

#include <cstdio>
#include <cstdlib>

/* The loop is part of the main program and its log lines carry its name. */
#undef VX_LOG
// Redefined after the includes so that every log line of this file carries the "vshm" tag,
// whatever the headers set.
#define VX_LOG(...) vx_log("vshm", __VA_ARGS__)

// param_remove_error gets the same text that param_add_error was given, so each pair must use
// these exact strings.
static const char *const k_night_text = "Night mode. Vistrel disabled. Please check the lighting.";
static const char *const k_schedule_text = "Outside schedule. Vistrel is disabled.";

void loop_read_activity_limits(loop_limits *l)
{
    static const setting_id names[4] = {SET_LIMITS_ABS_SUM_LOWER, SET_LIMITS_ABS_SUM_UPPER, SET_LIMITS_LUM_LOWER,
                                        SET_LIMITS_LUM_UPPER};
    int v[4];
    for (int k = 0; k < 4; k++) {
        v[k] = settings_int(names[k]);
        // A value of 0 or less covers missing, unparsable and negative limits. The fallback 55,
        // 75, 75 and 90 are the table's defaults, so a mixed set is never used.
        if (v[k] <= 0) {
            /* One missing or unusable limit and the set is not trusted. */
            l->abs_lower = 55;
            l->abs_upper = 75;
            l->lum_lower = 75;
            l->lum_upper = 90;
            return;
        }
    }
    l->abs_lower = v[0];
    l->abs_upper = v[1];
    l->lum_lower = v[2];
    l->lum_upper = v[3];
}

void loop_read_night_fps(loop_limits *l)
{
    l->fps_night_limit = (float)settings_float(SET_LIMITS_FPS_NIGHT_LIMIT);
    // A negative limit falls back to 1.0, but 0 is kept, which turns off the low-rate evidence.
    // Fewer than one check falls back to 5.
    if (l->fps_night_limit < 0)
        l->fps_night_limit = 1.0f;
    l->fps_night_checks = settings_int(SET_LIMITS_FPS_NIGHT_CHECKS);
    if (l->fps_night_checks <= 0)
        l->fps_night_checks = 5;
}

void loop_read_conv_speed(loop_limits *l)
{
    int a = settings_int(SET_COUNTER_CONV_SPEED);
    if (a < 1 || a > 4) {
        VX_LOG("Unsupported convergence speed %d, supported range is 1-4", a);
        // Clamped to the nearer end: 0 or -3 give 1, and 9 gives 4.
        a = a > 4 ? 4 : 1;
    }
    l->conv_speed = a;
}

unsigned loop_tasks_due(int j)
{
    unsigned t = 0;
    // j is the iteration number before its increment. j = 0 gets every task; j = 300 gets all but
    // SANITY; j = 30 gets SCHEDULE and SAMPLE; j = 1000 gets every task.
    if (j % 100 == 0)
        t |= LOOP_TASK_SYNC | LOOP_TASK_DAY_B;
    if (j % 30 == 0)
        t |= LOOP_TASK_SCHEDULE;
    if (j % 10 == 0)
        t |= LOOP_TASK_SAMPLE;
    if (j % 20 == 0)
        t |= LOOP_TASK_STORAGE;
    if (j % 1000 == 0)
        t |= LOOP_TASK_SANITY;
    return t;
}

static long usec_until(const struct timeval *deadline, const struct timeval *now)
{
    // Signed microseconds from now until the deadline, negative once the deadline has passed. The
    // seconds and microseconds are subtracted apart, so 1 s and -900000 µs make 100000.
    return (long)(deadline->tv_sec - now->tv_sec) * 1000000L + (long)(deadline->tv_usec - now->tv_usec);
}

int loop_analyse_due(int i, const struct timeval *deadline, const struct timeval *now)
{
    // The first ten iterations are always analysed. After that a frame is analysed once the
    // deadline is less than 100 ms away or already past.
    return i < 10 || usec_until(deadline, now) < 100000;
}

void loop_advance_deadline(struct timeval *deadline, const struct timeval *now)
{
    deadline->tv_usec += 200000;
    // Steps of 200 ms until the deadline is at least 100 ms ahead, so a late loop skips missed
    // slots. E.g. 150 ms behind: +200 gives 50 ms ahead, another +200 gives 250 ms ahead.
    while (usec_until(deadline, now) < 100000)
        deadline->tv_usec += 200000;
    // tv_usec may have grown past a second in the steps above; the excess is carried into tv_sec.
    while (deadline->tv_usec >= 1000000) {
        deadline->tv_usec -= 1000000;
        deadline->tv_sec += 1;
    }
}

void loop_night_test(loop_ctx *ctx, int lum, int abssum)
{
    loop_state *st = &ctx->st;
    const loop_limits *l = &ctx->limits;
    float fps = g_status.fps.load();
    // The per-cell limits are multiplied by ctx->cells, in long, before they are compared with
    // abssum; e.g. 55 with 1200 cells gives 66000.
    long lower = (long)l->abs_lower * ctx->cells;
    long upper = (long)l->abs_upper * ctx->cells;

    if (!g_status.nightmode) {
        // Entering needs one sign of darkness: a low rate, low luminance or low activity. It is
        // counted only while inside the schedule.
        bool evidence = fps < l->fps_night_limit || lum < l->lum_lower || abssum < lower;
        if (!evidence || !g_status.schenabled)
            return;
        if (++st->night_counter < l->fps_night_checks)
            return;
        VX_LOG("Entering dark night mode\n");
        // The counter restarts at 0, so counting toward leaving begins afresh.
        st->night_counter = 0;
        VX_LOG("  fps: %f|%f", (double)fps, (double)l->fps_night_limit);
        VX_LOG("  lum: %d|%d", lum, l->lum_lower);
        VX_LOG("  asum: %d|%ld", abssum, lower);
        g_status.nightmode = 1;
        param_add_error("NIGHTERROR", k_night_text);
        return;
    }
    // Leaving needs all three above their limits at once, and the luminance limit for leaving is
    // the upper one. Values between lower and upper neither enter nor leave.
    bool evidence = fps > l->fps_night_limit && lum > l->lum_upper && abssum > upper;
    if (!evidence)
        return;
    if (++st->night_counter < l->fps_night_checks)
        return;
    VX_LOG("Leaving night mode\n");
    VX_LOG("  fps: %f|%f", (double)fps, (double)l->fps_night_limit);
    VX_LOG("  lum: %d|%d", lum, l->lum_upper);
    VX_LOG("  asum: %d|%ld", abssum, upper);
    param_remove_error(k_night_text);
    g_status.nightmode = 0;
    st->window = 0;
    st->night_counter = 0;
    /* The iteration number restarts: this iteration's periodic tasks run as
     * for iteration 0 (all of them), and i is 1 afterwards. */
    st->i = 0;
}

int loop_day_rule_a(const struct tm *local, int start_day)
{
    // A day of month different from the start day, between 0:00 and 0:04, gives 2. E.g. started on
    // the 14th and checked on the 15th at 0:03 gives 2; at 0:05 it gives 0.
    if (local->tm_mday != start_day && local->tm_hour == 0 && local->tm_min < 5) {
        VX_LOG("-----Restarting due to day shift..\n");
        return 2;
    }
    return 0;
}

int loop_day_rule_b(const struct tm *local, int start_day)
{
    // Any change of day gives at least 1, and 2 only before 0:15; e.g. on a new day at 0:10 it
    // gives 2, at 9:30 it gives 1.
    if (local->tm_mday == start_day)
        return 0;
    VX_LOG("Might rebooting due to day shift..(hour=%d,minute=%d", local->tm_hour, local->tm_min);
    if (local->tm_hour == 0 && local->tm_min < 15) {
        VX_LOG("Seems like it is time, rebooting.");
        return 2;
    }
    VX_LOG("Not time yet, only restarting service.");
    return 1;
}

void loop_start(loop_ctx *ctx, const struct timeval *now)
{
    // Both the rate reference and the deadline start at the given time, so the first frames are
    // due at once.
    ctx->st.fps_ref = *now;
    ctx->st.deadline = *now;
}

static void analyse(loop_ctx *ctx, const struct timeval *now)
{
    loop_state *st = &ctx->st;
    const chain_maps maps = {ctx->blocks, ctx->eroded, ctx->dilated, ctx->guard};
    int model_rc = VX_OK;
    // The model's status comes back apart from the chain's result. Both are only logged, and the
    // steps below still run.
    int rc = chain_frame(ctx->model, ctx->frame, &maps, &model_rc);
    if (model_rc != VX_OK)
        VX_LOG("bgPatch: %s\n", vx_status_text(model_rc));
    if (rc == CHAIN_ERODE_FAILED)
        VX_LOG("erode failed");
    if (rc == CHAIN_DILATE_FAILED)
        VX_LOG("dilate failed");
    if (rc == CHAIN_GUARD_FAILED)
        VX_LOG("jump guard failed");
    // Warm-up and night mode only feed the model: no deadline step, no counters and no
    // accumulation.
    if (st->i < 10 || g_status.nightmode)
        return;
    // The deadline moves only for frames that count, so during warm-up loop_analyse_due is passed
    // through i < 10 alone.
    loop_advance_deadline(&st->deadline, now);
    st->window += 1;
    // Past 60000, fcnt goes back to 10000: 60000, 60001, then 10000.
    st->fcnt = st->fcnt <= 60000 ? st->fcnt + 1 : 10000;
    /* The night counter's decay goes with the accumulated frames, once per
     * frame whose count is 3 mod 4. Tied to the loop's iterations instead, it
     * would run every iteration while fcnt stands still (in night mode), and
     * a night begun with fcnt at 3 mod 4 could never be left. */
    if (st->fcnt % 4 == 3 && st->night_counter > 0)
        st->night_counter--;
    if (ctx->store) {
        hmpdata_lock(ctx->store);
        heatmap *live[HMPDATA_LIVE_MAPS];
        int n = 0;
        // The live maps are collected under the store's lock. Maps the store returns as null are
        // left out, so n may be below HMPDATA_LIVE_MAPS.
        for (int k = 0; k < HMPDATA_LIVE_MAPS; k++)
            if ((live[n] = hmpdata_live_map(ctx->store, k)) != nullptr)
                n++;
        heatmap_accum_fg_maps(live, n, ctx->dilated);
        hmpdata_unlock(ctx->store);
    }
    // Runs after the lock is released, with conv_speed, which loop_read_conv_speed keeps within 1
    // to 4.
    chain_smooth(ctx->smoothed->data, ctx->blocks->data, ctx->blocks->width * ctx->blocks->height,
                 ctx->limits.conv_speed);
    anon_set_fgbg(ctx->smoothed->data, ctx->smoothed->width, ctx->smoothed->height, ctx->smoothed->stride);
}

/* The live maps average over 1, 5 and 30 minutes at the measured rate. */
static void set_windows(loop_ctx *ctx)
{
    float hmp = g_status.hmp_fps.load();
    // Window lengths in frames at the heat map rate; e.g. 5 frames a second gives 300, 1500 and
    // 9000.
    const uint32_t windows[HMPDATA_LIVE_MAPS] = {(uint32_t)(hmp * 60), (uint32_t)(hmp * 5 * 60),
                                                 (uint32_t)(hmp * 30 * 60)};
    hmpdata_lock(ctx->store);
    for (int k = 0; k < HMPDATA_LIVE_MAPS; k++) {
        heatmap *m = hmpdata_live_map(ctx->store, k);
        if (m)
            heatmap_set_window(m, windows[k]);
    }
    hmpdata_unlock(ctx->store);
}

/* The counters the status pages show, and a new rate window. */
static void publish_counters(loop_ctx *ctx)
{
    // When disabled or outside the schedule the pages show zeros. The count shown is the iteration
    // number, not st->fcnt.
    if (g_status.enabled && g_status.schenabled) {
        g_status.fcnt = ctx->st.i;
        g_status.abssum = ctx->model ? bgPatch_abssum(ctx->model) : 0;
    } else {
        g_status.fcnt = 0;
        g_status.abssum = 0;
    }
    // window restarts at each publish, so each rate is measured over one fresh window.
    ctx->st.window = 0;
}

static void measure_rate(loop_ctx *ctx)
{
    loop_state *st = &ctx->st;
    struct timeval t;
    vx_clock_now(&t);
    float previous = g_status.fps.load();
    if (st->i == 0) {
        /* The first rate is measured from the first frame: a rate over the
         * microseconds since start-up would read thousands of frames a second. */
        st->fps_ref = t;
        publish_counters(ctx);
        return;
    }
    float elapsed = (float)(t.tv_sec - st->fps_ref.tv_sec) + (float)(t.tv_usec - st->fps_ref.tv_usec) / 1000000.0f;
    float fps = previous, hmp = g_status.hmp_fps.load();
    if (elapsed > 0) { /* a clock that stood still gives no rate */
        // The rate is iterations and the heat map rate is analysed frames, both over the same
        // seconds. E.g. a window of 100 iterations in 5 s with 25 frames analysed gives 20 and 5.
        fps = (float)LOOP_RATE_WINDOW / elapsed;
        hmp = (float)st->window / elapsed;
    }
    g_status.fps = fps;
    g_status.hmp_fps = hmp;
    printf("fps (%d): %f <- %f (%f, %d)\n", st->i, (double)fps, (double)previous, (double)hmp, st->fcnt);
    fflush(stdout);
    st->fps_ref = t;
    // Only at multiples of 1000 iterations, and only when the rate moved more than 30% either way,
    // does the line reach the log; stdout gets it every time.
    if (st->i % 1000 == 0 && previous > 0 && (fps / previous > 1.3f || fps / previous < 0.7f))
        VX_LOG("fps (%d): %f <- %f (%f, %d)\n", st->i, (double)fps, (double)previous, (double)hmp, st->fcnt);
    publish_counters(ctx);
}

/* Inside the counting schedule and not a holiday. */
static int schedule_open_now(const struct tm *local)
{
    // A holiday closes the schedule even within its hours.
    return schedule_inside(local) && !holiday_today(g_holidays.list, g_holidays.count);
}

static void evaluate_schedule(const struct tm *local)
{
    if (schedule_open_now(local)) {
        // Errors are added or removed only when the state changes, so each transition is logged
        // once.
        if (!g_status.schenabled) {
            VX_LOG("enabling according to schedule\n");
            param_remove_error(k_schedule_text);
            g_status.schenabled = 1;
        }
    } else if (g_status.schenabled) {
        VX_LOG("disabling according to schedule\n");
        param_add_error("SCHEDULEERROR", k_schedule_text);
        g_status.schenabled = 0;
    }
}

void loop_iteration(loop_ctx *ctx)
{
    loop_state *st = &ctx->st;
    // While disabled or outside the schedule, each iteration sleeps 10 ms before taking a frame.
    if (!g_status.enabled || !g_status.schenabled)
        vx_clock_sleep_us(10000);

    const unsigned char *frame = ctx->cap ? cap_get_image(ctx->cap) : nullptr;
    struct timeval work_start;
    vx_clock_now(&work_start);

    /* Only the frames used are turned into luma: the analysed ones (about 5
     * of the 20 a second), which also feed the coarse view, and while the
     * analysis is off every fourth frame for the coarse view alone. */
    struct timeval now = work_start;
    bool analyse_now = g_status.enabled && frame && loop_analyse_due(st->i, &st->deadline, &now);
    unsigned char *luma = nullptr;
    if (frame && (analyse_now || (!g_status.enabled && st->i % 4 == 0)))
        luma = cap_luma(ctx->cap, frame);
    if (luma) {
        ctx->frame->data = luma;
        anon_set_lowres(luma, ctx->frame->width, ctx->frame->height, ctx->frame->stride,
                        ctx->store ? ctx->store->rotated : 0);
    }
    if (analyse_now && luma)
        analyse(ctx, &now);

    // Starting at iteration 200, every 100 iterations the window lengths follow the measured rate.
    if (ctx->store && st->i > 100 && st->i % 100 == 0)
        set_windows(ctx);
    if (st->i % LOOP_RATE_WINDOW == 0)
        measure_rate(ctx);
    // Only while enabled, on every tenth iteration from 310 on, since 301 itself is not a multiple
    // of 10.
    if (g_status.enabled && st->i % 10 == 0 && st->i >= 301)
        /* The emulated camera reports no luminance: cap_get_luminance is
         * always 100, so night mode is decided by the activity sum alone. */
        loop_night_test(ctx, ctx->cap ? cap_get_luminance(ctx->cap) : 0,
                        ctx->model ? bgPatch_abssum(ctx->model) : 0);

    int j = st->i;
    st->i += 1;
    // Tasks are chosen from the number before the increment. So iteration 0, and the iteration
    // that left night mode by setting i to 0, run every task.
    unsigned tasks = loop_tasks_due(j);
    struct tm local;
    // local is filled only when a task that reads it is due; otherwise it stays unset.
    if (tasks & (LOOP_TASK_SYNC | LOOP_TASK_SCHEDULE | LOOP_TASK_DAY_B))
        vx_clock_local(now.tv_sec, &local);
    if (tasks & LOOP_TASK_SYNC) {
        if (ctx->store) {
            hmpdata_live_sync(ctx->store, 0);
            hmpdata_history_update(ctx->store, 0);
        }
        int q = loop_day_rule_a(&local, st->start_day);
        if (q)
            ctx->doquit->store(q);
    }
    if (tasks & LOOP_TASK_SCHEDULE)
        evaluate_schedule(&local);
    if (ctx->store && g_rois_flag) {
        // Fewer than ROI_COUNT regions sampled starts the repair of the stored regions, whose
        // write leads to a restart.
        if ((tasks & LOOP_TASK_SAMPLE) &&
            hmpdata_sample_regions(ctx->store, ctx->smoothed->data, ctx->region_mask, g_status.schenabled.load()) <
                ROI_COUNT)
            configure_repair_regions();
        if ((tasks & LOOP_TASK_STORAGE) && g_rois_flag) {
            hmpdata_update_5min(ctx->store, 0);
            hmpdata_update_20s(ctx->store, 0);
            hmpdata_update_15min(ctx->store, 0);
            hmpdata_update_1min(ctx->store, 0);
        }
    }
    if ((tasks & LOOP_TASK_SANITY) && platform_sanity_check() != 0)
        VX_LOG("sanity check failed\n");
    if (frame)
        cap_release_image(ctx->cap, frame);
    // Any changed parameter, including the repair above or a store clear, stores 1 so the loop
    // ends after this iteration.
    if (param_changed()) {
        VX_LOG("Parameters updated, restarting...\n");
        ctx->doquit->store(1);
    }
    // Runs after the parameter check, so a 1 or 2 from rule B replaces the 1 stored there on the
    // same iteration.
    if (tasks & LOOP_TASK_DAY_B) {
        int q = loop_day_rule_b(&local, st->start_day);
        if (q)
            ctx->doquit->store(q);
    }
    struct timeval work_end;
    vx_clock_now(&work_end);
    // Measured from after the frame was taken, so neither the sleep nor the wait for the frame
    // counts.
    metrics_note_loop((double)(work_end.tv_sec - work_start.tv_sec) +
                      (double)(work_end.tv_usec - work_start.tv_usec) / 1e6);
    watchdog_kick();
}

void loop_run(loop_ctx *ctx)
{
    // doquit is read only between iterations, so a quit value takes effect once the current
    // iteration has finished.
    while (ctx->doquit->load() == 0)
        loop_iteration(ctx);
}
