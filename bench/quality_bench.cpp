/* quality_bench: how well the analysis finds people in the synthetic queue
 * scene with the shipped decision table. Not a speed benchmark: it runs the
 * loop's per-frame chain (tests/analysis/quality_support) over sequences the
 * table was not calibrated on and prints a report:
 *   - cell-level precision, recall and F1 of the dilated foreground map
 *     (cell = 8 x 8 block; person = covered >= 30 %; foreground = dilated > 0)
 *   - false-foreground rate: cells without a person pixel marked foreground,
 *     in the dilated map and in the level-transformed map before erosion
 *     (rawfg: what reaches the smoothed map and the region heat values)
 *   - activity sum per cell (abssum / N): mean, min, max
 *   - correlation of each queue area's region heat value with its queue
 *   - people error per region with the package's default limits, and the
 *     limits that fit the synthetic scene best
 *   - compressed sources: the scene encoded as MPEG-4 (keyframe every 25 s)
 *     at several bit rates, with and without the chain's jump guard: the
 *     share of minutes in which an empty region reads people, and how well
 *     the busy regions still follow their queues.
 *
 *   quality_bench [--table FILE] [--short]   (other arguments are ignored)
 *
 * The table defaults to the build's pbay-grynbus.tab next to bench/. */
#include "../tests/analysis/encoded_clip.cpp"
#include "../tests/analysis/quality_support.cpp"
#include "bench_paths.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

/* Seeds 1..9 calibrate the table; these are new to it. */
const quality_sequence SEQUENCES[] = {
    {"queue seed 11", 11, 0.03, 300, false, true, false, 150, 1500},
    {"queue seed 12", 12, 0.03, 300, false, true, false, 150, 1500},
    {"queue seed 13", 13, 0.03, 300, false, true, false, 150, 1500},
    {"light ramp +/-50 % seed 14", 14, 0.5, 120, false, true, false, 150, 1500},
    {"brightness/contrast steps seed 15", 15, 0.03, 300, false, true, true, 150, 1500},
    {"no people, light +/-50 % seed 16", 16, 0.5, 120, false, false, false, 150, 1500},
    {"night seed 17", 17, 0.03, 300, true, false, false, 150, 600},
};

/* The first two minutes (600 analysed frames) after a restart one minute
 * into a busy scene, against the same two minutes with no restart. */
const quality_sequence STARTUP[] = {
    {"no restart (steady state)", 18, 0.03, 300, false, true, false, 300, 600, 0, false},
    {"restart, fresh model", 18, 0.03, 300, false, true, false, 0, 600, 300, false},
    {"restart, saved model", 18, 0.03, 300, false, true, false, 0, 600, 300, true},
};

const quality_limits DEFAULT_LIMITS = {5, 60, 2, 4, 8};

/* Limits with the least mean absolute people error over the samples. */
quality_limits best_limits(const std::vector<quality_sample> &samples, double *mae_out)
{
    /* (heat, count) histogram: the search then costs 101 x 10 per candidate. */
    static long hist[101][SYNTH_QUEUE_MAX + 1];
    memset(hist, 0, sizeof hist);
    long n = 0;
    for (const quality_sample &s : samples)
        for (int a = 0; a < 3; a++, n++)
            hist[s.heat[a]][std::min(s.count[a], (int)SYNTH_QUEUE_MAX)]++;
    quality_limits best = DEFAULT_LIMITS;
    long best_err = LONG_MAX;
    for (int mid = 1; mid <= 3; mid++)
        for (int high = mid + 1; high <= 6; high++)
            for (int max = high + 1; max <= 12; max++)
                for (int low_t = 1; low_t <= 50; low_t++)
                    for (int high_t = low_t + 1; high_t <= 99; high_t++) {
                        quality_limits l = {low_t, high_t, mid, high, max};
                        long err = 0;
                        for (int h = 0; h <= 100 && err < best_err; h++) {
                            int p = quality_people(h, l);
                            for (int c = 0; c <= SYNTH_QUEUE_MAX; c++)
                                err += hist[h][c] * std::abs(p - c);
                        }
                        if (err < best_err)
                            best_err = err, best = l;
                    }
    *mae_out = n ? (double)best_err / (double)n : 0.0;
    return best;
}

void print_heat_by_count(const std::vector<quality_sample> &samples)
{
    double sum[SYNTH_QUEUE_MAX + 1] = {};
    long n[SYNTH_QUEUE_MAX + 1] = {};
    for (const quality_sample &s : samples)
        for (int a = 0; a < 3; a++) {
            int c = std::min(s.count[a], (int)SYNTH_QUEUE_MAX);
            sum[c] += s.heat[a];
            n[c]++;
        }
    printf("mean region heat by people queuing:");
    for (int c = 0; c <= SYNTH_QUEUE_MAX; c++)
        if (n[c])
            printf("  %d: %.1f (%ld)", c, sum[c] / n[c], n[c]);
    printf("\n");
}

/* Encoder bit-rate settings (the encoder spends far less on a still scene:
 * the rate it reached is printed) and the clips encoded at each. */
const int CLIP_BITRATES[] = {1000000, 4000000, 10000000};

struct clip_figures {
    int empty_minutes, empty_with_people; /* empty regions, summed */
    quality_result queue;
};

/* One bit rate: the empty scene (its three queue areas) and the busy one
 * (its idle strip, and its queues), with the guard or without. */
bool run_clips(const std::string &table, const std::string &dir, int bitrate, int frames, double *kbits,
               clip_figures fig[2])
{
    for (int people = 0; people < 2; people++) {
        clip_options o = {people ? 42u : 41u, people == 1, frames, 125, bitrate};
        std::string file = dir + "/clip-" + std::to_string(bitrate) + "-" + std::to_string(people) + ".avi";
        std::vector<clip_truth> truth;
        std::string error;
        if (clip_encode(file.c_str(), o, &truth, &error) != 0) {
            fprintf(stderr, "cannot encode: %s\n", error.c_str());
            return false;
        }
        std::error_code ec;
        if (people)
            *kbits = (double)std::filesystem::file_size(file, ec) * 8 / 1000 / (frames / 5.0);
        const quality_clip source = {file.c_str(), &truth};
        for (int g = 0; g < 2; g++) {
            quality_sequence seq = {"clip", o.seed, 0.03, 300, false, o.people, false, 150, frames - 150};
            seq.clip = &source;
            seq.guard = g == 1;
            bgPatch_rng_set(0);
            quality_result r;
            if (quality_run(table.c_str(), seq, &r) != 0)
                return false;
            int minutes = 0;
            if (people) {
                fig[g].empty_with_people +=
                    quality_minutes_with_people(r.frame_heat, QUALITY_IDLE, QUALITY_PACKAGE_LIMITS, &minutes);
                fig[g].empty_minutes += minutes;
                fig[g].queue = std::move(r);
            } else {
                for (int a = 0; a < 3; a++) {
                    fig[g].empty_with_people +=
                        quality_minutes_with_people(r.frame_heat, a, QUALITY_PACKAGE_LIMITS, &minutes);
                    fig[g].empty_minutes += minutes;
                }
            }
        }
        std::filesystem::remove(file, ec);
    }
    return true;
}

int compressed_report(const std::string &table, bool quick)
{
    if (!clip_codec_present()) {
        printf("\ncompressed sources: skipped (no MPEG-4 encoder and decoder in this GStreamer)\n");
        return 0;
    }
    const int frames = quick ? 1650 : 6150; /* 30 s of learning, then 5 or 20 minutes */
    std::string dir = std::filesystem::temp_directory_path() / ("quality-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    printf("\ncompressed sources: MPEG-4, keyframe every 25 s, %d minutes per clip after 30 s of learning\n",
           (frames - 150) / 300);
    printf("empty regions: the empty scene's three queue areas and the busy scene's idle strip; people minutes with\n"
           "the package limits from each minute's peak heat (every analysed frame). Queue figures on the busy scene.\n");
    printf("%-10s %6s %-7s %14s %6s %6s %6s %7s %6s %6s\n", "setting", "kbit/s", "guard", "empty minutes", "prec",
           "recall", "F1", "rawfg", "corr", "jumps");
    int rc = 0;
    for (int bitrate : CLIP_BITRATES) {
        clip_figures fig[2] = {};
        double kbits = 0;
        if (!run_clips(table, dir, bitrate, frames, &kbits, fig)) {
            rc = 1;
            break;
        }
        for (int g = 0; g < 2; g++) {
            const quality_result &q = fig[g].queue;
            char empty[32];
            snprintf(empty, sizeof empty, "%d/%d at 0", fig[g].empty_minutes - fig[g].empty_with_people,
                     fig[g].empty_minutes);
            printf("%-10d %6.0f %-7s %14s %6.3f %6.3f %6.3f %7.4f %6.3f %6u\n", bitrate, kbits, g ? "on" : "off", empty,
                   q.precision, q.recall, q.f1, q.raw_false_fg_rate, quality_correlation(q.samples), q.jumps);
        }
    }
    /* The same busy scene uncompressed, for reference. */
    quality_sequence raw = {"uncompressed", 42, 0.03, 300, false, true, false, 150, frames - 150};
    bgPatch_rng_set(0);
    quality_result r;
    if (rc == 0 && quality_run(table.c_str(), raw, &r) == 0) {
        int minutes = 0, with = quality_minutes_with_people(r.frame_heat, QUALITY_IDLE, QUALITY_PACKAGE_LIMITS, &minutes);
        char empty[32];
        snprintf(empty, sizeof empty, "%d/%d at 0", minutes - with, minutes);
        printf("%-10s %6s %-7s %14s %6.3f %6.3f %6.3f %7.4f %6.3f %6u\n", "raw", "-", "on", empty, r.precision,
               r.recall, r.f1, r.raw_false_fg_rate, quality_correlation(r.samples), r.jumps);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    std::string table = bench_table_path();
    bool quick = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--table") && i + 1 < argc)
            table = argv[++i];
        else if (!strcmp(argv[i], "--short"))
            quick = true;
    }
    unsetenv("VIRU_ROOT"); /* the table path is a host path */
    printf("quality of the foreground analysis, table %s\n", table.c_str());
    printf("%-36s %6s %6s %6s %7s %7s %6s %6s %6s %6s %6s\n", "sequence", "prec", "recall", "F1", "falsefg", "rawfg", "act",
           "actmin", "actmax", "corr", "pplerr");
    std::vector<quality_sample> people;
    uint32_t jumps = 0;
    for (quality_sequence q : SEQUENCES) {
        if (quick)
            q.frames /= 5;
        quality_result r;
        if (quality_run(table.c_str(), q, &r) != 0) {
            fprintf(stderr, "%s: cannot run (table %s)\n", q.name, table.c_str());
            return 1;
        }
        printf("%-36s %6.3f %6.3f %6.3f %7.4f %7.4f %6.1f %6.1f %6.1f %6.3f %6.2f\n", q.name, r.precision, r.recall,
               r.f1, r.false_fg_rate, r.raw_false_fg_rate, r.activity_mean, r.activity_min, r.activity_max, quality_correlation(r.samples),
               quality_people_mae(r.samples, DEFAULT_LIMITS));
        jumps += r.jumps;
        if (q.people) {
            people.insert(people.end(), r.samples.begin(), r.samples.end());
            double m = (double)(r.missed_flat + r.missed_match + r.missed_eroded + r.missed_other);
            if (m > 0)
                printf("%36s missed person cells: %.0f%% too flat, %.0f%% match the background, %.0f%% eroded, "
                       "%.0f%% 245+\n",
                       "", 100 * r.missed_flat / m, 100 * r.missed_match / m, 100 * r.missed_eroded / m,
                       100 * r.missed_other / m);
        }
    }
    printf("texture jumps the chain's guard saw in these uncompressed sequences: %u\n", jumps);
    printf("\nfirst two minutes after a start, people present (seed 18)\n");
    printf("%-36s %6s %6s %6s %7s %7s %9s\n", "start", "prec", "recall", "F1", "falsefg", "rawfg", "emptyheat");
    for (quality_sequence q : STARTUP) {
        quality_result r;
        if (quality_run(table.c_str(), q, &r) != 0) {
            fprintf(stderr, "%s: cannot run (table %s)\n", q.name, table.c_str());
            return 1;
        }
        printf("%-36s %6.3f %6.3f %6.3f %7.4f %7.4f %9.2f\n", q.name, r.precision, r.recall, r.f1, r.false_fg_rate,
               r.raw_false_fg_rate, quality_empty_heat(r.samples));
    }
    printf("\nall sequences with people: %zu region samples, heat/queue correlation %.3f\n", people.size() * 3,
           quality_correlation(people));
    print_heat_by_count(people);
    double best_mae;
    quality_limits b = best_limits(people, &best_mae);
    printf("people error with the default limits (HeatLimits %d,%d; PeopleLimits %d,%d,%d): %.2f per region\n",
           DEFAULT_LIMITS.low_t, DEFAULT_LIMITS.high_t, DEFAULT_LIMITS.mid, DEFAULT_LIMITS.high, DEFAULT_LIMITS.max,
           quality_people_mae(people, DEFAULT_LIMITS));
    printf("suggested limits (HeatLimits %d,%d; PeopleLimits %d,%d,%d): %.2f per region\n", b.low_t, b.high_t, b.mid,
           b.high, b.max, best_mae);
    return compressed_report(table, quick);
}
