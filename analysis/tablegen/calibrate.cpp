/* calibrate: gathers the statistics the decision table is built from and
 * chooses the table's free parameters.
 *
 * Runs the background patch model over synthetic queue sequences with ground
 * truth and records, for every block of every analysed frame after the
 * learning phase, its contrast index, its correlation index and whether a
 * person covers it. The model is loaded with a table whose entry is its row,
 * so the block map returns the contrast index exactly; the correlation index
 * is recomputed from the pattern coefficients as they stood before the
 * update (the same integer arithmetic as the model), and the contrast index
 * is recomputed too as a check of that arithmetic.
 *
 * The model's state does not depend on the table, so the recorded index maps
 * replay the loop's per-frame chain for any candidate table: look-up, level
 * transform, erode, dilate and the smoothed map. The foreground threshold and
 * the first foreground row are chosen by the cell-level F1 of the dilated map
 * (under limits on false foreground and night noise), then the evidence ramp
 * by how well the region heat values follow the queues (under the activity
 * limits of the night-mode test). The winners are stored as "param" lines.
 *
 *   calibrate OUTPUT [--short]
 *
 * writes the statistics text that tablegen turns into the table
 * (analysis/tablegen/calibration.txt). --short runs a tenth of the frames. */
#include "analysis/bgpatch.h"
#include "analysis/vx_image.h"
#include "analysis/chain.h"
#include "analysis/tablegen/table_model.h"
#include "analysis/tablegen/tabscene.h"
#include "platform/capture/synthetic.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const int W = 640, H = 480, BW = W / 8, BH = H / 8;
const int LEARN_FRAMES = 150; /* 30 s of learning, not recorded */
const int FRAME_LIMIT = BGPATCH_PARAM_FRAME_LIMIT; /* Counter.MaxFcnt of the package defaults */

struct sequence {
    const char *name;
    uint64_t seed;
    double light, period;
    bool night, people, steps;
    int frames; /* recorded frames at 5 per second */
};

/* Seeds 1..8 are the calibration set; the quality benchmark scores others. */
const sequence SEQUENCES[] = {
    {"queue seed 1", 1, 0.03, 300, false, true, false, 1500},
    {"queue seed 2", 2, 0.03, 300, false, true, false, 1500},
    {"queue seed 3", 3, 0.03, 300, false, true, false, 1500},
    {"queue seed 4", 4, 0.03, 300, false, true, false, 1500},
    {"light ramp +/-50 % seed 5", 5, 0.5, 120, false, true, false, 1500},
    {"brightness/contrast steps seed 6", 6, 0.03, 300, false, true, true, 1500},
    {"no people, light +/-20 % seed 7", 7, 0.2, 90, false, false, false, 900},
    {"no people, steps seed 8", 8, 0.03, 300, false, false, true, 900},
    {"night seed 9", 9, 0.03, 300, true, false, false, 900},
};

struct tally {
    uint64_t blocks = 0, person = 0, row_mismatch = 0;
};

const int CELLS = BW * BH;
const int CONV_SPEED = 2; /* Counter.ConvSpeed of the package defaults */
const int SAMPLE_EVERY = 10; /* region heat sampled every 10 frames, as the loop does */

/* What a sequence left for the replay: per recorded frame the contrast and
 * correlation index and the person pixels of every block, and every 10th
 * frame the people queuing in each area. */
struct recording {
    const sequence *seq = nullptr;
    int frames = 0;
    std::vector<uint8_t> rows, cols, cover;
    std::vector<int> counts; /* SYNTH_AREAS per sample */
    std::vector<uint8_t> masks[SYNTH_AREAS];
    int mask_cells[SYNTH_AREAS] = {};
};

/* Correlation index of block (bx, by) from the coefficients before the
 * update, and the spread, as the model computes them. */
int column_of(const uint8_t *frame, const signed char *state, int bx, int by, int *sd_out)
{
    int S = 0, Q = 0;
    int p[64];
    for (int i = 0; i < 64; i++) {
        p[i] = frame[(by * 8 + i / 8) * W + bx * 8 + i % 8];
        S += p[i];
        Q += p[i] * p[i];
    }
    int m = S >> 6;
    int V = Q - (S * S) / 64;
    int sd = (int)std::sqrt((double)V);
    while (sd * sd > V)
        sd--;
    while ((sd + 1) * (sd + 1) <= V)
        sd++;
    int32_t R = 0;
    for (int i = 0; i < 64; i++)
        R += state[1 + i] * (p[i] - m);
    if (R < 0)
        R = 0;
    *sd_out = sd;
    return std::min(2 * R / std::max(sd, 1), 255);
}

bool run(const sequence &q, int frames, tabmodel_stats *stats, tally *t, const char *table_path, recording *rec)
{
    synth_options opt = tabscene_options(q.seed, q.light, q.period, q.night, q.people);
    synth_scene *scene = synth_create(W, H, opt);
    bgPatch model = {};
    VX_Image frame = {}, map = {};
    bool ok = scene && bgPatch_init(&model, W, H, table_path) == VX_OK &&
              CreateVxImPad(&frame, VX_IMG_GREY8, 1, W, H, 0, 0) == VX_OK &&
              CreateVxImPad(&map, VX_IMG_GREY8, 1, BW, BH, 0, 0) == VX_OK;
    if (ok)
        bgPatch_set_frame_limit(&model, FRAME_LIMIT);
    std::vector<signed char> before((size_t)BW * BH * BGPATCH_STATE_BYTES);
    std::vector<uint8_t> cover((size_t)BW * BH);
    rec->seq = &q;
    rec->frames = frames;
    rec->rows.assign((size_t)frames * CELLS, 0);
    rec->cols.assign((size_t)frames * CELLS, 0);
    rec->cover.assign((size_t)frames * CELLS, 0);
    for (int a = 0; ok && a < SYNTH_AREAS; a++) {
        rec->masks[a].assign(CELLS, 0);
        synth_rect r = synth_area_rect(scene, a);
        for (int y = r.y / 8; y < (r.y + r.h) / 8; y++)
            for (int x = r.x / 8; x < (r.x + r.w) / 8; x++)
                rec->masks[a][(size_t)y * BW + x] = 255, rec->mask_cells[a]++;
    }
    for (int f = 0; ok && f < LEARN_FRAMES + frames; f++) {
        synth_step(scene, 0.2);
        synth_render(scene, frame.data, frame.stride);
        if (q.steps)
            tabscene_apply_step(frame.data, W * H, synth_time(scene));
        memcpy(before.data(), model.states, before.size());
        if (bgPatch_update(&model, &frame, &map) != VX_OK) {
            ok = false;
            break;
        }
        if (f < LEARN_FRAMES)
            continue;
        tabscene_block_cover(synth_truth_mask(scene), W, H, cover.data());
        int rf = f - LEARN_FRAMES;
        if (rf % SAMPLE_EVERY == 0)
            for (int a = 0; a < SYNTH_AREAS; a++)
                rec->counts.push_back(synth_queue_count(scene, a));
        for (int by = 0; by < BH; by++)
            for (int bx = 0; bx < BW; bx++) {
                int b = by * BW + bx;
                int sd;
                int col = column_of(frame.data, &before[(size_t)b * BGPATCH_STATE_BYTES], bx, by, &sd);
                int row = map.data[by * map.stride + bx];
                size_t at = (size_t)rf * CELLS + b;
                rec->rows[at] = (uint8_t)row, rec->cols[at] = (uint8_t)col, rec->cover[at] = cover[b];
                if (cover[b] > 0 && cover[b] < TABSCENE_COVER_MIN)
                    continue; /* partly covered: neither clearly person nor background */
                int s = model.states[(size_t)b * BGPATCH_STATE_BYTES];
                int sigma = std::max((s * 97164) >> 16, 1);
                if (std::min(64 * sd / (2 * sigma), 255) != row)
                    t->row_mismatch++;
                bool person = cover[b] >= TABSCENE_COVER_MIN;
                tabmodel_stats_add(stats, row, col, person);
                if (q.night)
                    stats->night_rows[row]++;
                else if (!cover[b])
                    stats->day_rows[row]++;
                t->blocks++;
                t->person += person;
            }
    }
    FreeVxIm(&frame);
    FreeVxIm(&map);
    bgPatch_free(&model);
    synth_free(scene);
    return ok;
}

/* Figures of one candidate table replayed over one or more recordings. */
struct score {
    uint64_t tp = 0, fp = 0, fn = 0;
    uint64_t raw_tp = 0, raw_fp = 0, raw_fn = 0; /* the level map before erosion: what the regions read */
    uint64_t empty = 0, empty_fg = 0, empty_raw = 0; /* cells without a person pixel */
    double act_min = 1e9, act_max = 0, act_sum = 0;
    uint64_t act_n = 0;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, sn = 0; /* region heat vs queue */

    double f1() const { return tp ? 2.0 * (double)tp / (double)(2 * tp + fp + fn) : 0.0; }
    double raw_f1() const { return raw_tp ? 2.0 * (double)raw_tp / (double)(2 * raw_tp + raw_fp + raw_fn) : 0.0; }
    double false_fg() const { return empty ? (double)empty_fg / (double)empty : 0.0; }
    double raw_false_fg() const { return empty ? (double)empty_raw / (double)empty : 0.0; }
    double activity() const { return act_n ? act_sum / (double)act_n : 0.0; }
    double correlation() const
    {
        double vx = sn * sxx - sx * sx, vy = sn * syy - sy * sy;
        return vx > 0 && vy > 0 ? (sn * sxy - sx * sy) / std::sqrt(vx * vy) : 0.0;
    }
};

/* The loop's chain over a recording with `table`: look-up, level transform,
 * erode, dilate, smoothed map; scored as the quality benchmark scores it. */
bool replay(const recording &r, const uint8_t *table, score *sc)
{
    VX_Image blocks = {}, eroded = {}, dilated = {};
    bool ok = CreateVxImPad(&blocks, VX_IMG_GREY8, 1, BW, BH, 0, 0) == VX_OK &&
              CreateVxImPad(&eroded, VX_IMG_GREY8, 1, BW, BH, 0, 0) == VX_OK &&
              CreateVxImPad(&dilated, VX_IMG_GREY8, 1, BW, BH, 0, 0) == VX_OK;
    std::vector<uint8_t> fg(CELLS), smoothed(CELLS, 0);
    for (int f = 0; ok && f < r.frames; f++) {
        const uint8_t *rows = &r.rows[(size_t)f * CELLS], *cols = &r.cols[(size_t)f * CELLS];
        const uint8_t *cover = &r.cover[(size_t)f * CELLS];
        long abssum = 0;
        for (int y = 0; y < BH; y++)
            for (int x = 0; x < BW; x++) {
                int b = y * BW + x;
                int v = table[rows[b] * TABMODEL_DIM + cols[b]];
                abssum += std::abs(v - 128);
                blocks.data[(size_t)y * blocks.stride + x] = (uint8_t)v;
            }
        const chain_maps maps = {&blocks, &eroded, &dilated};
        if (chain_foreground(&maps) != CHAIN_OK) {
            ok = false;
            break;
        }
        for (int y = 0; y < BH; y++)
            std::copy_n(blocks.data + (size_t)y * blocks.stride, BW, &fg[(size_t)y * BW]);
        chain_smooth(smoothed.data(), fg.data(), CELLS, CONV_SPEED);
        double act = (double)abssum / CELLS;
        sc->act_min = std::min(sc->act_min, act);
        sc->act_max = std::max(sc->act_max, act);
        sc->act_sum += act;
        sc->act_n++;
        for (int y = 0; y < BH; y++)
            for (int x = 0; x < BW; x++) {
                int b = y * BW + x;
                bool marked = dilated.data[(size_t)y * dilated.stride + x] > 0;
                bool person = cover[b] >= TABSCENE_COVER_MIN;
                const bool raw = fg[b] > 0;
                sc->raw_tp += raw && person;
                sc->raw_fp += raw && !person;
                sc->raw_fn += !raw && person;
                sc->tp += marked && person;
                sc->fp += marked && !person;
                sc->fn += !marked && person;
                if (cover[b] == 0) {
                    sc->empty++;
                    sc->empty_fg += marked;
                    sc->empty_raw += fg[b] > 0;
                }
            }
        if (r.seq->people && f % SAMPLE_EVERY == 0)
            for (int a = 0; a < SYNTH_AREAS; a++) {
                long sum = 0;
                for (int c = 0; c < CELLS; c++)
                    sum += r.masks[a][c] & smoothed[c];
                long mean = r.mask_cells[a] ? sum / r.mask_cells[a] : 0;
                double heat = mean >= 176 ? 100 : (int)((mean * 100 + 87) / 175);
                double count = r.counts[(size_t)(f / SAMPLE_EVERY) * SYNTH_AREAS + a];
                sc->sn++, sc->sx += heat, sc->sy += count;
                sc->sxx += heat * heat, sc->syy += count * count, sc->sxy += heat * count;
            }
    }
    FreeVxIm(&blocks);
    FreeVxIm(&eroded);
    FreeVxIm(&dilated);
    return ok;
}

/* A candidate's figures over the calibration set: people sequences pooled
 * (F1, heat), the person-free lit ones, the night one, the steady queues. */
struct verdict {
    score people, empty_lit, night, queues;
    bool ok = false;
};

verdict judge(const tabmodel_stats *stats, const tabmodel_choice &c, const std::vector<recording> &recs)
{
    static uint8_t table[TABMODEL_DIM * TABMODEL_DIM];
    verdict v;
    if (tabmodel_build(stats, table, nullptr, &c) != 0)
        return v;
    v.ok = true;
    for (const recording &r : recs) {
        const sequence &q = *r.seq;
        score *sc = q.night ? &v.night : q.people ? &v.people : &v.empty_lit;
        v.ok = v.ok && replay(r, table, sc);
        if (q.people && !q.steps && q.light < 0.1)
            v.ok = v.ok && replay(r, table, &v.queues);
    }
    return v;
}

/* Limits a candidate must keep on the calibration set. */
const double MAX_FALSE_FG = 0.001;        /* dilated, person-free lit sequences (ramps, steps) */
const double MAX_PEOPLE_FALSE_FG = 0.003; /* dilated, empty cells of the people sequences */
const double MAX_LIT_RAW_FG = 0.008;      /* level-transformed, person-free lit sequences */
const double MAX_NIGHT_RAW_FG = 0.0225;    /* level-transformed map, noise-only night */
const double MAX_NIGHT_ACTIVITY = 40.0;   /* per cell; night mode is entered below 55 */
const double MIN_DAY_ACTIVITY = 95.0;     /* per cell, steady lit queues; night mode left above 75 */

bool admissible(const verdict &v)
{
    return v.ok && v.empty_lit.false_fg() <= MAX_FALSE_FG && v.people.false_fg() <= MAX_PEOPLE_FALSE_FG &&
           v.empty_lit.raw_false_fg() <= MAX_LIT_RAW_FG && v.night.raw_false_fg() <= MAX_NIGHT_RAW_FG && v.night.act_max <= MAX_NIGHT_ACTIVITY &&
           v.queues.act_min >= MIN_DAY_ACTIVITY;
}

void print_verdict(const char *what, const tabmodel_choice &c, const verdict &v)
{
    printf("%-8s row %3d band %3d/%3d full %3d p %.3f sure %.3f emin %.2f | F1 %.3f rawF1 %.3f falsefg %.4f/%.4f raw %.4f night %.4f "
           "act night %.1f queues %.1f..%.1f corr %.3f%s\n",
           what, c.fg_row, c.band_row, c.band_col, c.fg_full_row, c.p_fg, c.p_sure, c.e_min, v.people.f1(), v.people.raw_f1(),
           v.people.false_fg(),
           v.empty_lit.false_fg(), v.empty_lit.raw_false_fg(), v.night.raw_false_fg(), v.night.act_max, v.queues.act_min, v.queues.activity(),
           v.people.correlation(), admissible(v) ? "" : "  (out of limits)");
}

/* Chooses fg_row and p_fg by the dilated map's F1, then the evidence ramp
 * by the region heat's correlation with the queues. */
tabmodel_choice choose(const tabmodel_stats *stats, const std::vector<recording> &recs)
{
    tabmodel_fit derived;
    static uint8_t table[TABMODEL_DIM * TABMODEL_DIM];
    tabmodel_stats plain = *stats;
    plain.choice.set = false;
    tabmodel_build(&plain, table, &derived);
    tabmodel_choice best = {true, derived.fg_row, derived.fg_full_row, derived.p_fg, derived.p_sure, 0.0, derived.fg_row, 0};
    verdict bv = judge(stats, best, recs);
    print_verdict("derived", best, bv);
    double best_f1 = admissible(bv) ? bv.people.f1() : -1.0;

    std::vector<int> start_rows;
    for (int row = derived.fg_row - 2; row <= derived.fg_row + 4; row += 2)
        start_rows.push_back(row);
    /* Ghosts (the floor a long-standing person uncovers) and people's shadows
     * can lift the threshold a scene needs well above the base rate. */
    const double thresholds[] = {0.05, 0.10, 0.12, 0.14, 0.16, 0.185, 0.21, 0.24, 0.27,
                                 0.30, 0.34, 0.38, 0.42, 0.46, 0.50, 0.55, 0.60};
    for (int row : start_rows)
        for (double p : thresholds) {
            tabmodel_choice c = best;
            c.fg_row = c.band_row = row;
            c.fg_full_row = std::max(derived.fg_full_row, row + 1);
            c.p_fg = p;
            c.p_sure = (p + 1.0) / 2.0;
            verdict v = judge(stats, c, recs);
            print_verdict("region", c, v);
            if (admissible(v) && v.people.f1() > best_f1 + 1e-4)
                best_f1 = v.people.f1(), best = c;
        }

    /* A band of lower rows where only a clearly low correlation counts. */
    tabmodel_choice plain_region = best;
    for (int depth : {4, 8})
        for (int col : {16, 64}) {
            tabmodel_choice c = plain_region;
            c.band_row = c.fg_row - depth;
            c.band_col = col;
            verdict v = judge(stats, c, recs);
            print_verdict("band", c, v);
            if (admissible(v) && v.people.f1() > best_f1 + 1e-4)
                best_f1 = v.people.f1(), best = c;
        }

    tabmodel_choice region = best;
    double best_corr = -2.0;
    const double ramps[] = {0.1, 0.2, 0.35, 0.5, 0.75, 1.0};
    const double floors[] = {0.0, 0.2, 0.4, 0.6};
    for (int full : {region.fg_row + 1, derived.fg_full_row})
        for (double t : ramps)
            for (double e : floors) {
                tabmodel_choice c = region;
                c.fg_full_row = std::max(full, c.fg_row + 1);
                c.p_sure = c.p_fg + t * (1.0 - c.p_fg);
                c.e_min = e;
                verdict v = judge(stats, c, recs);
                print_verdict("ramp", c, v);
                if (admissible(v) && v.people.correlation() > best_corr + 1e-4)
                    best_corr = v.people.correlation(), best = c;
            }
    print_verdict("chosen", best, judge(stats, best, recs));
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || (argc == 3 && strcmp(argv[2], "--short")) || argc > 3) {
        fprintf(stderr, "usage: calibrate OUTPUT [--short]\n");
        return 2;
    }
    bool quick = argc == 3;
    unsetenv("VIRU_ROOT"); /* the table path below is a host path */

    /* A table whose entry is its row: the block map is the contrast index. */
    char table_path[] = "/tmp/calibrate-XXXXXX";
    int fd = mkstemp(table_path);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    close(fd);
    static uint8_t table[TABMODEL_DIM * TABMODEL_DIM];
    for (int i = 0; i < TABMODEL_DIM * TABMODEL_DIM; i++)
        table[i] = (uint8_t)(i / TABMODEL_DIM);
    if (tabmodel_write_table(table_path, table) != 0)
        return 1;

    static tabmodel_stats stats;
    tabmodel_stats_clear(&stats);
    std::string comment = "# Sequences: 640x480, 5 analysed frames per second (synth_step 0.2 s), frame limit 1000,\n"
                          "# the first 150 frames (learning) not recorded; blocks 1..29 % covered left out.\n";
    int rc = 0;
    uint64_t total = 0, mismatches = 0;
    std::vector<recording> recs(sizeof SEQUENCES / sizeof SEQUENCES[0]);
    size_t k = 0;
    for (const sequence &q : SEQUENCES) {
        int frames = quick ? q.frames / 10 : q.frames;
        tally t;
        if (!run(q, frames, &stats, &t, table_path, &recs[k++])) {
            fprintf(stderr, "%s: sequence failed\n", q.name);
            rc = 1;
            break;
        }
        char line[200];
        snprintf(line, sizeof line, "#   %-34s %5d frames %9llu blocks %8llu person\n", q.name, frames,
                 (unsigned long long)t.blocks, (unsigned long long)t.person);
        fputs(line + 1, stdout);
        comment += line;
        total += t.blocks;
        mismatches += t.row_mismatch;
    }
    remove(table_path);
    printf("blocks recorded %llu, contrast index recomputation mismatches %llu\n", (unsigned long long)total,
           (unsigned long long)mismatches);
    if (rc == 0)
        stats.choice = choose(&stats, recs);
    if (rc == 0 && tabmodel_stats_write(argv[1], &stats, comment.c_str()) != 0)
        rc = 1;
    return rc;
}
