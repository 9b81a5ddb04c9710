/* hval_events: queue events for other applications on the camera.
 *
 * Under the topic word "QueueEvent" the module raises
 *   - "EmptyRegion1".."EmptyRegion3": stateful, boolean "is_empty", following
 *     whether the region's people estimate is 0;
 *   - "Trigger1".."Trigger10": stateless, int "timestamp", one per entry of
 *     the trigger list ("name,people,seconds;" ...), fired when the region
 *     whose name begins with the entry's name has held at least that many
 *     people for longer than that many seconds, and again after the same wait
 *     while the condition holds. Triggers switched off leave only the
 *     empty-region events.
 * A worker thread evaluates both once a second while counting is inside the
 * schedule. Region names come from the labels of the heat limits. */
#pragma once

#include "analysis/roi.h"

#include <ctime>

enum { HVAL_EV_AREAS = 3, HVAL_EV_MAX_TRIGGERS = 10, HVAL_EV_NAME_LEN = 100 };

/* An event as it was sent, for a listener beside the camera's event system:
 * region 0..2; trigger 1..10, or 0 for an empty-region change. */
struct hval_ev_raised {
    int region;
    int trigger;
    int is_empty; /* empty-region changes: the new value */
    time_t now;
    const char *region_name;
};

/* Where the module reads the live region values and its configuration;
 * filled by the caller from the storage context and the settings. Both
 * functions are called on the worker thread for regions 0..2 and must not
 * block. The texts are read during the start only. */
struct hval_ev_source {
    void *ctx;
    int (*heat)(void *ctx, int region);                 /* live heat value, 0..100 */
    const roi_region *(*region)(void *ctx, int region); /* the region's limits */
    const char *heat_limits;                            /* region names: the labels of the heat limits */
    const char *triggers;                               /* the trigger list "name,people,seconds;" */
    int triggers_enabled;                               /* 0 leaves only the empty-region events */
    /* Told of every event sent, on the worker thread; may be null. Must not
     * block. */
    void (*raised)(void *sink, const hval_ev_raised *ev);
    void *sink;
};

/* Reads the configuration, declares the events and starts the worker.
 * 0, or -1 on failure (no events then). The source record is copied. */
int hval_ev_init(const hval_ev_source *src);
/* hval_ev_init without the worker when worker is 0: the caller then drives
 * the evaluation with hval_ev_pass. */
int hval_ev_start(const hval_ev_source *src, int worker);
/* One evaluation at time now: the worker's pass. Nothing while the counting
 * schedule is off or the module is not started. */
void hval_ev_pass(time_t now);
/* Stops the worker (waiting for its current pass) and frees everything. 0. */
int hval_ev_close(void);

/* One trigger as it runs: Trigger1 is out[0]. */
struct hval_ev_trigger_info {
    char region[HVAL_EV_NAME_LEN]; /* the name the trigger gave (a region name's beginning) */
    int people, seconds;
};
/* Copies the running triggers into out (room for max); how many. 0 when the
 * events do not run. Call between the start and the close. */
int hval_ev_triggers(hval_ev_trigger_info *out, int max);

/* People estimate of heat value h from the region's limits: piecewise linear
 * through (0, 0), (low_t, mid_peop), (high_t, high_peop), (100, max_peop + 1),
 * integer division; limits that would divide by zero give the segment's
 * start value. */
int hval_ev_people(int h, const roi_region *r);
