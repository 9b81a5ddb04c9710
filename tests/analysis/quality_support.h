/* quality_support: scores the whole per-frame analysis of the loop against
 * the synthetic scene's ground truth. Shared by the quality test and the
 * quality benchmark (bench/quality_bench.cpp includes the .cpp).
 *
 * Per analysed frame, as the analysis loop does it: background model update
 * into the block map, level transform, erode, dilate, and the smoothed map
 * (convergence speed 2, the package default) from the level-transformed map.
 * Scored per 8 x 8 cell: a cell is person when >= 30 % of its pixels are
 * (TABSCENE_COVER_MIN), and foreground when its dilated value is above 0.
 * Every 10 frames the region heat value of each queue area is sampled from
 * the smoothed map as the loop's region sampling does, next to the true
 * number of people queuing there. */
#pragma once

#include "encoded_clip.h"

#include <cstdint>
#include <vector>

/* A compressed clip of the scene (encoded_clip.h) to analyse instead of
 * rendering the scene: its file and the truth of its frames. */
struct quality_clip {
    const char *path;
    const std::vector<clip_truth> *truth;
    int drop_every = 0; /* n > 0: every n-th decoded frame is dropped, as a slow reader drops them */
};

struct quality_sequence {
    const char *name;
    uint64_t seed;
    double light;  /* global light swing, fraction */
    double period; /* seconds */
    bool night, people, steps;
    int learn;  /* analysed frames before scoring starts */
    int frames; /* scored frames */
    /* A restart of the service after this many analysed frames (0: none):
     * the smoothed map starts again from zero and the model either starts
     * fresh or, with keep_model, comes back through the saved-model file.
     * learn and frames count from the restart. */
    int restart_at;
    bool keep_model;
    double brightness = 1.0; /* the scene's light level: 0.5 is a dim shop */
    /* Frames from this clip rather than from the scene (seed, light, night,
     * people, steps and restarts then do not apply; the clip has its own). */
    const quality_clip *clip = nullptr;
    bool guard = true; /* the chain's jump guard, as the loop runs it */
};

/* Regions of the samples: the three queue areas, and a strip of the floor
 * left of the first lane that nobody walks on (x 0..63, y 112..367: 4 x 16
 * region cells). */
enum { QUALITY_IDLE = 3, QUALITY_REGIONS = 4 };

struct quality_sample {
    int heat[3];  /* region heat value 0..100 */
    int count[3]; /* people queuing in the area */
};

/* Region heat values of one analysed frame (QUALITY_REGIONS regions). */
struct quality_frame_heat {
    uint8_t heat[QUALITY_REGIONS];
};

struct quality_result {
    uint64_t tp, fp, fn, tn; /* cells: foreground vs person */
    uint64_t empty_cells, empty_fg; /* cells without a person pixel, and those marked foreground */
    uint64_t empty_raw;             /* of those, marked in the level-transformed map (before erosion) */
    /* Person cells the dilated map missed, by what the table said of the
     * block: 99 (too little texture to judge), below 99 (matches the
     * learned background), 100..244 (foreground evidence the erosion
     * removed), 245 and above (no foreground). */
    uint64_t missed_flat, missed_match, missed_eroded, missed_other;
    double precision, recall, f1;
    double false_fg_rate; /* empty_fg / empty_cells */
    double raw_false_fg_rate; /* empty_raw / empty_cells: what reaches the smoothed map */
    double activity_mean, activity_min, activity_max; /* abssum per cell */
    std::vector<quality_sample> samples;
    std::vector<quality_frame_heat> frame_heat; /* every scored frame */
    uint64_t idle_person_cells; /* person cells inside the idle strip (0 for the scene's seeds) */
    uint32_t jumps;             /* frames the jump guard called texture jumps */
};

/* Runs one 640 x 480 sequence with the table file at table_path (a host
 * path; VIRU_ROOT must not map it elsewhere). 0, or -1 when the scene, the
 * model or the images cannot be made. */
int quality_run(const char *table_path, const quality_sequence &seq, quality_result *out);

/* Region heat value of the smoothed map inside a mask of 0/255 bytes: the
 * mean of (mask AND smoothed), 175 counting as full, rounded to 0..100. */
int quality_region_value(const uint8_t *smoothed, const uint8_t *mask, int cells, int region_cells);

/* Heat to people with the region limits (the rule of the people ring). */
struct quality_limits {
    int low_t, high_t, mid, high, max;
};
int quality_people(int heat, const quality_limits &l);

/* Pearson correlation of heat with count over all samples and regions. */
double quality_correlation(const std::vector<quality_sample> &samples);
/* Mean region heat value where nobody queues (0 when no such sample). */
double quality_empty_heat(const std::vector<quality_sample> &samples);
/* Mean absolute people error over all samples and regions. */
double quality_people_mae(const std::vector<quality_sample> &samples, const quality_limits &l);

/* The service's people minutes of one region: every whole minute (300
 * frames at 5 a second) of frame_heat reads its peak heat value, which the
 * limits turn into people. Returns the minutes reading at least one person;
 * *minutes gets the number of whole minutes. */
int quality_minutes_with_people(const std::vector<quality_frame_heat> &frame_heat, int region,
                                const quality_limits &l, int *minutes);
/* The package's default limits: HeatLimits 4,37; PeopleLimits 1,6,12. */
extern const quality_limits QUALITY_PACKAGE_LIMITS;
