/* pages_bench: the statistics pages per request, on a store in a scratch
 * camera root at 640 x 480 (80 x 60 cells): "heatmap.png" from the live
 * 1-minute map and from the stored maps of the last hour (render, resize,
 * PNG file, reply mapping), "day.xml" and "last7.json" over full heat-minute
 * records. */
#include "analysis/heatmap.h"
#include "platform/lib/camroot.h"
#include "storage/charts.h"
#include "storage/hmp_pages.h"
#include "storage/hmpdata.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

/* One store for all benchmarks, filled once. */
hmpdata *store(void)
{
    // The static initialiser runs once per process. It makes a scratch camera root with the
    // folders the store writes to and points VIRU_ROOT at it before cam_root_init. It then
    // registers the removal of that root at exit.
    static hmpdata *c = [] {
        char dir[] = "/tmp/viru-pages-bench-XXXXXX";
        if (!mkdtemp(dir))
            abort();
        std::string root = dir;
        std::string mk = "mkdir -p '" + root + "/tmp' '" + root + "/var/log' '" + root +
                         "/usr/local/packages/viru/localdata'";
        if (system(mk.c_str()) != 0)
            abort();
        setenv("VIRU_ROOT", root.c_str(), 1);
        if (cam_root_init() != 0)
            abort();
        // The cleanup command is static because the lambda passed to atexit must capture nothing,
        // so it can only reach static data.
        static std::string cleanup = "rm -rf '" + root + "'";
        atexit([] { (void)!system(cleanup.c_str()); });
        hmpdata *s = new hmpdata();
        const time_t now = time(nullptr);
        hmpdata_open(s, 640, 480, now);
        hmpdata_live_init(s);
        export_init();
        std::mt19937 rng(5);
        heatmap *m = hmpdata_live_map(s, 0);
        // The live map is filled as a full 300-frame window with random cell sums below 300 x 200.
        m->count = 300;
        for (int i = 0; i < 4800; i++)
            heatmap_cells(m)[i] = rng() % (300 * 200);
        std::vector<unsigned char> cells(4800);
        // The start time is rounded down to a 300-second boundary, e.g. now = 1000 gives 900, then
        // goes back an hour. This stores 13 maps, one every 300 s up to now.
        for (time_t t = now / 300 * 300 - 3600; t <= now; t += 300) {
            for (unsigned char &v : cells)
                v = (unsigned char)(rng() % 256);
            map_history_store(&s->history, (uint32_t)t, 1500, cells.data());
        }
        // Records are written every 900 s over the last nine days and more. Each record has 11
        // words: word 0 is the time and words 2 to 10 hold nine values from 0 to 15. The slot is
        // chosen by hmpdata_index.
        for (time_t t = now / 900 * 900 - 9 * 86400; t <= now; t += 900) {
            uint32_t *rec = s->hvalmin + (size_t)hmpdata_index((uint32_t)t, 900, HVALMIN_SAMPLES) * 11;
            rec[0] = (uint32_t)t;
            for (int g = 0; g < 9; g++)
                rec[2 + g] = rng() % 16;
        }
        return s;
    }();
    return c;
}

// Formats the local time as 14 digits, year to second, as the from and to query fields use it.
std::string stamp(time_t t)
{
    char s[32];
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(s, sizeof s, "%Y%m%d%H%M%S", &tm);
    return s;
}

// Each iteration calls the handler on the shared store. The counter reports the reply size of the
// last call.
void page(benchmark::State &state, api_handler h, const std::string &query)
{
    hmpdata *c = store();
    size_t bytes = 0;
    for (auto _ : state) {
        size_t n = 0;
        benchmark::DoNotOptimize(h(c, query.c_str(), &n));
        bytes = n;
    }
    state.counters["reply_bytes"] = (double)bytes;
}

void BM_HeatmapPngLive(benchmark::State &state)
{
    page(state, hmp_heatmap_png_page, "");
}
BENCHMARK(BM_HeatmapPngLive)->Unit(benchmark::kMillisecond);

void BM_HeatmapPngLastHour(benchmark::State &state)
{
    const time_t now = time(nullptr);
    // The hour window is computed once, before timing starts.
    page(state, hmp_heatmap_png_page, "&from=" + stamp(now - 3600) + "&to=" + stamp(now));
}
BENCHMARK(BM_HeatmapPngLastHour)->Unit(benchmark::kMillisecond);

void BM_DayXml(benchmark::State &state)
{
    page(state, charts_day_page, "&labels");
}
BENCHMARK(BM_DayXml)->Unit(benchmark::kMillisecond);

void BM_Last7Json(benchmark::State &state)
{
    page(state, charts_last7_page, "");
}
BENCHMARK(BM_Last7Json)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
