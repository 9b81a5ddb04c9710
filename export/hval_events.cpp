/* hval_events: turns the regions' people estimates into empty-region and
 * trigger events, evaluated once a second by a worker thread. */
#include "export/hval_events.h"

#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "common/vx_text.h"
#include "common/vx_state.h"
#include "export/vx_event.h"
#include "config/setting_parse.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <string>

#define EVENT_TOPIC "QueueEvent"
/* Trigger table: HVAL_EV_MAX_TRIGGERS triggers, then one entry per region
 * holding its empty-region event and state. */
enum { HVAL_EV_SLOTS = HVAL_EV_MAX_TRIGGERS + HVAL_EV_AREAS, HVAL_EV_EMPTY_SLOT = HVAL_EV_MAX_TRIGGERS };

struct hval_ev_area {
    int32_t low_t;  /* read and logged only */
    int32_t high_t; /* read and logged only */
    int32_t people; /* estimate of the last pass */
    char name[HVAL_EV_NAME_LEN];
};

struct hval_ev_trigger {
    char aname[HVAL_EV_NAME_LEN];
    vx_event_t *event;
    hval_ev_area *area;
    int32_t start;           /* when the condition was last armed */
    int32_t time_tresh;      /* seconds the condition must hold */
    int32_t trigger_on_high; /* people at or above which it holds */
    int32_t armed;           /* empty-region entries: the current "is_empty" */
};

struct hval_ev_data {
    hval_ev_source src = {};
    hval_ev_area *areas = nullptr;
    hval_ev_trigger *triggers = nullptr;
    int ntriggers = 0;
    std::atomic<int> quit{0};
    pthread_t worker = {};
    bool has_worker = false;
};

/* Written by init and close on the starting thread only; the worker gets the
 * record as its argument. */
static hval_ev_data *g_ev;


int hval_ev_people(int h, const roi_region *r)
{
    long long people = roi_people(r, h);
    return people > INT_MAX ? INT_MAX : people < INT_MIN ? INT_MIN : (int)people;
}

/* The heat-limits text: the region names and their limits, in region order. */
static int parse_areas(const char *text, hval_ev_area *areas)
{
    int values[ROI_COUNT][3] = {};
    char labels[ROI_COUNT][LIMITS_LABEL_LEN];
    static_assert((int)HVAL_EV_AREAS == (int)ROI_COUNT && (int)HVAL_EV_NAME_LEN == (int)LIMITS_LABEL_LEN, "one area per region");
    if (parse_limits(text, 2, values, labels) != 0)
        return -1;
    for (int k = 0; k < HVAL_EV_AREAS; k++) {
        memcpy(areas[k].name, labels[k], sizeof areas[k].name);
        areas[k].low_t = values[k][0];
        areas[k].high_t = values[k][1];
        areas[k].people = 0;
    }
    return 0;
}

/* The trigger list: entries "name,trigger_on_high,time_tresh;", at most ten
 * taken. Returns the number of triggers, or -1 when an entry is malformed
 * (which disables them all). */
static int parse_triggers(const char *text, hval_ev_data *d, time_t now)
{
    const char *p = text;
    int n = 0;
    trigger_entry entry;
    while (n < HVAL_EV_MAX_TRIGGERS) {
        int got = parse_trigger_next(&p, &entry);
        if (got == 0)
            break;
        if (got < 0)
            return -1;
        hval_ev_trigger *t = &d->triggers[n];
        t->start = (int32_t)now;
        t->armed = 0;
        std::string name(entry.name);
        int match = -1;
        for (int k = 0; k < HVAL_EV_AREAS; k++) {
            VX_LOG("Checking area %s == %s", d->areas[k].name, name.c_str());
            /* An empty name would be a prefix of every region; a name cut to
             * fit is longer than any region's. */
            if (!name.empty() && entry.name_len < sizeof entry.name &&
                strncmp(d->areas[k].name, name.c_str(), name.size()) == 0)
                match = k;
        }
        if (match < 0) {
            VX_LOG("Area name %s for this trigger doesn't exist, skipping\n", name.c_str());
            continue;
        }
        snprintf(t->aname, sizeof t->aname, "%s", entry.name);
        t->area = &d->areas[match];
        if (!entry.numbers_ok)
            return -1;
        t->trigger_on_high = entry.people;
        t->time_tresh = entry.seconds;
        n++;
    }
    return n;
}

static void free_data(hval_ev_data *d)
{
    if (!d)
        return;
    if (d->triggers)
        for (int i = 0; i < HVAL_EV_SLOTS; i++)
            vx_event_free(d->triggers[i].event);
    free(d->triggers);
    free(d->areas);
    delete d;
}

static void tell(const hval_ev_data *d, int region, int trigger, int is_empty, time_t now)
{
    if (!d->src.raised)
        return;
    hval_ev_raised ev = {region, trigger, is_empty, now, d->areas[region].name};
    d->src.raised(d->src.sink, &ev);
}

static void pass(hval_ev_data *d, time_t now)
{
    if (!g_status.schenabled.load())
        return;
    for (int k = 0; k < HVAL_EV_AREAS; k++) {
        const roi_region *r = d->src.region(d->src.ctx, k);
        if (!r)
            continue;
        int people = hval_ev_people(d->src.heat(d->src.ctx, k), r);
        d->areas[k].people = people;
        hval_ev_trigger *e = &d->triggers[HVAL_EV_EMPTY_SLOT + k];
        if (people > 0 && e->armed == 1) {
            int is_empty = 0;
            vx_event_send(e->event, &is_empty);
            e->armed = 0;
            tell(d, k, 0, is_empty, now);
        } else if (people == 0 && e->armed != 1) {
            int is_empty = 1;
            vx_event_send(e->event, &is_empty);
            e->armed = 1;
            tell(d, k, 0, is_empty, now);
        }
    }
    for (int i = 0; i < d->ntriggers; i++) {
        hval_ev_trigger *t = &d->triggers[i];
        if (t->area->people < t->trigger_on_high) {
            t->armed = 0;
        } else if (!t->armed) {
            t->armed = 1;
            t->start = (int32_t)now;
        } else if (llabs((long long)now - t->start) > t->time_tresh) {
            VX_LOG("Event trigger %d applies", i + 1);
            vx_event_send_trigger(t->event);
            t->armed = 0;
            tell(d, (int)(t->area - d->areas), i + 1, 0, now);
        }
    }
}

void hval_ev_pass(time_t now)
{
    if (g_ev)
        pass(g_ev, now);
}

static void *worker(void *arg)
{
    hval_ev_data *d = (hval_ev_data *)arg;
    while (!d->quit.load()) {
        vx_clock_sleep_us(1000000);
        if (d->quit.load())
            break;
        pass(d, vx_clock_time());
    }
    return nullptr;
}

/* Steps 3 to 6 of the start: the trigger table. */
static void read_triggers(hval_ev_data *d, const hval_ev_source *src)
{
    const char *events = src->triggers ? src->triggers : "";
    int n = -1;
    if (*events) {
        if (!src->triggers_enabled)
            return;
        n = parse_triggers(events, d, vx_clock_time());
    }
    if (n < 0) {
        VX_LOG("Unable to setup edata, no triggers used\n");
        return;
    }
    d->ntriggers = n;
    VX_LOG("parse evets success\n");
    for (int i = 0; i < n; i++)
        VX_LOG("aname: %s trigger_on_high: %d time_tresh: %d\n", d->triggers[i].aname, d->triggers[i].trigger_on_high,
               d->triggers[i].time_tresh);
}

int hval_ev_start(const hval_ev_source *src, int with_worker)
{
    VX_LOG("hval_ev_init\n");
    if (g_ev || !src || !src->heat || !src->region) {
        VX_LOG("hval_ev_init: %s\n", g_ev ? "already running" : "no data source");
        return -1;
    }
    hval_ev_data *d = new (std::nothrow) hval_ev_data;
    if (!d) {
        VX_LOG("Unable to allocate hval_ev_data\n");
        return -1;
    }
    d->areas = (hval_ev_area *)calloc(HVAL_EV_AREAS, sizeof *d->areas);
    if (!d->areas) {
        VX_LOG("Unable to allocate area data\n");
        free_data(d);
        return -1;
    }
    if (!src->heat_limits || parse_areas(src->heat_limits, d->areas) != 0) {
        VX_LOG("Unable to setup adata\n");
        free_data(d);
        return -1;
    }
    VX_LOG("parse tresholds success\n");
    for (int k = 0; k < HVAL_EV_AREAS; k++)
        VX_LOG("%d: low_t=%d high_t=%d\n", k, d->areas[k].low_t, d->areas[k].high_t);

    d->triggers = (hval_ev_trigger *)calloc(HVAL_EV_SLOTS, sizeof *d->triggers);
    if (!d->triggers) {
        VX_LOG("Unable to setup edata, no triggers used\n");
        free_data(d);
        return -1;
    }
    read_triggers(d, src);
    d->src = *src;
    d->src.heat_limits = d->src.triggers = nullptr; /* read: the caller's texts need not outlive the start */

    for (int i = 0; i < d->ntriggers; i++) {
        char name[32];
        snprintf(name, sizeof name, "Trigger%d", i + 1);
        d->triggers[i].event = vx_event_declare_trigger(EVENT_TOPIC, name);
    }
    for (int k = 0; k < HVAL_EV_AREAS; k++) {
        char name[32];
        int is_empty = 1;
        snprintf(name, sizeof name, "EmptyRegion%d", k + 1);
        hval_ev_trigger *e = &d->triggers[HVAL_EV_EMPTY_SLOT + k];
        e->event = vx_event_declare(EVENT_TOPIC, name, "is_empty", VX_EVENT_TYPE_BOOL, &is_empty, 0);
        e->armed = 1;
    }
    if (with_worker) {
        if (pthread_create(&d->worker, nullptr, worker, d) != 0) {
            VX_LOG("Unable to start the event thread\n");
            free_data(d);
            return -1;
        }
        d->has_worker = true;
    }
    g_ev = d;
    VX_LOG("hval_ev_init success\n");
    return 0;
}

int hval_ev_init(const hval_ev_source *src)
{
    return hval_ev_start(src, 1);
}

int hval_ev_close(void)
{
    VX_LOG("hval_ev_close\n");
    hval_ev_data *d = g_ev;
    if (!d)
        return 0;
    /* The worker sees the flag within its one-second sleep; joining it
     * (rather than cancelling) never leaves a send half done. */
    d->quit = 1;
    if (d->has_worker)
        pthread_join(d->worker, nullptr);
    g_ev = nullptr;
    free_data(d);
    return 0;
}

int hval_ev_triggers(hval_ev_trigger_info *out, int max)
{
    const hval_ev_data *d = g_ev;
    int n = 0;
    for (int i = 0; d && i < d->ntriggers && n < max; i++, n++) {
        snprintf(out[n].region, sizeof out[n].region, "%s", d->triggers[i].aname);
        out[n].people = d->triggers[i].trigger_on_high;
        out[n].seconds = d->triggers[i].time_tresh;
    }
    return n;
}
