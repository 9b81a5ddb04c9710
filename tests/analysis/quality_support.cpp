/* quality_support: the analysis loop's per-frame chain on synthetic
 * sequences, scored against ground truth (see quality_support.h). */
#include "quality_support.h"

#include "analysis/bgpatch.h"
#include "analysis/bgpatch_store.h"
#include "analysis/tablegen/tabscene.h"
#include "analysis/vx_image.h"
#include "analysis/chain.h"
#include "analysis/jumpguard.h"
#include "platform/capture/synthetic.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// The block maps hold one byte per 8 x 8-pixel cell, so a 640 x 480 frame gives an 80 x 60 map of
// 4800 cells.
const int QW = 640, QH = 480, QBW = QW / 8, QBH = QH / 8;
const int QUALITY_FRAME_LIMIT = 1000; /* Counter.MaxFcnt default */
const int QUALITY_CONV_SPEED = 2;     /* Counter.ConvSpeed default */

// Owns everything quality_run makes; each early return of -1 leaves the cleanup to this
// destructor.
struct chain {
    synth_scene *scene = nullptr;
    clip_player *player = nullptr;
    jumpguard *guard = nullptr;
    bgPatch model = {};
    VX_Image frame = {}, blocks = {}, eroded = {}, dilated = {};
    ~chain()
    {
        for (VX_Image *img : {&frame, &blocks, &eroded, &dilated})
            FreeVxIm(img);
        bgPatch_free(&model);
        synth_free(scene);
        clip_close(player);
        jumpguard_free(guard);
    }
};

// In map cells this is columns 0..7 and rows 14..45, so rect_mask marks 8 x 32 = 256 cells.
const synth_rect IDLE_STRIP = {0, 112, 64, 256};

/* Region masks: 16 x 16-pixel cells are 2 x 2 map cells. */
int rect_mask(synth_rect r, std::vector<uint8_t> &mask)
{
    // Both ends are divided by 8 and the end is exclusive, so a cell the rectangle only partly
    // covers at its right or bottom edge is left out; the returned count is the divisor of
    // quality_region_value.
    mask.assign((size_t)QBW * QBH, 0);
    int n = 0;
    for (int y = r.y / 8; y < (r.y + r.h) / 8; y++)
        for (int x = r.x / 8; x < (r.x + r.w) / 8; x++)
            mask[(size_t)y * QBW + x] = 255, n++;
    return n;
}

/* The service's restart: the model saved and taken back (keep) or a fresh
 * one. The file sits in the temporary folder under a relative path, which a
 * camera root never remaps. */
bool restart_model(bgPatch *model, const char *table_path, bool keep)
{
    namespace fs = std::filesystem;
    // A failed relative path returns before the model is touched.
    std::error_code ec;
    fs::path file = fs::temp_directory_path() / ("quality-model-" + std::to_string(getpid()));
    std::string path = fs::relative(file, ec).string();
    if (ec)
        return false;
    const time_t now = 1800000000;
    // bgPatch_init builds a model with its own frame limit, so the running limit is read here and
    // set again after the re-init.
    int frame_limit = model->max_fcnt;
    if (keep && bgPatch_save(model, path.c_str(), now, 1) != VX_OK)
        return false;
    bgPatch_free(model);
    bool ok = bgPatch_init(model, QW, QH, table_path) == VX_OK;
    bgPatch_set_frame_limit(model, frame_limit);
    if (ok && keep)
        ok = bgPatch_load(model, path.c_str(), {now + 10, BGPATCH_SAVED_MAX_AGE, 1}) == VX_OK;
    fs::remove(file, ec);
    return ok;
}

} // namespace

int quality_region_value(const uint8_t *smoothed, const uint8_t *mask, int cells, int region_cells)
{
    // An empty region reads 0 instead of dividing by zero.
    if (region_cells < 1)
        return 0;
    long sum = 0;
    for (int c = 0; c < cells; c++)
        sum += mask[c] & smoothed[c];
    long mean = sum / region_cells;
    // Means of 176 and above read 100; below, adding 87 rounds to nearest: mean 87 gives 8787 /
    // 175 = 50, mean 175 gives 17587 / 175 = 100.
    return mean >= 176 ? 100 : (int)((mean * 100 + 87) / 175);
}

// Three linear pieces with truncating division; with {5, 60, 2, 4, 8}: heat 4 gives 4 * 2 / 5 = 1,
// heat 33 gives 2 + 28 * 2 / 55 = 3, heat 100 gives 4 + 40 * 5 / 40 = 9.
int quality_people(int h, const quality_limits &l)
{
    if (h < l.low_t)
        return h * l.mid / l.low_t;
    if (h < l.high_t)
        return l.mid + (h - l.low_t) * (l.high - l.mid) / (l.high_t - l.low_t);
    return l.high + (h - l.high_t) * (l.max + 1 - l.high) / (100 - l.high_t);
}

double quality_correlation(const std::vector<quality_sample> &samples)
{
    // The three areas of every sample are pooled into one set of pairs.
    double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (const quality_sample &s : samples)
        for (int a = 0; a < 3; a++) {
            double x = s.heat[a], y = s.count[a];
            n++, sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
        }
    double vx = n * sxx - sx * sx, vy = n * syy - sy * sy;
    // When heat or count never varies the correlation is reported as 0 rather than dividing by
    // zero.
    return vx > 0 && vy > 0 ? (n * sxy - sx * sy) / std::sqrt(vx * vy) : 0.0;
}

double quality_empty_heat(const std::vector<quality_sample> &samples)
{
    double sum = 0;
    int n = 0;
    for (const quality_sample &s : samples)
        for (int a = 0; a < 3; a++)
            if (s.count[a] == 0)
                sum += s.heat[a], n++;
    return n ? sum / n : 0.0;
}

// Field order low_t, high_t, mid, high, max.
const quality_limits QUALITY_PACKAGE_LIMITS = {4, 37, 1, 6, 12};

int quality_minutes_with_people(const std::vector<quality_frame_heat> &frame_heat, int region,
                                const quality_limits &l, int *minutes)
{
    const int per_minute = 300;
    int with = 0;
    *minutes = (int)(frame_heat.size() / per_minute);
    for (int m = 0; m < *minutes; m++) {
        int peak = 0;
        for (int f = m * per_minute; f < (m + 1) * per_minute; f++)
            peak = std::max(peak, (int)frame_heat[(size_t)f].heat[region]);
        // With the package limits (low_t 4, mid 1) any peak of 4 or more gives at least one
        // person, since 3 * 1 / 4 truncates to 0.
        with += quality_people(peak, l) > 0;
    }
    return with;
}

double quality_people_mae(const std::vector<quality_sample> &samples, const quality_limits &l)
{
    double err = 0;
    int n = 0;
    for (const quality_sample &s : samples)
        for (int a = 0; a < 3; a++, n++)
            err += std::abs(quality_people(s.heat[a], l) - s.count[a]);
    return n ? err / n : 0.0;
}

int quality_run(const char *table_path, const quality_sequence &seq, quality_result *out)
{
    *out = quality_result{};
    synth_options opt = tabscene_options(seq.seed, seq.light, seq.period, seq.night, seq.people);
    opt.brightness = seq.brightness;
    chain c;
    // The scene is made even when frames come from a clip, since the area rectangles for the masks
    // are taken from it.
    c.scene = synth_create(QW, QH, opt);
    std::string error;
    if (seq.clip && !(c.player = clip_open(seq.clip->path, &error)))
        return -1;
    if (seq.guard && !(c.guard = jumpguard_new(QW, QH)))
        return -1;
    if (!c.scene || bgPatch_init(&c.model, QW, QH, table_path) != VX_OK)
        return -1;
    bgPatch_set_frame_limit(&c.model, QUALITY_FRAME_LIMIT);
    if (CreateVxImPad(&c.frame, VX_IMG_GREY8, 1, QW, QH, 0, 0) != VX_OK)
        return -1;
    for (VX_Image *img : {&c.blocks, &c.eroded, &c.dilated})
        if (CreateVxImPad(img, VX_IMG_GREY8, 1, QBW, QBH, 0, 0) != VX_OK)
            return -1;
    const int cells = QBW * QBH;
    std::vector<uint8_t> smoothed((size_t)cells, 0), cover((size_t)cells), fg((size_t)cells),
        values((size_t)cells);
    std::vector<uint8_t> masks[QUALITY_REGIONS];
    int mask_cells[QUALITY_REGIONS];
    for (int a = 0; a < 3; a++)
        mask_cells[a] = rect_mask(synth_area_rect(c.scene, a), masks[a]);
    mask_cells[QUALITY_IDLE] = rect_mask(IDLE_STRIP, masks[QUALITY_IDLE]);
    double activity_sum = 0;
    out->activity_min = 1e9;
    out->activity_max = 0;
    // Frames before start update the model and the smoothed map but are not scored: restart_at
    // 150, learn 0 and frames 300 run 450 frames and score 150..449.
    const int start = seq.restart_at + seq.learn;
    int clip_frame = 0; /* frames taken from the clip, dropped ones too */
    for (int f = 0; f < start + seq.frames; f++) {
        // f > 0 makes restart_at 0 mean no restart.
        if (f == seq.restart_at && f > 0) {
            if (!restart_model(&c.model, table_path, seq.keep_model))
                return -1;
            std::fill(smoothed.begin(), smoothed.end(), 0);
        }
        const clip_truth *truth = nullptr;
        if (c.player) {
            // With drop_every 5, the frame with truth index 4 is decoded and skipped and index 5
            // is analysed, so truth always belongs to the analysed frame; running out of truth or
            // a failed decode ends the run with -1.
            do {
                if ((size_t)clip_frame >= seq.clip->truth->size() || clip_next(c.player, c.frame.data, &error) != 1)
                    return -1;
                truth = &(*seq.clip->truth)[(size_t)clip_frame++];
            } while (seq.clip->drop_every > 0 && clip_frame % seq.clip->drop_every == 0);
        } else {
            // 0.2 s per frame, the 5 frames a second that the per-minute count assumes.
            synth_step(c.scene, 0.2);
            synth_render(c.scene, c.frame.data, c.frame.stride);
            if (seq.steps)
                tabscene_apply_step(c.frame.data, QW * QH, synth_time(c.scene));
        }
        /* chain_frame, with the block values kept aside for the misses */
        const chain_maps maps = {&c.blocks, &c.eroded, &c.dilated, c.guard};
        if (bgPatch_update(&c.model, &c.frame, &c.blocks) != VX_OK)
            return -1;
        // values keeps the model's block verdicts as bgPatch_update wrote them, for sorting the
        // misses below; fg is copied from the same image after chain_foreground.
        for (int y = 0; y < QBH; y++)
            std::copy_n(c.blocks.data + (size_t)y * c.blocks.stride, QBW, &values[(size_t)y * QBW]);
        if (chain_foreground(&maps, &c.frame) != CHAIN_OK)
            return -1;
        for (int y = 0; y < QBH; y++)
            std::copy_n(c.blocks.data + (size_t)y * c.blocks.stride, QBW, &fg[(size_t)y * QBW]);
        // Smoothing runs on every frame, learning frames included, so the map is warm when scoring
        // starts.
        chain_smooth(smoothed.data(), fg.data(), cells, QUALITY_CONV_SPEED);
        if (f < start)
            continue;
        // Activity is the model's abssum averaged per cell.
        double activity = (double)bgPatch_abssum(&c.model) / cells;
        activity_sum += activity;
        out->activity_min = std::min(out->activity_min, activity);
        out->activity_max = std::max(out->activity_max, activity);
        if (truth)
            std::copy(truth->cover.begin(), truth->cover.end(), cover.begin());
        else
            tabscene_block_cover(synth_truth_mask(c.scene), QW, QH, cover.data());
        quality_frame_heat fh;
        for (int a = 0; a < QUALITY_REGIONS; a++)
            fh.heat[a] = (uint8_t)quality_region_value(smoothed.data(), masks[a].data(), cells, mask_cells[a]);
        out->frame_heat.push_back(fh);
        // Any cover above zero counts here, a lower bar than TABSCENE_COVER_MIN.
        for (int k = 0; k < cells; k++)
            out->idle_person_cells += masks[QUALITY_IDLE][(size_t)k] && cover[(size_t)k] > 0;
        for (int y = 0; y < QBH; y++)
            for (int x = 0; x < QBW; x++) {
                int cov = cover[(size_t)y * QBW + x];
                bool marked = c.dilated.data[(size_t)y * c.dilated.stride + x] > 0;
                bool person = cov >= TABSCENE_COVER_MIN;
                out->tp += marked && person;
                out->fp += marked && !person;
                out->fn += !marked && person;
                out->tn += !marked && !person;
                if (person && !marked) {
                    int v = values[(size_t)y * QBW + x];
                    out->missed_flat += v == 99;
                    out->missed_match += v < 99;
                    out->missed_eroded += v >= 100 && v < 245;
                    out->missed_other += v >= 245;
                }
                // Empty cells have no person pixel at all; empty_raw checks them in the level map
                // before erosion, empty_fg in the dilated map.
                if (cov == 0) {
                    out->empty_cells++;
                    out->empty_fg += marked;
                    out->empty_raw += fg[(size_t)y * QBW + x] > 0;
                }
            }
        // A sample on the first scored frame and every 10th after it.
        if ((f - start) % 10 == 0) {
            quality_sample s;
            for (int a = 0; a < 3; a++) {
                s.heat[a] = fh.heat[a];
                s.count[a] = truth ? truth->count[a] : synth_queue_count(c.scene, a);
            }
            out->samples.push_back(s);
        }
    }
    out->jumps = c.guard ? jumpguard_stats_of(c.guard).jumps : 0;
    // Divided by seq.frames, the number of frames that reached the activity sum.
    out->activity_mean = seq.frames ? activity_sum / seq.frames : 0.0;
    // Each ratio is 0.0 when its denominator is zero, as in a run without any person cell.
    out->precision = out->tp + out->fp ? (double)out->tp / (double)(out->tp + out->fp) : 0.0;
    out->recall = out->tp + out->fn ? (double)out->tp / (double)(out->tp + out->fn) : 0.0;
    out->f1 = out->precision + out->recall > 0
                  ? 2 * out->precision * out->recall / (out->precision + out->recall)
                  : 0.0;
    out->false_fg_rate = out->empty_cells ? (double)out->empty_fg / (double)out->empty_cells : 0.0;
    out->raw_false_fg_rate = out->empty_cells ? (double)out->empty_raw / (double)out->empty_cells : 0.0;
    return 0;
}
