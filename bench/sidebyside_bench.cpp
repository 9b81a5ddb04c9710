/* sidebyside_bench: the service's per-frame chain next to the two standard
 * background subtractors (OpenCV's MOG2 and KNN, default settings, one
 * thread), on exactly the frames the service analyses: 640 x 480 grey, every
 * 4th frame of the 20 fps synthetic scene, in every scene kind the table is
 * calibrated on. The service's side is the loop's whole per-frame work: the
 * chain (model, level transform, erode, dilate), the three live heat maps and
 * the smoothed map. One run prints two tables:
 *
 *   quality  per scene: cell precision, recall, F1 and false foreground,
 *            twice: scored after 30 s of learning, and in the steady state
 *            (after 200 s, when the service's frame counter reaches the
 *            frame limit and 10 % of its blocks learn every frame)
 *   speed    time per frame and instructions per pixel (callgrind, counted
 *            only inside the detectors' calls) in the steady state
 *
 * Cells are the service's 8 x 8 blocks. A cell is person when >= 30 % of its
 * pixels are; the service marks a cell when its dilated map is above 0 (what
 * the heat maps count); MOG2 and KNN mark it when >= 30 % of its pixels are
 * foreground (255; their shadow value 127 is not foreground). False
 * foreground: marked cells among those without any person pixel; far: among
 * those with no person pixel in their 3 x 3 neighbourhood either, which
 * leaves out the service's dilation margin (one cell around what it finds)
 * and counts what light changes, ghosts and noise make up away from people.
 *
 *   sidebyside_bench [--short]            both tables
 *   sidebyside_bench --count NAME N       N frames of NAME (chain, mog2, knn),
 *                                         instrumented for callgrind only
 *                                         around the detector's calls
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
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace {

const int W = 640, H = 480, BW = W / 8, BH = H / 8, CELLS = BW * BH;
const int FRAME_LIMIT = 1000; /* Counter.MaxFcnt default */
enum { CHAIN, MOG2, KNN, DETECTORS };
const char *const NAMES[DETECTORS] = {"service chain", "MOG2", "KNN"};
/* What is scored: the service's dilated map (what the heat maps count), its
 * level map before erosion (what the region values and so the queue numbers
 * read), and the peers' masks. */
enum { OUT_DILATED, OUT_MOG2, OUT_KNN, OUT_LEVEL, OUTPUTS };
const char *const OUTPUT_NAMES[OUTPUTS] = {"service, dilated map", "MOG2", "KNN", "service, level map"};
const int OUTPUT_ORDER[OUTPUTS] = {OUT_DILATED, OUT_LEVEL, OUT_MOG2, OUT_KNN};

/* The calibration's scene kinds, on seeds it was not calibrated on. */
struct scene_kind {
    const char *name;
    uint64_t seed;
    double light, period;
    bool night, people, steps;
    int frames;
    int seeds = 1; /* scored together: seed, seed + 100, ... */
};
const scene_kind SCENES[] = {
    {"queue (3 seeds)", 31, 0.03, 300, false, true, false, 600, 3},
    {"light ramp +/-50 %", 32, 0.5, 120, false, true, false, 600},
    {"brightness/contrast steps", 33, 0.03, 300, false, true, true, 600},
    {"no people, light +/-20 %", 34, 0.2, 90, false, false, false, 600},
    {"no people, steps", 35, 0.03, 300, false, false, true, 600},
    {"night", 36, 0.03, 300, true, false, false, 300},
};

/* Learning before scoring: 30 s, and the steady state from the frame limit on. */
const int LEARN_START = 150, LEARN_STEADY = FRAME_LIMIT;

struct score {
    uint64_t tp = 0, fp = 0, fn = 0, empty = 0, empty_fg = 0, far = 0, far_marked = 0;
    double precision() const { return tp + fp ? (double)tp / (double)(tp + fp) : 0; }
    double recall() const { return tp + fn ? (double)tp / (double)(tp + fn) : 0; }
    double f1() const
    {
        double p = precision(), r = recall();
        return p + r > 0 ? 2 * p * r / (p + r) : 0;
    }
    double false_fg() const { return empty ? (double)empty_fg / (double)empty : 0; }
    double far_fg() const { return far ? (double)far_marked / (double)far : 0; }
};

/* One detector on one frame; marked gets one byte per cell. */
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
        if (kind == MOG2)
            cv_sub = cv::createBackgroundSubtractorMOG2();
        else if (kind == KNN)
            cv_sub = cv::createBackgroundSubtractorKNN();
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
    void run(VX_Image *frame)
    {
        if (kind == CHAIN) {
            /* the loop's whole per-frame work: the chain, the live heat maps, the smoothed map */
            const chain_maps maps = {&blocks, &eroded, &dilated};
            chain_frame(&model, frame, &maps, nullptr);
            heatmap_accum_fg_maps(live, 3, &dilated);
            chain_smooth(smoothed, blocks.data, CELLS, 2);
        } else {
            cv::Mat in(H, W, CV_8UC1, frame->data, (size_t)frame->stride);
            cv_sub->apply(in, mask);
        }
    }
    /* level: the chain's level map instead of its dilated map */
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

synth_scene *make_scene(const scene_kind &k)
{
    synth_options opt = tabscene_options(k.seed, k.light, k.period, k.night, k.people);
    return synth_create(W, H, opt);
}

void next_frame(synth_scene *scene, const scene_kind &k, VX_Image *frame)
{
    synth_step(scene, 0.2);
    synth_render(scene, frame->data, frame->stride);
    if (k.steps)
        tabscene_apply_step(frame->data, W * H, synth_time(scene));
}

/* All three detectors on one scene, scored frame by frame; the counts add to
 * those already in out. */
bool run_scene(const scene_kind &k, int learn, const std::string &table, score out[OUTPUTS])
{
    synth_scene *scene = make_scene(k);
    VX_Image frame = {};
    std::vector<std::unique_ptr<detector>> dets;
    bool ok = scene && CreateVxImPad(&frame, VX_IMG_GREY8, 1, W, H, 0, 0) == VX_OK;
    for (int d = 0; d < DETECTORS && ok; d++) {
        dets.push_back(std::make_unique<detector>(d));
        ok = dets.back()->init(table);
    }
    std::vector<uint8_t> cover(CELLS), near(CELLS), marked(CELLS);
    for (int f = 0; ok && f < learn + k.frames; f++) {
        next_frame(scene, k, &frame);
        if (f >= learn) {
            tabscene_block_cover(synth_truth_mask(scene), W, H, cover.data());
            for (int y = 0; y < BH; y++)
                for (int x = 0; x < BW; x++) {
                    bool any = false;
                    for (int v = std::max(y - 1, 0); v <= std::min(y + 1, BH - 1); v++)
                        for (int u = std::max(x - 1, 0); u <= std::min(x + 1, BW - 1); u++)
                            any = any || cover[v * BW + u] > 0;
                    near[y * BW + x] = any;
                }
        }
        for (int d = 0; d < DETECTORS; d++)
            dets[d]->run(&frame);
        if (f < learn)
            continue;
        for (int o = 0; o < OUTPUTS; o++) {
            dets[o == OUT_LEVEL ? CHAIN : o]->marked(marked.data(), o == OUT_LEVEL);
            for (int c = 0; c < CELLS; c++) {
                bool person = cover[c] >= TABSCENE_COVER_MIN;
                out[o].tp += marked[c] && person;
                out[o].fp += marked[c] && !person;
                out[o].fn += !marked[c] && person;
                if (cover[c] == 0)
                    out[o].empty++, out[o].empty_fg += marked[c];
                if (!near[c])
                    out[o].far++, out[o].far_marked += marked[c];
            }
        }
    }
    FreeVxIm(&frame);
    synth_free(scene);
    return ok;
}

/* Processor time of this thread: on a shared machine the wall clock also
 * counts the other programs' turns. */
double thread_seconds(void)
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* N frames of the queue scene through one detector in its steady state,
 * the time spent in its calls returned; callgrind counts only inside them.
 * The chain first runs the frame limit's 1000 frames (200 s), from when on
 * 10 % of the blocks learn every frame; the subtractors learn the last 150
 * of those frames (their defaults need no more). All count the same frames. */
double steady_frames(int kind, int n, const std::string &table)
{
    const int warm = FRAME_LIMIT, peer_warm = 150;
    const scene_kind &k = SCENES[0];
    synth_scene *scene = make_scene(k);
    VX_Image frame = {};
    detector det(kind);
    double seconds = -1;
    if (scene && CreateVxImPad(&frame, VX_IMG_GREY8, 1, W, H, 0, 0) == VX_OK && det.init(table)) {
        seconds = 0;
        for (int f = 0; f < warm + n; f++) {
            next_frame(scene, k, &frame);
            if (f < warm) {
                if (kind == CHAIN || f >= warm - peer_warm)
                    det.run(&frame);
                continue;
            }
            double t0 = thread_seconds();
            CALLGRIND_START_INSTRUMENTATION;
            det.run(&frame);
            CALLGRIND_STOP_INSTRUMENTATION;
            seconds += thread_seconds() - t0;
        }
    }
    FreeVxIm(&frame);
    synth_free(scene);
    return seconds;
}

int kind_of(const char *name)
{
    return !strcmp(name, "chain") ? CHAIN : !strcmp(name, "mog2") ? MOG2 : !strcmp(name, "knn") ? KNN : -1;
}
const char *const COUNT_NAMES[DETECTORS] = {"chain", "mog2", "knn"};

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
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && total > 0 ? total / ((double)n * W * H) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string table = bench_table_path();
    unsetenv("VIRU_ROOT"); /* the table path is a host path */
    cv::setNumThreads(0);
    if (argc == 4 && !strcmp(argv[1], "--count")) {
        int kind = kind_of(argv[2]), n = atoi(argv[3]);
        return kind < 0 || n < 1 ? 2 : steady_frames(kind, n, table) < 0 ? 1 : 0;
    }
    bool quick = argc > 1 && !strcmp(argv[1], "--short");

    printf("side by side on the service's frames (640 x 480 grey, 5 per second), table %s\n", table.c_str());
    for (int learn : {LEARN_START, LEARN_STEADY}) {
        printf("\nquality after %d s of learning%s\n(cells of 8 x 8; falsefg: marked among cells without a person pixel, "
               "far: nor one next to them)\n",
               learn / 5, learn == LEARN_STEADY ? ", the steady state" : "");
        printf("%-26s %-22s %6s %6s %6s %9s %9s\n", "scene", "", "prec", "recall", "F1", "falsefg", "far");
        for (scene_kind k : SCENES) {
            if (quick)
                k.frames /= 5;
            if (learn == LEARN_STEADY)
                k.frames = k.frames * 5 / 2; /* five minutes: queues form and clear */
            score s[OUTPUTS];
            for (int i = 0; i < k.seeds; i++) {
                scene_kind one = k;
                one.seed += 100 * (uint64_t)i;
                if (!run_scene(one, learn, table, s)) {
                    fprintf(stderr, "%s: cannot run (table %s)\n", k.name, table.c_str());
                    return 1;
                }
            }
            for (int i = 0; i < OUTPUTS; i++) {
                const int o = OUTPUT_ORDER[i];
                printf("%-26s %-22s", i ? "" : k.name, OUTPUT_NAMES[o]);
                if (k.people)
                    printf(" %6.3f %6.3f %6.3f", s[o].precision(), s[o].recall(), s[o].f1());
                else
                    printf(" %6s %6s %6s", "", "", "");
                printf(" %9.5f %9.5f\n", s[o].false_fg(), s[o].far_fg());
            }
            fflush(stdout);
        }
    }

    const int timed = quick ? 50 : 200;
    printf("\nspeed (one thread, steady state, %d frames of the queue scene; chain: frame limit %d)\n", timed,
           FRAME_LIMIT);
    printf("%-16s %12s %10s %14s %10s\n", "", "ms per frame", "vs MOG2", "instr/pixel", "vs MOG2");
    printf("%-16s %12s\n", "", "(processor)");
    double ipp[DETECTORS], ms_per[DETECTORS];
    for (int d = 0; d < DETECTORS; d++) {
        ms_per[d] = 1000 * steady_frames(d, timed, table) / timed;
        ipp[d] = instructions_per_pixel(COUNT_NAMES[d], quick ? 4 : 10);
    }
    const double mog2_ms = ms_per[MOG2];
    for (int d = 0; d < DETECTORS; d++) {
        double ms = ms_per[d];
        printf("%-16s %12.3f %9s1:%-5.1f", NAMES[d], ms, "", ms > 0 ? mog2_ms / ms : 0);
        if (ipp[d] > 0)
            printf(" %10.1f %7s1:%.1f\n", ipp[d], "", ipp[MOG2] > 0 ? ipp[MOG2] / ipp[d] : 0);
        else
            printf(" %10s (valgrind not found)\n", "-");
    }
    return 0;
}
