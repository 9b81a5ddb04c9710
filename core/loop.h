/* loop: the analysis loop and its operating states.
 *
 * Each iteration takes one paced frame, analyses it when the 200 ms analysis
 * grid says so, and runs periodic tasks chosen by the iteration number: rate
 * measurement, night-mode tests, the counting schedule, region heat values,
 * storage syncs, platform checks and the day-change restart rules. The pieces
 * are separate functions so each rule can be checked on its own. */
#pragma once

#include <atomic>
#include <ctime>
#include <sys/time.h>

struct VX_Image;
struct cap_handle;
struct bgPatch;
struct hmpdata;
struct jumpguard;

struct loop_limits {
    int abs_lower, abs_upper; /* per cell; times N gives the activity limits */
    int lum_lower, lum_upper;
    float fps_night_limit;
    int fps_night_checks;
    int conv_speed; /* 1..4: weight of new foreground in the smoothed map */
};

struct loop_state {
    int i;             /* iteration number */
    int fcnt;          /* analysed-and-accumulated frame counter */
    int window;        /* frames accumulated since the last rate measurement */
    int night_counter; /* evidence for entering or leaving night mode */
    struct timeval deadline;
    struct timeval fps_ref;
    int start_day; /* day of month at start-up */
};

struct loop_ctx {
    std::atomic<int> *doquit;
    cap_handle *cap;
    bgPatch *model;
    jumpguard *guard; /* keyframes of a compressed source are not foreground; may be null */
    VX_Image *frame, *blocks, *smoothed, *eroded, *dilated;
    hmpdata *store;              /* ring files and live heat maps; may be null */
    unsigned char *region_mask;  /* N bytes of scratch for one region at a time */
    int cells; /* N, the foreground cells */
    loop_limits limits;
    loop_state st;
};

/* Configuration, read once at start-up. */
void loop_read_activity_limits(loop_limits *l);
void loop_read_night_fps(loop_limits *l);
void loop_read_conv_speed(loop_limits *l);

/* Iterations between two rate measurements: the captured-frame rate is this
 * many frames over the time they took. */
enum { LOOP_RATE_WINDOW = 50 };

/* Periodic tasks due at iteration number j (before it is incremented). */
enum {
    LOOP_TASK_SYNC = 1 << 0,     /* live sync and day-change rule A (j % 100) */
    LOOP_TASK_SCHEDULE = 1 << 1, /* schedule evaluation (j % 30) */
    LOOP_TASK_SAMPLE = 1 << 2,   /* region heat values (j % 10) */
    LOOP_TASK_STORAGE = 1 << 3,  /* ring-file updates (j % 20) */
    LOOP_TASK_SANITY = 1 << 4,   /* platform sanity check (j % 1000) */
    LOOP_TASK_DAY_B = 1 << 5,    /* day-change rule B (j % 100) */
};
unsigned loop_tasks_due(int j);

/* Whether a frame at `now` is analysed: warm-up, or within 100 ms of the grid. */
int loop_analyse_due(int i, const struct timeval *deadline, const struct timeval *now);
/* Moves the deadline to the next 200 ms grid point at least 100 ms after now. */
void loop_advance_deadline(struct timeval *deadline, const struct timeval *now);

/* Night-mode test for one iteration (i % 10 == 0, i >= 301, enabled). */
void loop_night_test(loop_ctx *ctx, int lum, int abssum);

/* Day-change rules; return the quit code they ask for (0 for none). */
int loop_day_rule_a(const struct tm *local, int start_day);
int loop_day_rule_b(const struct tm *local, int start_day);

/* Starts the loop state at `now` (fps reference and first deadline). */
void loop_start(loop_ctx *ctx, const struct timeval *now);
/* One iteration; the loop runs it while *doquit is 0. */
void loop_iteration(loop_ctx *ctx);
void loop_run(loop_ctx *ctx);
