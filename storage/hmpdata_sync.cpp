/* hmpdata_sync: the periodic updates of the ring files (fine 20-second
 * maxima, 5-minute means, heat minutes per 15 minutes, people per minute),
 * their flash copies, the live-map sync and the stored 5-minute maps.
 *
 * Each update is gated by its own clock and writes the record of the slot
 * that has just ended; the loop may call it as often as it likes. All of them
 * run on the loop's thread under the store's lock, which only guards against
 * hmpdata_clear() unmapping the files from the web thread meanwhile. */
#include "storage/hmpdata_internal.h"

#include "analysis/heatmap.h"
#include "common/vx_clock.h"
#include "platform/lib/camroot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

static const hmpdata_copy_msgs k_hval_copy = {"Failed open hvalfile copy", "Failed open hvalfile copy",
                                              "Failed to write to hvalfile copy"};
static const hmpdata_copy_msgs k_hvalmin_copy = {"Failed open hvalminfile copy", "Failed offset on hvalminfile copy",
                                                 "Failed to write to hvalminfile copy"};
static const hmpdata_copy_msgs k_people_copy = {"Failed open hvalpeoplefile copy",
                                                "Failed offset on hvalpeoplefile copy",
                                                "Failed to write to hvalpeoplefile copy"};

static time_t clock_now(time_t now)
{
    return now ? now : vx_clock_time();
}

static uint32_t slot_start(time_t now, uint32_t samptime)
{
    return (uint32_t)(now / samptime * samptime);
}

/* Whether a gated update is due: a whole sample time since its last record. */
static bool due(time_t now, uint32_t last, uint32_t samptime)
{
    return (int64_t)now - (int64_t)last >= (int64_t)samptime;
}

/* The flash copy gets the record with a zero slot time first, then the slot
 * time on its own: the record is one write at its offset, and a crash or a
 * torn write (a record may straddle a page) leaves the slot empty, never a
 * new time over old values or the reverse. The time is the record's first
 * word, so any partial first write has already zeroed it. */
void hmpdata_copy_record(const char *camera_path, long off, const uint32_t *rec, int size,
                         const hmpdata_copy_msgs *msgs)
{
    int fd = open(cam_path(camera_path).c_str(), O_RDWR);
    if (fd < 0) {
        VX_LOG("%s", msgs->open);
        return;
    }
    if (lseek(fd, off, SEEK_SET) != off) {
        VX_LOG("%s", msgs->offset);
        close(fd);
        return;
    }
    uint32_t buf[2 + HMPDATA_MIN_K];
    memcpy(buf, rec, (size_t)size);
    buf[0] = 0;
    if (write(fd, buf, (size_t)size) != size || pwrite(fd, rec, 4, off) != 4)
        VX_LOG("%s", msgs->write);
    close(fd);
}

/* Values of a fine record when its stored slot time lies within the
 * tolerance of `expected`; null otherwise. */
static const uint32_t *fine_record(const hmpdata *c, uint32_t expected)
{
    const uint32_t *rec = c->superres + (size_t)hmpdata_index(expected, HVAL_SUPERRES_SAMPTIME, HVAL_SUPERRES_SAMPLES) *
                                            (HVAL_RECORD / 4);
    int64_t off = (int64_t)rec[0] - (int64_t)expected;
    if (off < -HMPDATA_TOLERANCE || off > HMPDATA_TOLERANCE)
        return nullptr;
    return rec + 2;
}

/* Largest heat of region r among the fine records stamped t, t + 20 and
 * t + 40 that count; 0 when none does. */
static uint16_t minute_heat(const hmpdata *c, uint32_t t, int r)
{
    uint32_t h = 0;
    for (uint32_t e = t; e < t + 60; e += HVAL_SUPERRES_SAMPTIME) {
        const uint32_t *v = fine_record(c, e);
        if (v && v[r] > h)
            h = v[r];
    }
    return (uint16_t)h;
}

void hmpdata_update_20s(hmpdata *c, time_t now)
{
    now = clock_now(now);
    std::lock_guard<std::mutex> hold(c->lock);
    if (!c->superres || !due(now, c->last_superres, HVAL_SUPERRES_SAMPTIME))
        return;
    uint32_t t = slot_start(now, HVAL_SUPERRES_SAMPTIME);
    uint32_t i = hmpdata_index(t, HVAL_SUPERRES_SAMPTIME, HVAL_SUPERRES_SAMPLES);
    hmpdata_publish(c->superres + (size_t)i * (HVAL_RECORD / 4), t, c->max20, HMPDATA_HEAT_K);
    for (int r = 0; r < HMPDATA_HEAT_K; r++) {
        c->sum[r] += c->max20[r];
        c->max20[r] = 0;
    }
    c->sum_count++;
    if (msync(c->superres, c->len_superres, MS_SYNC) != 0)
        VX_LOG("Failed to msync hmpdata");
    c->last_superres = t;
}

void hmpdata_update_5min(hmpdata *c, time_t now)
{
    now = clock_now(now);
    std::lock_guard<std::mutex> hold(c->lock);
    if (!c->hval || !due(now, c->last_hval, HVAL_SAMPTIME))
        return;
    uint32_t t = slot_start(now, HVAL_SAMPTIME);
    uint32_t i = hmpdata_index(t, HVAL_SAMPTIME, HVAL_SAMPLES);
    uint32_t count = c->sum_count ? c->sum_count : 1;
    uint32_t rec[HVAL_RECORD / 4] = {t, 0};
    for (int r = 0; r < HMPDATA_HEAT_K; r++) {
        rec[2 + r] = c->sum[r] / count;
        c->sum[r] = 0;
    }
    c->sum_count = 0;
    hmpdata_publish(c->hval + (size_t)i * (HVAL_RECORD / 4), t, rec + 2, HMPDATA_HEAT_K);
    if (msync(c->hval, c->len_hval, MS_SYNC) != 0)
        VX_LOG("Failed to msync hmpdata");
    c->last_hval = t;
    hmpdata_copy_record(HVALFILE_COPY, (long)i * HVAL_RECORD, rec, HVAL_RECORD, &k_hval_copy);
}

void hmpdata_update_15min(hmpdata *c, time_t now)
{
    now = clock_now(now);
    std::lock_guard<std::mutex> hold(c->lock);
    if (!c->hvalmin || !c->superres || !due(now, c->last_hvalmin, HVALMIN_SAMPTIME))
        return;
    uint32_t t = slot_start(now, HVALMIN_SAMPTIME);
    uint32_t i = hmpdata_index(t, HVALMIN_SAMPTIME, HVALMIN_SAMPLES);
    uint32_t rec[HVALMIN_RECORD / 4] = {t, 0};
    uint32_t *counts = rec + 2; /* per region: high, mid, low */
    for (uint32_t m = t - HVALMIN_SAMPTIME; m < t; m += 60) {
        for (int r = 0; r < ROI_COUNT; r++) {
            int h = minute_heat(c, m, r);
            if (h > c->rois[r].high_t)
                counts[3 * r]++;
            else if (h > c->rois[r].low_t)
                counts[3 * r + 1]++;
            else
                counts[3 * r + 2]++;
        }
    }
    uint32_t s0 = counts[0] + counts[1] + counts[2], s1 = counts[3] + counts[4] + counts[5],
             s2 = counts[6] + counts[7] + counts[8];
    if (s0 != 15 || s1 != s0 || s2 != s1)
        VX_LOG("WARNING minutes of heat does not sum up %d|%d|%d||%d|%d|%d||%d|%d|%d", counts[0], counts[1], counts[2],
               counts[3], counts[4], counts[5], counts[6], counts[7], counts[8]);
    hmpdata_publish(c->hvalmin + (size_t)i * (HVALMIN_RECORD / 4), t, counts, HMPDATA_MIN_K);
    if (msync(c->hvalmin, c->len_hvalmin, MS_SYNC) != 0)
        VX_LOG("Failed to msync hmpdata minute vals");
    c->last_hvalmin = t;
    hmpdata_copy_record(HVALMINFILE_COPY, (long)i * HVALMIN_RECORD, rec, HVALMIN_RECORD, &k_hvalmin_copy);
}

/* Piecewise linear from (0, 0) through (low_t, mid_peop) and (high_t,
 * high_peop) to (100, max_peop + 1), in 64-bit so large limits cannot
 * overflow. Each segment is taken only when it has a width, so no division
 * by zero: low_t <= 0 leaves the first segment empty, high_t <= low_t the
 * middle one; high_t >= 100 leaves the top segment without width, and a heat
 * at or above such a limit counts high_peop (the value the segment starts
 * at). */
uint16_t hmpdata_people(const roi_region *r, int h)
{
    return (uint16_t)roi_people(r, h); /* the ring keeps 16 bits */
}

void hmpdata_update_1min(hmpdata *c, time_t now)
{
    now = clock_now(now);
    std::lock_guard<std::mutex> hold(c->lock);
    if (!c->people || !c->superres || !due(now, c->last_people, HVALPEOPLE_SAMPTIME))
        return;
    uint32_t t = slot_start(now, HVALPEOPLE_SAMPTIME);
    uint32_t i = hmpdata_index(t, HVALPEOPLE_SAMPTIME, HVALPEOPLE_SAMPLES);
    uint32_t rec[HVAL_RECORD / 4] = {t, 0};
    for (int r = 0; r < ROI_COUNT; r++)
        rec[2 + r] = hmpdata_people(&c->rois[r], minute_heat(c, t - 60, r));
    hmpdata_publish(c->people + (size_t)i * (HVAL_RECORD / 4), t, rec + 2, HMPDATA_HEAT_K);
    if (msync(c->people, c->len_people, MS_SYNC) != 0)
        VX_LOG("Failed to msync hmpdata people vals");
    c->last_people = t;
    hmpdata_copy_record(HVALPEOPLEFILE_COPY, (long)i * HVAL_RECORD, rec, HVAL_RECORD, &k_people_copy);
}

void hmpdata_live_sync(hmpdata *c, time_t now)
{
    now = clock_now(now);
    std::lock_guard<std::mutex> hold(c->lock);
    if (!c->live_sync || (int64_t)now - (int64_t)*c->live_sync < 60)
        return;
    struct tm tm;
    char text[64];
    vx_clock_local(now, &tm);
    printf("Time to sync live data: %s", asctime_r(&tm, text));
    *c->live_sync = (uint32_t)now;
    if (msync(c->live, c->len_live, MS_SYNC) != 0)
        VX_LOG("Failed to msync hmpdata_live");
}

void hmpdata_history_update(hmpdata *c, time_t now)
{
    now = clock_now(now);
    std::lock_guard<std::mutex> hold(c->lock);
    if (!c->live || !c->history_cells || !due(now, c->last_history, MAP_HISTORY_SAMPTIME))
        return;
    uint32_t t = slot_start(now, MAP_HISTORY_SAMPTIME);
    c->last_history = t;
    const heatmap *m = hmpdata_live_map(c, 1);
    /* Nothing accumulated yet, or headers not written: nothing to keep. */
    if (m->count == 0 || m->width != (uint32_t)c->width / 8 || m->height != (uint32_t)c->height / 8)
        return;
    map_history_average(m, c->history_cells);
    map_history_store(&c->history, t, m->count, c->history_cells);
}

int hmpdata_ring_get(hmpdata *c, int ring, uint32_t t, uint32_t *values)
{
    std::lock_guard<std::mutex> hold(c->lock);
    switch (ring) {
    case HMP_RING_HVAL:
        if (!c->hval)
            return -1;
        return hmpdata_fetch(c->hval + (size_t)hmpdata_index(t, HVAL_SAMPTIME, HVAL_SAMPLES) * (HVAL_RECORD / 4), t,
                             values, HMPDATA_HEAT_K);
    case HMP_RING_SUPERRES:
        if (!c->superres)
            return -1;
        return hmpdata_fetch(c->superres + (size_t)hmpdata_index(t, HVAL_SUPERRES_SAMPTIME, HVAL_SUPERRES_SAMPLES) *
                                               (HVAL_RECORD / 4),
                             t, values, HMPDATA_HEAT_K);
    case HMP_RING_MIN:
        if (!c->hvalmin)
            return -1;
        return hmpdata_fetch(c->hvalmin +
                                 (size_t)hmpdata_index(t, HVALMIN_SAMPTIME, HVALMIN_SAMPLES) * (HVALMIN_RECORD / 4),
                             t, values, HMPDATA_MIN_K);
    case HMP_RING_PEOPLE:
        if (!c->people)
            return -1;
        return hmpdata_fetch(c->people +
                                 (size_t)hmpdata_index(t, HVALPEOPLE_SAMPTIME, HVALPEOPLE_SAMPLES) * (HVAL_RECORD / 4),
                             t, values, HMPDATA_HEAT_K);
    default:
        return -1;
    }
}
