/* Cost of the emulated camera's synthetic scene: one simulation step of a
 * 20 fps frame period plus the render of a 640x480 frame, as the capture
 * library does per frame, with a busy scene (about 15 people in view).
 *
 * Standalone build (until bench/ is wired into CMake), from the top folder:
 *   g++ -std=c++20 -O2 -DNDEBUG -I. bench/synthetic_bench.cpp \
 *       platform/capture/synthetic.cpp platform/capture/synth_background.cpp \
 *       platform/capture/synth_render.cpp -lbenchmark -lpthread -o synthetic_bench */
#include "platform/capture/synthetic.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{

synth_scene *busy_scene(int w, int h, bool people = true)
{
    synth_options o;
    o.people = people;
    o.warmup = 1200; /* seed 1 at 20 minutes: all three queues in use */
    return synth_create(w, h, o);
}

void BM_StepRenderLuma(benchmark::State &state)
{
    const int w = 640, h = static_cast<int>(state.range(0));
    synth_scene *s = busy_scene(w, h);
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h);
    for (auto _ : state) {
        synth_step(s, 0.05);
        synth_render(s, frame.data(), w);
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["people"] = synth_people_visible(s);
    synth_free(s);
}
BENCHMARK(BM_StepRenderLuma)->Arg(480)->Arg(360)->Arg(640)->Unit(benchmark::kMicrosecond);

void BM_StepRenderUyvy(benchmark::State &state)
{
    const int w = 640, h = 480;
    synth_scene *s = busy_scene(w, h);
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 2);
    for (auto _ : state) {
        synth_step(s, 0.05);
        synth_render_uyvy(s, frame.data(), 2 * w);
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["people"] = synth_people_visible(s);
    synth_free(s);
}
BENCHMARK(BM_StepRenderUyvy)->Unit(benchmark::kMicrosecond);

void BM_StepRenderEmpty(benchmark::State &state)
{
    synth_scene *s = busy_scene(640, 480, false);
    std::vector<uint8_t> frame(640 * 480);
    for (auto _ : state) {
        synth_step(s, 0.05);
        synth_render(s, frame.data(), 640);
        benchmark::DoNotOptimize(frame.data());
    }
    synth_free(s);
}
BENCHMARK(BM_StepRenderEmpty)->Unit(benchmark::kMicrosecond);

void BM_StepTruth(benchmark::State &state)
{
    synth_scene *s = busy_scene(640, 480);
    for (auto _ : state) {
        synth_step(s, 0.05);
        benchmark::DoNotOptimize(synth_truth_mask(s));
    }
    synth_free(s);
}
BENCHMARK(BM_StepTruth)->Unit(benchmark::kMicrosecond);

void BM_Create(benchmark::State &state)
{
    for (auto _ : state) {
        synth_scene *s = synth_create(640, 480, synth_options{});
        benchmark::DoNotOptimize(s);
        synth_free(s);
    }
}
BENCHMARK(BM_Create)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
