/* calibrate: gathers the statistics the decision table is built from.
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
 *   calibrate OUTPUT [--short]
 *
 * writes the statistics text that tablegen turns into the table
 * (analysis/tablegen/calibration.txt). --short runs a tenth of the frames. */
#include "analysis/bgpatch.h"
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
const int FRAME_LIMIT = 1000; /* Counter.MaxFcnt of the package defaults */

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

bool run(const sequence &q, int frames, tabmodel_stats *stats, tally *t, const char *table_path)
{
    synth_options opt;
    opt.seed = q.seed;
    opt.light_amplitude = q.light;
    opt.light_period = q.period;
    opt.night = q.night;
    opt.people = q.people;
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
        for (int by = 0; by < BH; by++)
            for (int bx = 0; bx < BW; bx++) {
                int b = by * BW + bx;
                if (cover[b] > 0 && cover[b] < TABSCENE_COVER_MIN)
                    continue; /* partly covered: neither clearly person nor background */
                int sd;
                int col = column_of(frame.data, &before[(size_t)b * BGPATCH_STATE_BYTES], bx, by, &sd);
                int row = map.data[by * map.stride + bx];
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
    for (const sequence &q : SEQUENCES) {
        int frames = quick ? q.frames / 10 : q.frames;
        tally t;
        if (!run(q, frames, &stats, &t, table_path)) {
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
    if (rc == 0 && tabmodel_stats_write(argv[1], &stats, comment.c_str()) != 0)
        rc = 1;
    return rc;
}
