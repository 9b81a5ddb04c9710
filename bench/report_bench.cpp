/* report_bench: the reporters' own work. One 100-minute report document of
 * three regions serialized from the people ring, enciphered and base64
 * encoded, as the statistics-server reporter does it for every chunk; and a
 * catch-up of 93 days of data against a loopback server (the "Push"
 * reporter's whole pass, without its one-second pause between documents). */
#include "common/vx_base64.h"
#include "common/vx_clock.h"
#include "platform/lib/camroot.h"
#include "reporting/http_fixture.h"
#include "reporting/push.h"
#include "reporting/report.h"
#include "reporting/reporter.h"
#include "storage/hmpdata.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

/* A bare camera root with the folders the store and the reporter write to. */
const std::string &bench_root()
{
    static std::string root = [] {
        char tmpl[] = "/tmp/viru-report-bench-XXXXXX";
        std::string r = mkdtemp(tmpl) ? tmpl : "/tmp";
        for (const char *d : {"/tmp", "/usr", "/usr/local", "/usr/local/packages", "/usr/local/packages/viru",
                              "/usr/local/packages/viru/localdata"})
            mkdir((r + d).c_str(), 0755);
        setenv("VIRU_ROOT", r.c_str(), 1);
        cam_root_init();
        return r;
    }();
    return root;
}

/* A store whose people ring holds every minute of the last 93 days. */
hmpdata *full_store(time_t now)
{
    bench_root();
    static hmpdata *store = [now] {
        hmpdata *s = new hmpdata();
        hmpdata_open(s, 640, 480, now);
        const char *names[3] = {"Checkout 1", "Checkout 2", "Checkout 3"};
        for (int r = 0; r < 3; r++) {
            vx_base64_encode((const unsigned char *)names[r], strlen(names[r]), s->rois[r].name,
                             sizeof s->rois[r].name, nullptr);
            snprintf(s->rois[r].cells, sizeof s->rois[r].cells, "1,2,3");
        }
        for (uint32_t i = 0; i < HVALPEOPLE_SAMPLES; i++) {
            uint32_t t = (uint32_t)(now - now % 60) - 60 * i;
            uint32_t *rec = s->people + (size_t)hmpdata_index(t, 60, HVALPEOPLE_SAMPLES) * 5;
            rec[0] = t;
            rec[2] = i % 7, rec[3] = i % 11, rec[4] = i % 3;
        }
        return s;
    }();
    return store;
}

void BM_Document100Minutes(benchmark::State &state)
{
    time_t now = time(nullptr);
    hmpdata *store = full_store(now);
    vx_reporter *r = vx_reporter_new("Bench", 60);
    size_t bytes = 0;
    for (auto _ : state) {
        time_t from = now - 86400;
        uint32_t len = 0;
        if (report_serialize(r->current, r->buffer_size, &len, store, &from, now, 1) != 0 ||
            vx_reporter_encipher_base64(r, &len) != 0)
            state.SkipWithError("document failed");
        bytes = len;
        benchmark::DoNotOptimize(r->current);
    }
    state.counters["encoded_bytes"] = (double)bytes;
    vx_reporter_free(r);
}
BENCHMARK(BM_Document100Minutes)->Unit(benchmark::kMicrosecond);

/* The real clock, with the reporter's pause between documents skipped. */
void no_sleep(long) {}
void real_now(struct timeval *tv)
{
    gettimeofday(tv, nullptr);
}
void real_local(time_t t, struct tm *out)
{
    localtime_r(&t, out);
}
const vx_clock_ops k_unpaused = {real_now, no_sleep, real_local};

uint32_t delivered_until(const std::string &path)
{
    unsigned char b[4] = {};
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return 0;
    size_t n = fread(b, 1, 4, f);
    fclose(f);
    return n == 4 ? (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24 : 0;
}

void BM_CatchUp93Days(benchmark::State &state)
{
    time_t now = time(nullptr);
    hmpdata *store = full_store(now);
    http_fixture server;
    std::string progress = bench_root() + "/usr/local/packages/viru/localdata/pushtime_Push";
    for (auto _ : state) {
        unlink(progress.c_str());
        size_t before = server.request_count();
        std::atomic<int> quit{0};
        vx_clock_set(&k_unpaused);
        vx_reporter_init(&quit);
        std::string url = server.base() + "/push";
        push_settings settings = {url.c_str(), nullptr, nullptr, 0, 900};
        auto start = std::chrono::steady_clock::now();
        if (push_start(store, &settings) != 0)
            state.SkipWithError("push did not start");
        /* Done when the progress file has reached the last 100 minutes. */
        while (delivered_until(progress) + 6000 < (uint32_t)now)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        quit = 1;
        vx_reporter_shutdown();
        vx_clock_set(nullptr);
        state.SetIterationTime(seconds);
        state.counters["documents"] = (double)(server.request_count() - before);
    }
}
BENCHMARK(BM_CatchUp93Days)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
