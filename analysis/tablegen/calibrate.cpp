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
 * the first foreground row are chosen by the cell-level F1 of the level map
 * (what the region values read), averaged over the scene kinds with people,
 * under limits on false foreground far from people that hold in every
 * sequence (dark and night included), then the evidence ramp
 * by how well the region heat values follow the queues (under the activity
 * limits of the night-mode test). The winners are stored as "param" lines.
 *
 *   calibrate OUTPUT [--short] [--before TABLE]
 *
 * writes the statistics text that tablegen turns into the table
 * (analysis/tablegen/calibration.txt). --short runs a tenth of the frames;
 * --before prints a finished table's figures on the same recordings, next to
 * those of the chosen one. */
#include "analysis/bgpatch.h"
#include "analysis/vx_image.h"
#include "analysis/chain.h"
#include "analysis/tablegen/table_model.h"
#include "analysis/tablegen/tabscene.h"
#include "platform/capture/synthetic.h"

#include <algorithm>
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
    const tabscene_kind *kind;
    uint64_t seed;
    int frames; /* recorded frames at 5 per second */
};

/* The calibration set: these seeds of each kind (TABSCENE_KINDS order).
 * The benchmarks score other seeds, which the calibration never sees: the
 * quality bench 11..17, the side-by-side bench 31..40, 131, 231, 331. */
const struct {
    int kind;
    uint64_t seeds[4];
} CALIBRATION_SEEDS[] = {
    {0, {1, 2, 3, 4}}, {1, {5}}, {2, {6}}, {3, {21}}, {4, {22}}, {5, {23}}, {6, {7}}, {7, {8}}, {8, {24}}, {9, {9}},
};

std::vector<sequence> calibration_sequences(void)
{
    std::vector<sequence> out;
    for (const auto &c : CALIBRATION_SEEDS)
        for (uint64_t seed : c.seeds)
            if (seed) {
                const tabscene_kind &k = TABSCENE_KINDS[c.kind];
                out.push_back({&k, seed, k.people ? 1500 : 900});
            }
    return out;
}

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
    std::vector<uint8_t> far; /* no person pixel in the cell's 3 x 3 neighbourhood */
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
    const tabscene_kind &k = *q.kind;
    synth_options opt = tabscene_kind_options(k, q.seed);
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
    rec->far.assign((size_t)frames * CELLS, 0);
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
        if (k.steps)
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
        for (int by = 0; by < BH; by++)
            for (int bx = 0; bx < BW; bx++) {
                bool near = false;
                for (int v = std::max(by - 1, 0); v <= std::min(by + 1, BH - 1); v++)
                    for (int u = std::max(bx - 1, 0); u <= std::min(bx + 1, BW - 1); u++)
                        near = near || cover[v * BW + u] > 0;
                rec->far[(size_t)rf * CELLS + by * BW + bx] = !near;
            }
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
                if (k.night)
                    stats->night_rows[row]++;
                else if (!cover[b] && k.brightness == 1.0)
                    stats->day_rows[row]++; /* the lit shop's background */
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
    uint64_t far = 0, far_fg = 0, far_raw = 0;       /* cells without one in their 3 x 3 neighbourhood */
    double act_min = 1e9, act_max = 0, act_sum = 0;
    uint64_t act_n = 0;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, sn = 0; /* region heat vs queue */

    double f1() const { return tp ? 2.0 * (double)tp / (double)(2 * tp + fp + fn) : 0.0; }
    double raw_f1() const { return raw_tp ? 2.0 * (double)raw_tp / (double)(2 * raw_tp + raw_fp + raw_fn) : 0.0; }
    double false_fg() const { return empty ? (double)empty_fg / (double)empty : 0.0; }
    double raw_false_fg() const { return empty ? (double)empty_raw / (double)empty : 0.0; }
    void add(const score &o)
    {
        tp += o.tp, fp += o.fp, fn += o.fn, raw_tp += o.raw_tp, raw_fp += o.raw_fp, raw_fn += o.raw_fn;
        empty += o.empty, empty_fg += o.empty_fg, empty_raw += o.empty_raw;
        far += o.far, far_fg += o.far_fg, far_raw += o.far_raw;
        act_min = std::min(act_min, o.act_min), act_max = std::max(act_max, o.act_max);
        act_sum += o.act_sum, act_n += o.act_n;
        sx += o.sx, sy += o.sy, sxx += o.sxx, syy += o.syy, sxy += o.sxy, sn += o.sn;
    }
    double far_fg_rate() const { return far ? (double)far_fg / (double)far : 0.0; }
    double far_raw_rate() const { return far ? (double)far_raw / (double)far : 0.0; }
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
        const uint8_t *cover = &r.cover[(size_t)f * CELLS], *far = &r.far[(size_t)f * CELLS];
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
                if (far[b]) {
                    sc->far++;
                    sc->far_fg += marked;
                    sc->far_raw += raw;
                }
            }
        if (r.seq->kind->people && f % SAMPLE_EVERY == 0)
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
 * (F1, heat), the person-free lit ones, the night one, the steady lit
 * queues; and per sequence, for the limits that hold in every scene. */
struct verdict {
    score people, empty_lit, night, queues;
    std::vector<score> per; /* per recording */
    double level_f1 = 0;     /* level map F1, mean over the kinds with people */
    double max_raw_far = 0;  /* level map, false foreground far from people, worst sequence */
    double max_dil_far = 0;  /* dilated map, the same */
    bool ok = false;
};

verdict judge(const tabmodel_stats *stats, const tabmodel_choice &c, const std::vector<recording> &recs)
{
    static uint8_t table[TABMODEL_DIM * TABMODEL_DIM];
    verdict v;
    if (tabmodel_build(stats, table, nullptr, &c) != 0)
        return v;
    v.ok = true;
    score kinds[TABSCENE_KIND_COUNT];
    for (const recording &r : recs) {
        const tabscene_kind &k = *r.seq->kind;
        score one;
        v.ok = v.ok && replay(r, table, &one);
        v.per.push_back(one);
        (k.night ? v.night : k.people ? v.people : v.empty_lit).add(one);
        if (&k == &TABSCENE_KINDS[0])
            v.queues.add(one);
        kinds[&k - TABSCENE_KINDS].add(one);
        v.max_raw_far = std::max(v.max_raw_far, one.far_raw_rate());
        v.max_dil_far = std::max(v.max_dil_far, one.far_fg_rate());
    }
    int people_kinds = 0;
    for (int k = 0; k < TABSCENE_KIND_COUNT; k++)
        if (kinds[k].raw_tp + kinds[k].raw_fn > 0)
            v.level_f1 += kinds[k].raw_f1(), people_kinds++;
    v.level_f1 = people_kinds ? v.level_f1 / people_kinds : 0;
    return v;
}

/* Limits a candidate must keep on the calibration set. */
const double MAX_FALSE_FG = 0.001;        /* dilated, person-free lit sequences (ramps, steps) */
const double MAX_PEOPLE_FALSE_FG = 0.003; /* dilated, empty cells of the people sequences */
const double MAX_RAW_FAR = 0.004;   /* level map, far from people, in every sequence (dark and night too) */
const double MAX_DIL_FAR = 0.00015; /* dilated map, far from people, in every sequence */
const double MAX_NIGHT_ACTIVITY = 40.0;   /* per cell; night mode is entered below 55 */
const double MIN_DAY_ACTIVITY = 95.0;     /* per cell, steady lit queues; night mode left above 75 */

bool admissible(const verdict &v)
{
    return v.ok && v.empty_lit.false_fg() <= MAX_FALSE_FG && v.people.false_fg() <= MAX_PEOPLE_FALSE_FG &&
           v.max_raw_far <= MAX_RAW_FAR && v.max_dil_far <= MAX_DIL_FAR && v.night.act_max <= MAX_NIGHT_ACTIVITY &&
           v.queues.act_min >= MIN_DAY_ACTIVITY;
}

void print_verdict(const char *what, const tabmodel_choice &c, const verdict &v)
{
    printf("%-8s row %3d band %3d/%3d full %3d p %.3f sure %.3f emin %.2f | levelF1 %.3f F1 %.3f rawF1 %.3f falsefg "
           "%.4f/%.4f far raw %.4f dil %.5f act night %.1f queues %.1f..%.1f corr %.3f%s\n",
           what, c.fg_row, c.band_row, c.band_col, c.fg_full_row, c.p_fg, c.p_sure, c.e_min, v.level_f1,
           v.people.f1(), v.people.raw_f1(), v.people.false_fg(), v.empty_lit.false_fg(), v.max_raw_far,
           v.max_dil_far, v.night.act_max, v.queues.act_min, v.queues.activity(), v.people.correlation(),
           admissible(v) ? "" : "  (out of limits)");
}

/* Per sequence: level map F1 and far false foreground, dilated map F1 and
 * far false foreground (the figures of docs/decision-table.md). */
void print_sequences(const char *what, const verdict &v, const std::vector<recording> &recs)
{
    printf("%s, per sequence: level F1, level far fg %%, dilated F1, dilated far fg %%\n", what);
    for (size_t i = 0; i < recs.size() && i < v.per.size(); i++) {
        const score &sc = v.per[i];
        const tabscene_kind &k = *recs[i].seq->kind;
        printf("  %-28s seed %3llu", k.name, (unsigned long long)recs[i].seq->seed);
        if (k.people)
            printf("  %.3f %7.3f  %.3f %8.4f\n", sc.raw_f1(), 100 * sc.far_raw_rate(), sc.f1(), 100 * sc.far_fg_rate());
        else
            printf("  %5s %7.3f  %5s %8.4f\n", "-", 100 * sc.far_raw_rate(), "-", 100 * sc.far_fg_rate());
    }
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
    /* The level map's F1 (what the regions read), with a quarter of the
     * dilated map's (what the heat maps count) so that equal level maps
     * prefer the better heat maps. */
    auto merit = [](const verdict &v) { return v.level_f1 + 0.25 * v.people.f1(); };
    double best_f1 = admissible(bv) ? merit(bv) : -1.0;

    /* Up to 16 rows above the night quantile: a dark shop's noise blocks
     * must stay out of the level map too. */
    std::vector<int> start_rows;
    for (int row = derived.fg_row - 2; row <= derived.fg_row + 16; row += 2)
        start_rows.push_back(row);
    /* Ghosts (the floor a long-standing person uncovers) and people's shadows
     * can lift the threshold a scene needs well above the base rate. */
    const double thresholds[] = {0.05, 0.10, 0.14, 0.185, 0.21, 0.24, 0.27, 0.30, 0.34, 0.38, 0.46, 0.55};
    for (int row : start_rows)
        for (double p : thresholds) {
            tabmodel_choice c = best;
            c.fg_row = c.band_row = row;
            c.fg_full_row = std::max(derived.fg_full_row, row + 1);
            c.p_fg = p;
            c.p_sure = (p + 1.0) / 2.0;
            verdict v = judge(stats, c, recs);
            print_verdict("region", c, v);
            if (admissible(v) && merit(v) > best_f1 + 1e-4)
                best_f1 = merit(v), best = c;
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
            if (admissible(v) && merit(v) > best_f1 + 1e-4)
                best_f1 = merit(v), best = c;
        }

    tabmodel_choice region = best;
    double best_corr = -2.0;
    const double ramps[] = {0.1, 0.2, 0.5, 1.0};
    const double floors[] = {0.0, 0.3, 0.6};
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

/* A table file as the model loads it (int32 256, then 65536 entries); false
 * when it cannot be read. */
bool read_table(const char *path, uint8_t *table)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    int32_t dim = 0;
    bool ok = fread(&dim, sizeof dim, 1, f) == 1 && dim == TABMODEL_DIM &&
              fread(table, 1, TABMODEL_DIM * TABMODEL_DIM, f) == TABMODEL_DIM * TABMODEL_DIM;
    fclose(f);
    return ok;
}

/* The figures of a finished table on the calibration recordings. */
void print_table_figures(const char *what, const uint8_t *table, const std::vector<recording> &recs)
{
    verdict v;
    v.ok = true;
    for (const recording &r : recs) {
        v.per.emplace_back();
        v.ok = v.ok && replay(r, table, &v.per.back());
    }
    if (v.ok)
        print_sequences(what, v, recs);
}

} // namespace

int main(int argc, char **argv)
{
    const char *output = nullptr, *before = nullptr;
    bool quick = false, usage = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--short"))
            quick = true;
        else if (!strcmp(argv[i], "--before") && i + 1 < argc)
            before = argv[++i];
        else if (!output && argv[i][0] != '-')
            output = argv[i];
        else
            usage = true;
    }
    if (!output || usage) {
        fprintf(stderr, "usage: calibrate OUTPUT [--short] [--before TABLE]\n");
        return 2;
    }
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
    const std::vector<sequence> sequences = calibration_sequences();
    std::vector<recording> recs(sequences.size());
    size_t k = 0;
    for (const sequence &q : sequences) {
        int frames = quick ? q.frames / 10 : q.frames;
        tally t;
        char name[80];
        snprintf(name, sizeof name, "%s seed %llu", q.kind->name, (unsigned long long)q.seed);
        if (!run(q, frames, &stats, &t, table_path, &recs[k++])) {
            fprintf(stderr, "%s: sequence failed\n", name);
            rc = 1;
            break;
        }
        char line[200];
        snprintf(line, sizeof line, "#   %-38s %5d frames %9llu blocks %8llu person\n", name, frames,
                 (unsigned long long)t.blocks, (unsigned long long)t.person);
        fputs(line + 1, stdout);
        fflush(stdout);
        comment += line;
        total += t.blocks;
        mismatches += t.row_mismatch;
    }
    remove(table_path);
    printf("blocks recorded %llu, contrast index recomputation mismatches %llu\n", (unsigned long long)total,
           (unsigned long long)mismatches);
    if (rc == 0 && before) {
        static uint8_t old_table[TABMODEL_DIM * TABMODEL_DIM];
        if (read_table(before, old_table))
            print_table_figures("before (the table given)", old_table, recs);
        else
            fprintf(stderr, "%s: cannot read the table\n", before);
    }
    if (rc == 0) {
        stats.choice = choose(&stats, recs);
        if (tabmodel_build(&stats, table, nullptr) == 0)
            print_table_figures("after (the chosen table)", table, recs);
    }
    if (rc == 0 && tabmodel_stats_write(output, &stats, comment.c_str()) != 0)
        rc = 1;
    return rc;
}
