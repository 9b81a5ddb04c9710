/* bgpatch_bench: time of one background model update on a 640 x 480 frame,
 * in the steady state (few blocks learn) and in the first frames (every
 * block learns), with a block map as the analysis loop uses it. */
#include "analysis/bgpatch.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

struct Setup {
    bgPatch model = {};
    VX_Image frames[8];
    VX_Image map;
    bool ok = false;

    explicit Setup(uint32_t start_fcnt)
    {
        /* A table file in a scratch folder; relative paths bypass the camera root. */
        std::string path = "bgpatch_bench.tab";
        FILE *f = fopen(path.c_str(), "wb");
        if (!f)
            return;
        int32_t size = 256;
        std::vector<unsigned char> table(65536);
        for (int i = 0; i < 65536; i++)
            table[i] = (unsigned char)((i >> 8) * 31 + (i & 255) * 17);
        fwrite(&size, 4, 1, f);
        fwrite(table.data(), 1, table.size(), f);
        fclose(f);
        if (bgPatch_init(&model, 640, 480, path.c_str()) != VX_OK)
            return;
        remove(path.c_str());
        std::mt19937 rng(7);
        std::vector<unsigned char> scene(640 * 480);
        for (auto &p : scene)
            p = (unsigned char)(40 + rng() % 170);
        for (VX_Image &fr : frames) {
            CreateVxImPad(&fr, 9, 1, 640, 480, 0, 0);
            for (size_t i = 0; i < scene.size(); i++)
                fr.data[i] = (unsigned char)(scene[i] + rng() % 9);
        }
        CreateVxImPad(&map, 9, 1, 80, 60, 0, 0);
        model.fcnt = start_fcnt;
        ok = true;
    }
    ~Setup()
    {
        for (VX_Image &fr : frames)
            FreeVxIm(&fr);
        FreeVxIm(&map);
        bgPatch_free(&model);
    }
};

void BM_UpdateSteady(benchmark::State &state)
{
    Setup s(9000);
    if (!s.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    unsigned i = 0;
    for (auto _ : state) {
        bgPatch_update(&s.model, &s.frames[i++ & 7], &s.map);
        benchmark::DoNotOptimize(s.model.abssum);
    }
}
BENCHMARK(BM_UpdateSteady)->Unit(benchmark::kMicrosecond);

void BM_UpdateLearning(benchmark::State &state)
{
    Setup s(0);
    if (!s.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    unsigned i = 0;
    for (auto _ : state) {
        s.model.fcnt = 20; /* step 5 on every block */
        bgPatch_update(&s.model, &s.frames[i++ & 7], &s.map);
        benchmark::DoNotOptimize(s.model.abssum);
    }
}
BENCHMARK(BM_UpdateLearning)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
