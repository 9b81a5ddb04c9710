/* analysis_bench: the analysis loop's work on one 640 x 480 frame: the
 * background model update, the level transform, erosion, dilation, the three
 * heat-map accumulations and the smoothed map, on synthetic queue frames with
 * the generated decision table, after the model has settled.
 *
 *   analysis_bench                 Google Benchmark: time per frame and per pixel
 *   analysis_bench --frames N      runs N frames and exits, for
 *                                  valgrind --tool=callgrind: the difference of
 *                                  two runs (N and 2N) over N x 307200 pixels is
 *                                  the instruction count per pixel */
#include "analysis/bgpatch.h"
#include "analysis/heatmap.h"
#include "analysis/chain.h"
#include "platform/capture/synthetic.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const int W = 640, H = 480, FRAMES = 64;

struct Analysis {
    bgPatch model = {};
    VX_Image frames[FRAMES];
    VX_Image blocks = {}, eroded = {}, dilated = {}, smoothed = {};
    heatmap *maps[3] = {};
    int next = 0;
    bool ok = false;

    Analysis()
    {
        if (bgPatch_init(&model, W, H, VIRU_BUILD_DIR "/pbay-grynbus.tab") != VX_OK)
            return;
        bgPatch_set_frame_limit(&model, 1000);
        synth_options opt;
        opt.seed = 21;
        opt.warmup = 300;
        synth_scene *scene = synth_create(W, H, opt);
        for (VX_Image &f : frames) {
            CreateVxImPad(&f, VX_IMG_GREY8, 1, W, H, 0, 0);
            synth_step(scene, 0.2);
            synth_render(scene, f.data, f.stride);
        }
        synth_free(scene);
        for (VX_Image *m : {&blocks, &eroded, &dilated, &smoothed})
            CreateVxImPad(m, VX_IMG_GREY8, 1, W / 8, H / 8, 0, 0);
        const uint32_t windows[3] = {300, 1500, 9000};
        for (int k = 0; k < 3; k++) {
            maps[k] = heatmap_new(W / 8, H / 8);
            heatmap_set_window(maps[k], windows[k]);
        }
        for (int k = 0; k < 300; k++) /* let the model settle */
            frame();
        ok = true;
    }
    ~Analysis()
    {
        for (VX_Image &f : frames)
            FreeVxIm(&f);
        for (VX_Image *m : {&blocks, &eroded, &dilated, &smoothed})
            FreeVxIm(m);
        for (heatmap *m : maps)
            heatmap_free(m);
        bgPatch_free(&model);
    }
    void frame()
    {
        const chain_maps m = {&blocks, &eroded, &dilated};
        chain_frame(&model, &frames[next], &m, nullptr);
        next = (next + 1) % FRAMES;
        heatmap_accum_fg_maps(maps, 3, &dilated);
        chain_smooth(smoothed.data, blocks.data, blocks.width * blocks.height, 2);
    }
};

void BM_AnalyseFrame(benchmark::State &state)
{
    static Analysis a;
    if (!a.ok) {
        state.SkipWithError("no decision table: build first");
        return;
    }
    for (auto _ : state)
        a.frame();
    state.SetItemsProcessed(state.iterations() * W * H); /* items = pixels */
}
BENCHMARK(BM_AnalyseFrame)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--frames") == 0) {
        Analysis a;
        if (!a.ok)
            return 1;
        int n = atoi(argv[2]);
        for (int k = 0; k < n; k++)
            a.frame();
        printf("analysed %d frames of %d x %d\n", n, W, H);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
