/* sidebyside_bench: the service's per-frame chain next to the two standard
 * background subtractors, OpenCV's MOG2 and KNN, each with shadow detection
 * on (their default) and off (on grey frames the shadow test marks many
 * person pixels as shadow and costs them recall), on exactly the frames the
 * service analyses: 640 x 480 grey, every 4th frame of the 20 fps synthetic
 * scene, in every scene kind the table is calibrated on, on seeds the
 * calibration never sees (the seed also draws the background: another shop).
 *
 * The service's side is the loop's whole per-frame work: the chain (model,
 * level transform, erode, dilate), the three live heat maps and the smoothed
 * map. Every frame goes through all five detectors in turn, each timed on its
 * own copy of the frame: frames are rendered ahead in chunks larger than the
 * processor's caches, so every detector reads its frame from memory, and the
 * order of the detectors turns with every frame. Beside them, the floor every
 * detector pays: reading the frame once.
 *
 * Scored twice per run: after a first start (frames 150..599, 30 s to 120 s
 * of learning) and in the steady state (frames 1000..1749: the service's
 * frame counter has reached the frame limit and 10 % of its blocks learn
 * every frame). Cells are the service's 8 x 8 blocks. A cell is person when
 * >= 30 % of its pixels are; the service marks a cell when its dilated map is
 * above 0 (what the heat maps count), or, scored separately, its level map
 * before erosion (what the region values and so the queue numbers read);
 * MOG2 and KNN mark it when >= 30 % of its pixels are foreground (255; the
 * shadow value 127 is not foreground). False foreground far from people:
 * marked cells among those with no person pixel in their 3 x 3
 * neighbourhood, which leaves out the dilation margin and counts what light
 * changes, ghosts and noise make up away from people.
 *
 *   sidebyside_bench [--short] [--scene TEXT] [--table FILE] [--no-count]
 *                           quality, speed and summary (--short: a fifth of
 *                           the scored frames, one queue seed; --scene: only
 *                           kinds whose name contains TEXT; --table: another
 *                           decision table than the build's; --no-count:
 *                           without the instruction counts)
 *   sidebyside_bench --count NAME N       N steady frames of NAME (chain,
 *                           mog2, mog2-noshadow, knn, knn-noshadow),
 *                           instrumented for callgrind only around the
 *                           detector's calls
 *
 * OpenCV is a benchmark-only dependency: only this program links it. */
#include "bench_paths.h"

#include "analysis/bgpatch.h"
#include "analysis/chain.h"
#include "analysis/heatmap.h"
#include "analysis/tablegen/tabscene.h"
#include "platform/capture/synthetic.h"

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>
#include <valgrind/callgrind.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace {

const int W = 640, H = 480, BW = W / 8, BH = H / 8, CELLS = BW * BH, PIXELS = W * H;
const int FRAME_LIMIT = 1000; /* Counter.MaxFcnt default */

enum { CHAIN, MOG2_SH, MOG2, KNN_SH, KNN, DETECTORS };
const char *const NAMES[DETECTORS] = {"ours (whole loop)", "MOG2 shadows on", "MOG2 shadows off", "KNN shadows on",
                                      "KNN shadows off"};
const char *const COUNT_NAMES[DETECTORS] = {"chain", "mog2", "mog2-noshadow", "knn", "knn-noshadow"};
/* Scored: our dilated map, our level map, then the peers (output o >= 2 is
 * detector o - 1). */
enum { OUT_DILATED, OUT_LEVEL, OUTPUTS = 2 + DETECTORS - 1 };
const char *output_name(int o)
{
    return o == OUT_DILATED ? "ours, dilated map" : o == OUT_LEVEL ? "ours, level map" : NAMES[o - 1];
}

/* Held-out seeds of each kind (TABSCENE_KINDS order); the calibration uses
 * 1..9 and 21..24, the quality bench 11..17. The queue is scored on three. */
const uint64_t HELD_OUT[TABSCENE_KIND_COUNT][3] = {
    {31, 131, 231}, {32}, {33}, {37}, {38}, {39}, {34}, {35}, {40}, {36},
};

/* The two windows: first start and steady state, in analysed frames. */
enum { FIRST, STEADY, WINDOWS };
const char *const WINDOW_NAMES[WINDOWS] = {"after a first start (30..120 s)", "steady state (200..350 s)"};
const int WINDOW_START[WINDOWS] = {150, FRAME_LIMIT};
const int WINDOW_FRAMES[WINDOWS] = {450, 750};

struct score {
    uint64_t tp = 0, fp = 0, fn = 0, far = 0, far_marked = 0;
    double f1() const { return tp ? 2.0 * (double)tp / (double)(2 * tp + fp + fn) : 0; }
    double far_fg() const { return far ? (double)far_marked / (double)far : 0; }
    void add(const score &o)
    {
        tp += o.tp, fp += o.fp, fn += o.fn, far += o.far, far_marked += o.far_marked;
    }
};

/* One scene run: scores per window and output, processor seconds per window
 * and detector (the last column: reading the frame only). */
struct run_result {
    score s[WINDOWS][OUTPUTS];
    double seconds[WINDOWS][DETECTORS + 1] = {};
    int frames[WINDOWS] = {};
};

struct detector {
    int kind;
    bgPatch model = {};
    VX_Image blocks = {}, eroded = {}, dilated = {};
    heatmap *live[3] = {};
    unsigned char smoothed[CELLS] = {};
    cv::Ptr<cv::BackgroundSubtractor> cv_sub;
    cv::Mat mask;

    explicit detector(int k) : kind(k) {}
    ~detector()
    {
        for (VX_Image *img : {&blocks, &eroded, &dilated})
            FreeVxIm(img);
        for (heatmap *m : live)
            heatmap_free(m);
        bgPatch_free(&model);
    }
    bool init(const std::string &table)
    {
        /* OpenCV's defaults (history 500, thresholds 16 and 400) but for the shadows */
        if (kind == MOG2_SH || kind == MOG2)
            cv_sub = cv::createBackgroundSubtractorMOG2(500, 16, kind == MOG2_SH);
        else if (kind == KNN_SH || kind == KNN)
            cv_sub = cv::createBackgroundSubtractorKNN(500, 400, kind == KNN_SH);
        if (kind != CHAIN)
            return true;
        if (bgPatch_init(&model, W, H, table.c_str()) != VX_OK)
            return false;
        bgPatch_set_frame_limit(&model, FRAME_LIMIT);
        for (VX_Image *img : {&blocks, &eroded, &dilated})
            if (CreateVxImPad(img, VX_IMG_GREY8, 1, BW, BH, 0, 0) != VX_OK)
                return false;
        const uint32_t windows[3] = {300, 1500, 9000}; /* 1, 5 and 30 minutes */
        for (int k = 0; k < 3; k++)
            if (!(live[k] = heatmap_new(BW, BH)) || heatmap_set_window(live[k], windows[k]) != 0)
                return false;
        return true;
    }
    void run(uint8_t *pixels)
    {
        if (kind == CHAIN) {
            /* the loop's whole per-frame work: the chain, the live heat maps, the smoothed map */
            VX_Image frame = {};
            CreateVxImHeader(&frame, VX_IMG_GREY8, 1, W, H, 0, 0); /* stride W: 640 is a multiple of 4 */
            frame.data = pixels;
            const chain_maps maps = {&blocks, &eroded, &dilated};
            chain_frame(&model, &frame, &maps, nullptr);
            heatmap_accum_fg_maps(live, 3, &dilated);
            chain_smooth(smoothed, blocks.data, CELLS, 2);
        } else {
            cv::Mat in(H, W, CV_8UC1, pixels, (size_t)W);
            cv_sub->apply(in, mask);
        }
    }
    /* One byte per cell: marked or not (level: the chain's level map). */
    void marked(uint8_t *out, bool level) const
    {
        if (kind == CHAIN) {
            const VX_Image &map = level ? blocks : dilated;
            for (int y = 0; y < BH; y++)
                for (int x = 0; x < BW; x++)
                    out[y * BW + x] = map.data[(size_t)y * map.stride + x] > 0;
            return;
        }
        uint8_t count[CELLS] = {};
        for (int y = 0; y < H; y++) {
            const uint8_t *row = mask.ptr<uint8_t>(y);
            for (int x = 0; x < W; x++)
                count[(y / 8) * BW + x / 8] += row[x] == 255;
        }
        for (int c = 0; c < CELLS; c++)
            out[c] = count[c] >= TABSCENE_COVER_MIN;
    }
};

/* Processor time of this thread: on a shared machine the wall clock also
 * counts the other programs' turns. */
double thread_seconds(void)
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* The floor: reading every pixel of the frame once. */
uint32_t read_frame(const uint8_t *pixels)
{
    uint32_t sum = 0;
    for (int i = 0; i < PIXELS; i++)
        sum += pixels[i];
    return sum;
}

void render(synth_scene *scene, const tabscene_kind &k, uint8_t *out)
{
    synth_step(scene, 0.2);
    synth_render(scene, out, W);
    if (k.steps)
        tabscene_apply_step(out, PIXELS, synth_time(scene));
}

/* Frames rendered ahead: every detector gets its own copy, CHUNK frames at
 * a time, so the frames it reads have left the caches (5 x 48 x 300 KB). */
const int CHUNK = 48;

/* All detectors on one seed of one kind, frame by frame, timed in turn. */
bool run_scene(const tabscene_kind &k, uint64_t seed, const int window_frames[WINDOWS], const std::string &table,
               run_result *out)
{
    synth_scene *scene = synth_create(W, H, tabscene_kind_options(k, seed));
    std::vector<std::unique_ptr<detector>> dets;
    bool ok = scene != nullptr;
    for (int d = 0; d < DETECTORS && ok; d++) {
        dets.push_back(std::make_unique<detector>(d));
        ok = dets.back()->init(table);
    }
    const int total = WINDOW_START[STEADY] + window_frames[STEADY];
    std::vector<uint8_t> frames((size_t)CHUNK * DETECTORS * PIXELS), covers((size_t)CHUNK * CELLS);
    std::vector<uint8_t> near(CELLS), marked(CELLS);
    volatile uint32_t sink = 0;
    for (int f0 = 0; ok && f0 < total; f0 += CHUNK) {
        const int n = std::min(CHUNK, total - f0);
        for (int i = 0; i < n; i++) {
            uint8_t *first = &frames[(size_t)i * DETECTORS * PIXELS];
            render(scene, k, first);
            for (int d = 1; d < DETECTORS; d++)
                memcpy(first + (size_t)d * PIXELS, first, PIXELS);
            tabscene_block_cover(synth_truth_mask(scene), W, H, &covers[(size_t)i * CELLS]);
        }
        for (int i = 0; i < n; i++) {
            const int f = f0 + i;
            uint8_t *mine = &frames[(size_t)i * DETECTORS * PIXELS];
            int win = -1;
            for (int w = 0; w < WINDOWS; w++)
                if (f >= WINDOW_START[w] && f < WINDOW_START[w] + window_frames[w])
                    win = w;
            for (int j = 0; j < DETECTORS; j++) {
                const int d = (f + j) % DETECTORS; /* each goes first as often as the others */
                const double t0 = thread_seconds();
                dets[d]->run(mine + (size_t)d * PIXELS);
                if (win >= 0)
                    out->seconds[win][d] += thread_seconds() - t0;
            }
            if (win < 0)
                continue;
            const double t0 = thread_seconds();
            sink = sink + read_frame(mine + (size_t)(f % DETECTORS) * PIXELS);
            out->seconds[win][DETECTORS] += thread_seconds() - t0;
            out->frames[win]++;

            const uint8_t *cover = &covers[(size_t)i * CELLS];
            for (int y = 0; y < BH; y++)
                for (int x = 0; x < BW; x++) {
                    bool any = false;
                    for (int v = std::max(y - 1, 0); v <= std::min(y + 1, BH - 1); v++)
                        for (int u = std::max(x - 1, 0); u <= std::min(x + 1, BW - 1); u++)
                            any = any || cover[v * BW + u] > 0;
                    near[y * BW + x] = any;
                }
            for (int o = 0; o < OUTPUTS; o++) {
                dets[o <= OUT_LEVEL ? CHAIN : o - 1]->marked(marked.data(), o == OUT_LEVEL);
                score &s = out->s[win][o];
                for (int c = 0; c < CELLS; c++) {
                    const bool person = cover[c] >= TABSCENE_COVER_MIN;
                    s.tp += marked[c] && person;
                    s.fp += marked[c] && !person;
                    s.fn += !marked[c] && person;
                    if (!near[c])
                        s.far++, s.far_marked += marked[c];
                }
            }
        }
    }
    synth_free(scene);
    return ok;
}

/* N frames of the queue scene through one detector in its steady state, the
 * time spent in its calls returned; callgrind counts only inside them. The
 * chain first runs the frame limit's 1000 frames (200 s), from when on 10 %
 * of the blocks learn every frame; the subtractors learn the last 150 of
 * those frames (their defaults need no more). */
double steady_frames(int kind, int n, const std::string &table)
{
    const int warm = FRAME_LIMIT, peer_warm = 150;
    const tabscene_kind &k = TABSCENE_KINDS[0];
    synth_scene *scene = synth_create(W, H, tabscene_kind_options(k, HELD_OUT[0][0]));
    std::vector<uint8_t> frame(PIXELS);
    detector det(kind);
    double seconds = -1;
    if (scene && det.init(table)) {
        seconds = 0;
        for (int f = 0; f < warm + n; f++) {
            render(scene, k, frame.data());
            if (f < warm) {
                if (kind == CHAIN || f >= warm - peer_warm)
                    det.run(frame.data());
                continue;
            }
            double t0 = thread_seconds();
            CALLGRIND_START_INSTRUMENTATION;
            det.run(frame.data());
            CALLGRIND_STOP_INSTRUMENTATION;
            seconds += thread_seconds() - t0;
        }
    }
    synth_free(scene);
    return seconds;
}

/* Instructions per pixel of one detector: this program under callgrind in
 * --count mode; -1 when valgrind cannot be run. */
double instructions_per_pixel(const char *name, int n)
{
    char exe[4096];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0)
        return -1;
    exe[len] = 0;
    std::string out = "/tmp/sidebyside-" + std::to_string(getpid()) + "-" + name + ".out";
    std::string out_arg = "--callgrind-out-file=" + out, frames = std::to_string(n);
    const char *argv[] = {"valgrind", "--tool=callgrind", "--instr-atstart=no", "-q", out_arg.c_str(),
                          exe, "--count", name, frames.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "valgrind", nullptr, nullptr, (char **)argv, environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    double total = -1;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0)
            total = atof(line.c_str() + line.find(':') + 1);
    unlink(out.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && total > 0 ? total / ((double)n * PIXELS) : -1;
}

/* The best peer configuration of a window: the highest F1 (people scenes) or
 * the least far false foreground (empty ones). */
int best_peer(const score s[OUTPUTS], bool people)
{
    int best = 2;
    for (int o = 3; o < OUTPUTS; o++)
        if (people ? s[o].f1() > s[best].f1() : s[o].far_fg() < s[best].far_fg())
            best = o;
    return best;
}

void print_quality(const tabscene_kind &k, const score pooled[WINDOWS][OUTPUTS],
                   const std::vector<run_result> &per_seed)
{
    printf("\n%s (seeds", k.name);
    for (size_t i = 0; i < per_seed.size(); i++)
        printf(" %llu", (unsigned long long)HELD_OUT[&k - TABSCENE_KINDS][i]);
    printf(")\n%-20s", "");
    for (int w = 0; w < WINDOWS; w++)
        printf(" | %-34s", WINDOW_NAMES[w]);
    printf("\n%-20s", "");
    for (int w = 0; w < WINDOWS; w++)
        printf(" | %6s %-17s %9s", "F1", per_seed.size() > 1 ? "(seeds min..max)" : "", "far fg %");
    printf("\n");
    for (int o = 0; o < OUTPUTS; o++) {
        printf("%-20s", output_name(o));
        for (int w = 0; w < WINDOWS; w++) {
            const score &s = pooled[w][o];
            if (k.people)
                printf(" | %6.3f", s.f1());
            else
                printf(" | %6s", "-");
            if (per_seed.size() > 1 && k.people) {
                double lo = 1, hi = 0;
                for (const run_result &r : per_seed)
                    lo = std::min(lo, r.s[w][o].f1()), hi = std::max(hi, r.s[w][o].f1());
                printf(" (%.3f..%.3f)  ", lo, hi);
            } else {
                printf(" %-17s", "");
            }
            printf(" %9.4f", 100 * s.far_fg());
        }
        printf("\n");
    }
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    std::string table = bench_table_path();
    unsetenv("VIRU_ROOT"); /* the table path is a host path */
    cv::setNumThreads(0);
    if (argc == 4 && !strcmp(argv[1], "--count")) {
        int kind = -1, n = atoi(argv[3]);
        for (int d = 0; d < DETECTORS; d++)
            if (!strcmp(argv[2], COUNT_NAMES[d]))
                kind = d;
        return kind < 0 || n < 1 ? 2 : steady_frames(kind, n, table) < 0 ? 1 : 0;
    }
    bool quick = false, count = true;
    const char *only = nullptr;
    for (int i = 1; i < argc; i++) { /* other arguments (bench/run.sh's) are ignored */
        if (!strcmp(argv[i], "--short"))
            quick = true;
        else if (!strcmp(argv[i], "--no-count"))
            count = false;
        else if (!strcmp(argv[i], "--scene") && i + 1 < argc)
            only = argv[++i];
        else if (!strcmp(argv[i], "--table") && i + 1 < argc)
            table = argv[++i];
    }
    int window_frames[WINDOWS];
    for (int w = 0; w < WINDOWS; w++)
        window_frames[w] = quick ? WINDOW_FRAMES[w] / 5 : WINDOW_FRAMES[w];

    printf("side by side on the service's frames (640 x 480 grey, 5 per second), table %s\n", table.c_str());
    printf("quality: F1 of person cells (8 x 8) and false foreground far from people, in %% of such cells\n");
    struct kind_result {
        const tabscene_kind *kind;
        score pooled[WINDOWS][OUTPUTS];
        double seconds[WINDOWS][DETECTORS + 1];
        int frames[WINDOWS];
    };
    std::vector<kind_result> results;
    for (int ki = 0; ki < TABSCENE_KIND_COUNT; ki++) {
        const tabscene_kind &k = TABSCENE_KINDS[ki];
        if (only && !strstr(k.name, only))
            continue;
        kind_result kr = {&k, {}, {}, {}};
        std::vector<run_result> per_seed;
        for (int i = 0; i < 3 && HELD_OUT[ki][i] && !(quick && i > 0); i++) {
            per_seed.emplace_back();
            if (!run_scene(k, HELD_OUT[ki][i], window_frames, table, &per_seed.back())) {
                fprintf(stderr, "%s: cannot run (table %s)\n", k.name, table.c_str());
                return 1;
            }
            for (int w = 0; w < WINDOWS; w++) {
                for (int o = 0; o < OUTPUTS; o++)
                    kr.pooled[w][o].add(per_seed.back().s[w][o]);
                for (int d = 0; d <= DETECTORS; d++)
                    kr.seconds[w][d] += per_seed.back().seconds[w][d];
                kr.frames[w] += per_seed.back().frames[w];
            }
        }
        print_quality(k, kr.pooled, per_seed);
        results.push_back(kr);
    }

    printf("\nspeed: processor ms per frame, interleaved frame by frame, frames read from memory, steady state\n");
    printf("%-28s %9s", "scene", "read only");
    for (int d = 0; d < DETECTORS; d++)
        printf(" %9.9s", NAMES[d]);
    printf(" %9s %9s\n", "MOG2:ours", "(shd off)");
    for (const kind_result &kr : results) {
        const double *sec = kr.seconds[STEADY];
        const double per = 1000.0 / std::max(kr.frames[STEADY], 1);
        printf("%-28.28s %9.3f", kr.kind->name, sec[DETECTORS] * per);
        for (int d = 0; d < DETECTORS; d++)
            printf(" %9.3f", sec[d] * per);
        printf(" %9.1f %9.1f\n", sec[MOG2_SH] / sec[CHAIN], sec[MOG2] / sec[CHAIN]);
    }

    printf("\ninstructions per pixel (callgrind, steady state, queue scene, only inside the detector's calls)\n");
    double ipp[DETECTORS];
    for (int d = 0; d < DETECTORS; d++)
        ipp[d] = count ? instructions_per_pixel(COUNT_NAMES[d], quick ? 4 : 10) : -1;
    for (int d = 0; d < DETECTORS; d++) {
        if (ipp[d] > 0)
            printf("%-20s %8.1f   MOG2 shadows on : this 1:%.1f\n", NAMES[d], ipp[d],
                   ipp[MOG2_SH] > 0 ? ipp[MOG2_SH] / ipp[d] : 0);
        else
            printf("%-20s %8s (not counted, or valgrind not found)\n", NAMES[d], "-");
    }

    printf("\nsummary: ours (level map; dilated map) against the best peer configuration, first start / steady\n");
    for (const kind_result &kr : results) {
        const bool people = kr.kind->people;
        printf("%-28.28s", kr.kind->name);
        for (int w = 0; w < WINDOWS; w++) {
            const score *s = kr.pooled[w];
            const int b = best_peer(s, people);
            if (people)
                printf(" | F1 %.3f; %.3f vs %.3f %-16s", s[OUT_LEVEL].f1(), s[OUT_DILATED].f1(), s[b].f1(),
                       output_name(b));
            printf(" | far %.3f; %.4f vs %.3f %%", 100 * s[OUT_LEVEL].far_fg(), 100 * s[OUT_DILATED].far_fg(),
                   100 * s[b].far_fg());
            if (!people)
                printf(" %-16s", output_name(b));
        }
        printf("\n");
    }
    return 0;
}
