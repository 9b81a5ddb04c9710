/* heatmap_bench: the per-frame heat-map work of the analysis loop at 640 x 480
 * (80 x 60 cells): one foreground map accumulated into the three live maps,
 * with full windows (the steady state) and while they fill; and one
 * smoothed, stretched rendering as the heat-map page does it. */
#include "analysis/heatmap.h"
#include "analysis/vx_image.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

constexpr int W = 80, H = 60;

struct Setup {
    heatmap *maps[3] = {};
    VX_Image fg[4] = {};

    explicit Setup(bool full)
    {
        const uint32_t windows[3] = {300, 1500, 9000};
        std::mt19937 rng(11);
        for (int i = 0; i < 3; i++) {
            maps[i] = heatmap_new(W, H);
            maps[i]->window = windows[i];
            maps[i]->count = full ? windows[i] : 0;
            for (int c = 0; c < W * H; c++)
                heatmap_cells(maps[i])[c] = full ? rng() % (windows[i] * 120) : 0;
        }
        /* Foreground maps: mostly background with blobs of people. */
        for (VX_Image &img : fg) {
            CreateVxImPad(&img, VX_IMG_GREY8, 1, W, H, 0, 0);
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++)
                    img.data[y * img.stride + x] = (unsigned char)(rng() % 4 == 0 ? 40 + rng() % 216 : rng() % 40);
        }
    }
    ~Setup()
    {
        for (heatmap *m : maps)
            heatmap_free(m);
        for (VX_Image &img : fg)
            FreeVxIm(&img);
    }
};

void accumulate(benchmark::State &state, bool full)
{
    Setup s(full);
    unsigned frame = 0;
    for (auto _ : state) {
        const VX_Image *img = &s.fg[frame++ % 4];
        for (heatmap *m : s.maps)
            heatmap_accum_fg(m, img);
        if (!full && s.maps[0]->count >= 300)
            for (heatmap *m : s.maps)
                m->count = 0; /* stay in the filling phase */
        benchmark::DoNotOptimize(s.maps[2]);
    }
}

void BM_AccumThreeMapsFullWindow(benchmark::State &state)
{
    accumulate(state, true);
}
BENCHMARK(BM_AccumThreeMapsFullWindow);

void BM_AccumThreeMapsFilling(benchmark::State &state)
{
    accumulate(state, false);
}
BENCHMARK(BM_AccumThreeMapsFilling);

void BM_RenderSmoothedStretched(benchmark::State &state)
{
    Setup s(true);
    VX_Image rgba = {};
    CreateVxImPad(&rgba, 2, 4, W, H, 0, 0);
    const int heat = 90, background = 40, stretch = HEATMAP_STRETCH;
    for (auto _ : state) {
        heatmap_alphaimage(s.maps[1], &rgba, &heat, &background, &stretch);
        benchmark::DoNotOptimize(rgba.data);
    }
    FreeVxIm(&rgba);
}
BENCHMARK(BM_RenderSmoothedStretched);

} // namespace

BENCHMARK_MAIN();
