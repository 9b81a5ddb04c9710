/* tablegen: writes the background model's decision table file from the
 * committed calibration statistics (calibration.txt, produced by calibrate).
 *
 *   tablegen OUTPUT [--stats FILE] [--png FILE] [--report]
 *
 * The build runs it as "tablegen OUTPUT"; the statistics path then is the
 * one compiled in. --png also draws the table (docs/decision-table.png),
 * --report prints what was derived from the statistics. */
#include "analysis/tablegen/table_model.h"

#include <cstdio>
#include <cstring>

#ifndef TABLEGEN_STATS
// The default statistics file, used unless the build defines TABLEGEN_STATS or the command line
// passes --stats.
#define TABLEGEN_STATS "analysis/tablegen/calibration.txt"
#endif

// Prints the values derived from the statistics, then the posterior grid. Each row is labelled by
// its first value, r times the bin width. Each cell is scaled to 0..99 and rounded, so 0.5 prints
// as 50 (0.5 * 99 + 0.5 = 50.0).
static void report(const tabmodel_fit *f)
{
    printf("base rate of person blocks  %.4f\n", f->base_rate);
    printf("background ramp             99 up to row %d, 0 from row %d\n", f->flat_row, f->sure_row);
    printf("predicted activity per cell night %.1f, lit background %.1f\n", f->night_activity, f->day_activity);
    printf("foreground only from        row %d, full strength from row %d\n", f->fg_row, f->fg_full_row);
    printf("background at any row from  column %d\n", f->match_col);
    printf("foreground from posterior   %.3f (saturated at %.3f), weakest evidence %.2f, %s\n", f->p_fg,
           f->p_sure, f->e_min, f->chosen ? "chosen by the chain simulation" : "derived");
    printf("binned F2 of the derived threshold %.3f\n", f->f1_binned);
    // The band line appears only when band_row lies above fg_row.
    if (f->band_row < f->fg_row)
        printf("rows %d..%d foreground only below column %d\n", f->band_row, f->fg_row - 1, f->band_col);
    printf("monotone posterior per bin (rows down, columns across, x100):\n");
    for (int r = 0; r < TABMODEL_BINS; r++) {
        printf("%3d:", r * TABMODEL_BIN_WIDTH);
        for (int c = 0; c < TABMODEL_BINS; c++)
            printf(" %2d", (int)(f->p[r][c] * 99.0 + 0.5));
        printf("\n");
    }
}

int main(int argc, char **argv)
{
    const char *out = nullptr, *stats_path = TABLEGEN_STATS, *png = nullptr;
    bool want_report = false;
    // --stats and --png take the next argument only when one follows. A trailing "--stats", an
    // unknown option or a second positional argument reaches the last branch. That branch clears
    // out and stops parsing, so the usage message follows.
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--stats") && i + 1 < argc)
            stats_path = argv[++i];
        else if (!strcmp(argv[i], "--png") && i + 1 < argc)
            png = argv[++i];
        else if (!strcmp(argv[i], "--report"))
            want_report = true;
        else if (!out && argv[i][0] != '-')
            out = argv[i];
        else
            out = nullptr, i = argc;
    }
    if (!out) {
        fprintf(stderr, "usage: tablegen OUTPUT [--stats FILE] [--png FILE] [--report]\n");
        return 2;
    }
    // Static storage keeps these zero-initialised and off the stack.
    static tabmodel_stats stats;
    static tabmodel_fit fit;
    static uint8_t table[TABMODEL_DIM * TABMODEL_DIM];
    if (tabmodel_stats_read(stats_path, &stats) != 0)
        return 1;
    // A nonzero result from the build is reported as missing statistics, and no table is written.
    if (tabmodel_build(&stats, table, &fit) != 0) {
        fprintf(stderr, "%s: no statistics\n", stats_path);
        return 1;
    }
    // The report is printed before the table is written, so it appears even when the write then
    // fails.
    if (want_report)
        report(&fit);
    if (tabmodel_write_table(out, table) != 0)
        return 1;
    // The picture is drawn only after the table file was written. The exit codes are 2 for usage,
    // 1 for any failure and 0 for success.
    if (png && tabmodel_write_png(png, table) != 0) {
        fprintf(stderr, "%s: cannot write the picture\n", png);
        return 1;
    }
    return 0;
}
