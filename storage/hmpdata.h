/* hmpdata: the store of every statistic the analysis produces.
 *
 * Fixed-size ring files, memory-mapped for the life of the process: region
 * heat values at 20-second, 5-minute and 15-minute resolution, people
 * estimates per minute, and the three live heat maps. Working copies live in
 * "/tmp" (survive restarts); the long-lived rings also keep a copy on flash
 * (survives reboots) that receives one record at a time. Each ring record is
 * (slot time, reserved, values...); a record belongs to slot T only when its
 * stored time is T, so readers find records by time alone and need no lock.
 *
 * The frame loop (main thread) is the only writer. The context's mutex guards
 * the live heat maps (loop accumulating, pages copying) and the lifetime of
 * the mappings: hmpdata_clear() may unmap everything from the web thread
 * while the loop still runs until it notices the change flag, so every
 * access to a mapping checks for null under the lock. */
#pragma once

#include "analysis/roi.h"
#include "storage/map_history.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

struct heatmap;

enum {
    HVAL_SAMPTIME = 300,
    HVAL_SAMPLES = 8928, /* NDAYS days */
    NDAYS = 31,
    HVAL_SUPERRES_SAMPTIME = 20,
    HVAL_SUPERRES_SAMPLES = 8640, /* NDAYS_SR days */
    NDAYS_SR = 2,
    HVALMIN_SAMPTIME = 900,
    HVALMIN_SAMPLES = 8928, /* 93 days */
    HVALPEOPLE_SAMPTIME = 60,
    HVALPEOPLE_SAMPLES = 133920, /* 93 days */
    HMPDATA_LIVE_MAPS = 3,       /* 1, 5 and 30 minutes */
    HMPDATA_HEAT_K = 3,          /* values of a heat / people record */
    HMPDATA_MIN_K = 9,           /* values of a heat-minute record */
    HMPDATA_TOLERANCE = 20,      /* seconds a fine record may be off its slot */
};

#define HVALFILE "/tmp/hval.buf"
#define HVALFILE_COPY "/usr/local/packages/viru/localdata/hval.buf"
#define HVALFILE_SUPERRES "/tmp/hval-superres.buf"
#define HVALMINFILE "/tmp/hvalmin.buf"
#define HVALMINFILE_COPY "/usr/local/packages/viru/localdata/hvalmin.buf"
#define HVALPEOPLEFILE "/tmp/hvalpeople.buf"
#define HVALPEOPLEFILE_COPY "/usr/local/packages/viru/localdata/hvalpeople.buf"
#define LIVEFILE "/tmp/live-maps.buf"
/* The unfinished slots of a stopped service (storage/hmpdata_progress.cpp). */
#define HMPDATA_PROGRESS_FILE "/tmp/hmp-progress.buf"

/* Record sizes in bytes and whole file sizes (records, then 4 unused bytes). */
enum {
    HVAL_RECORD = 8 + 4 * HMPDATA_HEAT_K,
    HVALMIN_RECORD = 8 + 4 * HMPDATA_MIN_K,
    HVAL_FILE_SIZE = HVAL_SAMPLES * HVAL_RECORD + 4,
    HVAL_SUPERRES_FILE_SIZE = HVAL_FILE_SIZE, /* only the first 8640 records used */
    HVALMIN_FILE_SIZE = HVALMIN_SAMPLES * HVALMIN_RECORD + 4,
    HVALPEOPLE_FILE_SIZE = HVALPEOPLE_SAMPLES * HVAL_RECORD + 4,
};

/* The rings, for hmpdata_ring_get(). */
enum { HMP_RING_HVAL, HMP_RING_SUPERRES, HMP_RING_MIN, HMP_RING_PEOPLE };

/* What the store's pages show of the configuration, handed down by the core
 * once at start-up (the configuration does not change while the process
 * runs). */
struct hmpdata_settings {
    char name[10240];       /* the counter's name as stored (a stored value's most), for pages and exports */
    char serial[64];        /* the camera's serial number */
    int heat_opacity;       /* heat-map pictures: parameter values as stored; */
    int background_opacity; /* 0 stands for the picture's own default */
    void (*cleared)(void);  /* called after clear-data removed the rings (the service restarts) */
};

/* The store context: one per process, long-lived (the mutex outlives
 * hmpdata_close, see there). */
struct hmpdata {
    unsigned char *mask; /* N bytes, 1 = cell counted in heat-map pictures */
    int n;               /* N, cells of the block grid */
    map_history history; /* stored 5-minute maps */
    uint32_t *live;      /* the three live maps, then the live sync time */
    size_t len_live;
    uint32_t *live_sync; /* last word of the live-maps file */
    uint32_t *hval;
    size_t len_hval;
    uint32_t last_hval;
    uint32_t sum[HMPDATA_HEAT_K]; /* fine maxima since the last heat record */
    uint32_t sum_count;
    roi_region rois[ROI_COUNT]; /* filled by roi_parse() after the open */
    uint32_t *hvalmin;
    size_t len_hvalmin;
    uint32_t last_hvalmin;
    uint32_t *people;
    size_t len_people;
    uint32_t last_people;
    uint32_t *superres;
    size_t len_superres;
    uint32_t last_superres;
    uint32_t max20[HMPDATA_HEAT_K]; /* largest sampled value since the last fine record */
    std::mutex lock;                /* the heat-map lock */

    /* Below: not part of the stored layout, this process only. */
    hmpdata_settings cfg;                 /* set by the core after the open */
    std::atomic<int> heat_now[ROI_COUNT]; /* current region heat values, read by other threads */
    int width, height;                    /* analysis frame in pixels */
    int rotated;                          /* 1 when the picture is upside down (set by the core) */
    uint32_t last_history;                /* slot time of the last stored 5-minute map */
    unsigned char *history_cells;         /* N bytes of scratch for the stored map */
};

/* Opens (creating as needed) all five files and the 5-minute map history for
 * an analysis frame of width x height pixels; now = 0 reads the clock. Each
 * ring's first record is written at its next slot boundary. 0, or 1 when a
 * file cannot be created, filled, opened or mapped (logged): the service
 * must not run on a ring it cannot write, and hmpdata_close releases what
 * was opened. */
int hmpdata_open(hmpdata *c, int width, int height, time_t now);

/* The unfinished slots across a restart: hmpdata_close saves the gathered
 * samples and each ring's last slot; hmpdata_open takes back, once, what
 * still belongs to the current slot or the one that ended meanwhile, so a
 * slot spanning the restart keeps the samples from before it. A clear
 * forgets them. */
void hmpdata_save_progress(hmpdata *c);
void hmpdata_resume_progress(hmpdata *c, time_t now);
void hmpdata_forget_progress(void);

/* Writes the live maps' headers at start-up: sizes for the frame, windows
 * 300, 1500 and 9000 frames, time 0; accumulated cells are kept. */
void hmpdata_live_init(hmpdata *c);

/* The heat-map lock. The loop holds it while it accumulates into the live
 * maps or changes their windows; pages hold it while they copy a map. */
void hmpdata_lock(hmpdata *c);
void hmpdata_unlock(hmpdata *c);
/* Live map k (0 = 1 minute, 1 = 5 minutes, 2 = 30 minutes); call with the
 * lock held. Null when k is out of range or the store is closed. */
heatmap *hmpdata_live_map(hmpdata *c, int k);

/* The four updates, each gated by its own clock (calling more often is
 * harmless). The loop calls them in this order every 20 iterations. */
void hmpdata_update_5min(hmpdata *c, time_t now);
void hmpdata_update_20s(hmpdata *c, time_t now);
void hmpdata_update_15min(hmpdata *c, time_t now);
void hmpdata_update_1min(hmpdata *c, time_t now);
/* Flushes the live maps, at most once a minute. */
void hmpdata_live_sync(hmpdata *c, time_t now);
/* Stores the 5-minute live map in the map history, once per 5-minute slot
 * (slot T holds the 5 minutes ending at T). */
void hmpdata_history_update(hmpdata *c, time_t now);

/* Region sampling: for each region, clears region_mask (N bytes, owned by
 * the caller), rasterises the region into it and takes the region heat value
 * of the smoothed foreground map (N bytes); stores it as the current value
 * and raises the 20-second maximum. With counting 0 (outside the schedule,
 * holiday) current values, maxima and 5-minute sums are set to 0 instead. A
 * region that cannot be rasterised ends the pass. Returns the number of
 * regions sampled: fewer than ROI_COUNT when the region list needs its
 * repair (roi_repair_text), which the caller stores. */
int hmpdata_sample_regions(hmpdata *c, const unsigned char *smoothed, unsigned char *region_mask, int counting);
/* Current heat value of region r (0..100), safe from any thread. */
int hmpdata_region_heat(const hmpdata *c, int r);

/* People estimate of heat h for a region's limits (piecewise linear, 16-bit). */
uint16_t hmpdata_people(const roi_region *r, int h);

/* Record index of slot time t in a ring of `samples` records of `samptime` s. */
static inline uint32_t hmpdata_index(uint32_t t, uint32_t samptime, uint32_t samples)
{
    return (t / samptime) % samples;
}
/* Copies the values of ring `ring`'s record for slot time t into values (3 or
 * 9 words); 0 when the record holds slot t, -1 when it is empty or stale (or
 * the store is closed). Safe from any thread. */
int hmpdata_ring_get(hmpdata *c, int ring, uint32_t t, uint32_t *values);

/* Logs "hmpdata_close", flushes and unmaps all files and frees the buffers. */
void hmpdata_close(hmpdata *c);
/* Deletes the long-lived history ("/tmp" and flash copies of the heat-value,
 * heat-minute and people rings, and the map history) and calls cfg.cleared,
 * through which the core restarts the analysis on empty files. The mask
 * stays usable until hmpdata_close(). */
void hmpdata_clear(hmpdata *c);
