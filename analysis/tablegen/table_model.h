/* table_model: turns calibration statistics of the background patch model
 * into its 256 x 256 decision table, and reads and writes the files involved
 * (the statistics text, the binary table, a PNG picture of the table).
 *
 * The statistics are counts over coarse bins of (contrast index, correlation
 * index): how many blocks fell in each bin and how many of those were covered
 * by a person, plus the contrast-index histogram of a dark, noise-only scene.
 * docs/decision-table.md describes how the table is derived from them. */
#pragma once

#include <cstdint>

enum {
    TABMODEL_DIM = 256, /* table rows (contrast) = columns (correlation) */
    TABMODEL_BINS = 32, /* statistics bins per axis */
    TABMODEL_BIN_WIDTH = TABMODEL_DIM / TABMODEL_BINS,
};

/* Block values with a meaning to the analysis loop. */
enum {
    TABMODEL_FLAT = 99,     /* no texture: background, near 128 (low activity) */
    TABMODEL_TRUSTED = 0,   /* trusted textured background: far from 128 */
    TABMODEL_FG_FIRST = 101, /* weakest foreground evidence (level 3) */
    TABMODEL_FG_SURE = 185, /* saturated foreground (level 255) */
};

/* The parameters of the table that the statistics alone do not settle:
 * calibrate picks them by running the loop's whole per-frame chain (level
 * transform, erode, dilate, smoothed map) over the calibration sequences
 * and stores them with the statistics; tablegen only reads them. */
struct tabmodel_choice {
    bool set;         /* false: derive every figure from the statistics */
    int fg_row;       /* rows below: never foreground */
    int fg_full_row;  /* rows from here: evidence at full strength */
    double p_fg;      /* posterior at which foreground starts */
    double p_sure;    /* posterior at which the evidence saturates */
    double e_min;     /* evidence of the weakest foreground block, 0..1 */
    int band_row;     /* rows band_row..fg_row-1: foreground only below band_col */
    int band_col;
};

struct tabmodel_stats {
    /* Blocks per (row bin, column bin), and those covered by a person. */
    uint64_t all[TABMODEL_BINS][TABMODEL_BINS];
    uint64_t fg[TABMODEL_BINS][TABMODEL_BINS];
    /* Contrast index of every block of the noise-only night scene, and of
     * every block without a person in the lit scenes. */
    uint64_t night_rows[TABMODEL_DIM];
    uint64_t day_rows[TABMODEL_DIM];
    /* The chosen parameters ("param" lines), when calibrate stored them. */
    tabmodel_choice choice;
};

/* What the build derived from the statistics (for the report and the docs). */
struct tabmodel_fit {
    int flat_row;      /* background rows up to here: no texture (value 99) */
    int sure_row;      /* background rows from here: texture trusted (value 0) */
    int fg_row;        /* rows below: never foreground */
    int fg_full_row;   /* rows from here: foreground evidence at full strength */
    double night_activity; /* predicted activity per cell of the night scene */
    double day_activity;   /* of the lit scene's background blocks */
    int match_col;     /* columns from here: background at every row */
    double base_rate;  /* share of person-covered blocks in the statistics */
    double p_fg;       /* posterior at which foreground starts (value 101) */
    double p_sure;     /* posterior at which foreground saturates (value 185) */
    double e_min;      /* evidence of the weakest foreground (0: value 101) */
    int band_row, band_col; /* rows band_row..fg_row-1 foreground only below band_col */
    bool chosen;       /* the parameters came from the chain simulation */
    double f1_binned;  /* block-level F-beta (beta 2) of the derived threshold on the statistics */
    double p[TABMODEL_BINS][TABMODEL_BINS]; /* smoothed, monotone posterior */
};

/* Zeroes a statistics record. */
void tabmodel_stats_clear(tabmodel_stats *s);
/* Adds one block observation. */
void tabmodel_stats_add(tabmodel_stats *s, int row, int col, bool person);

/* Text form of the statistics. 0 on success, -1 on an I/O or format error
 * (a message on the standard error stream). */
int tabmodel_stats_write(const char *path, const tabmodel_stats *s, const char *comment);
int tabmodel_stats_read(const char *path, tabmodel_stats *s);

/* Builds the table (row-major, entry row * 256 + column) from the
 * statistics with the parameters of `choice`, or when that is null or not
 * set those stored with the statistics, or else parameters derived from the
 * statistics alone. fit (may be null) receives the figures used. 0, or -1
 * when the statistics are empty. */
int tabmodel_build(const tabmodel_stats *s, uint8_t *table, tabmodel_fit *fit,
                   const tabmodel_choice *choice = nullptr);

/* The table file the model loads: int32 256, then the 65536 entries. */
int tabmodel_write_table(const char *path, const uint8_t *table);
/* A colour picture of the table, one pixel per entry, contrast index
 * growing downwards and correlation index to the right. */
int tabmodel_write_png(const char *path, const uint8_t *table);
