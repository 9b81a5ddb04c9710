/* statsvault_load: the statistics server under the load of many cameras.
 *
 * Starts statsvault processes of this build (1 or 2, on one SQLite file or
 * one private PostgreSQL database) on loopback and posts 100-minute
 * documents of 3 areas from simulated cameras over 8 client connections at
 * a time, one request per connection as the cameras make them. For 100,
 * 1000 and 10000 cameras' worth of data it reports documents and people rows
 * stored per second and the p50/p99 request latency; then, with the data of
 * 10000 cameras in place, the latency at their steady load: every camera
 * sending one minute of its 3 areas once a minute (167 documents a second).
 *
 *   statsvault_load [--max-cameras N]     (default 10000)
 *
 * Bounded: at most 14000 bulk documents and 10 s of steady load per setup,
 * four setups; a few minutes in all. */
#include "statsvault/sv_auth.h"
#include "statsvault/sv_client.h"
#include "statsvault/sv_pgtemp.h"
#include "statsvault/sv_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using clock_type = std::chrono::steady_clock;

const std::string k_program = std::string(VIRU_BUILD_DIR) + "/statsvault/statsvault";
const int k_clients = 8;
const size_t k_bulk_docs = 2000; /* at least this many documents per size */

struct result {
    double docs_per_s = 0, rows_per_s = 0, p50_ms = 0, p99_ms = 0;
    size_t failures = 0;
};

struct job {
    std::string body;
    size_t rows;
};

std::string read_file(const std::string &path)
{
    std::string out;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
    }
    return out;
}

pid_t start_server(const std::string &db, const std::string &dir, int index, uint16_t *port)
{
    std::string ready = dir + "/ready" + std::to_string(index), log = dir + "/server.log";
    unlink(ready.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(k_program.c_str(), k_program.c_str(), "serve", "--db", db.c_str(), "--port", "0", "--ready-file",
              ready.c_str(), "--threads", "4", (char *)nullptr);
        _exit(127);
    }
    *port = 0;
    for (int k = 0; k < 400 && !*port; k++) {
        std::string text = read_file(ready);
        if (!text.empty())
            *port = (uint16_t)atoi(text.c_str());
        else
            usleep(50000);
    }
    return pid;
}

/* Posts the jobs over k_clients connections at a time, paced to rate
 * documents a second when rate > 0. */
result post_all(const std::vector<job> &jobs, const std::vector<uint16_t> &ports, double rate)
{
    std::atomic<size_t> next{0}, failures{0}, rows{0};
    std::vector<std::vector<double>> latencies(k_clients);
    auto start = clock_type::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < k_clients; c++)
        threads.emplace_back([&, c] {
            for (size_t k; (k = next++) < jobs.size();) {
                if (rate > 0)
                    std::this_thread::sleep_until(start + std::chrono::duration<double>((double)k / rate));
                auto t0 = clock_type::now();
                svc_reply r = svc_request(ports[k % ports.size()], "POST", "/api/?method=queue.add&encrypted=true",
                                          jobs[k].body);
                latencies[c].push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
                if (r.body != "ok")
                    failures++;
                else
                    rows += jobs[k].rows;
            }
        });
    for (auto &t : threads)
        t.join();
    double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    std::vector<double> all;
    for (auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    result r;
    r.docs_per_s = (double)(jobs.size() - failures) / secs;
    r.rows_per_s = (double)rows / secs;
    r.p50_ms = all.empty() ? 0 : all[all.size() / 2];
    r.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.failures = failures;
    return r;
}

svc_camera camera(size_t n)
{
    svc_camera cam;
    cam.folder = "fleet";
    cam.password = "fleet password";
    char mac[16];
    snprintf(mac, sizeof mac, "ACCC8E%06zX", n);
    cam.mac = mac;
    cam.name = "Checkout " + std::to_string(n);
    return cam;
}

/* Documents of 100 minutes × 3 areas: chunks per camera, the cameras
 * [first, first + count). Times lie in the past 93 days. */
std::vector<job> bulk_jobs(const unsigned char key[21], size_t first, size_t count, size_t chunks, uint32_t now)
{
    std::vector<job> jobs;
    uint32_t base = now - 90 * 86400;
    for (size_t k = 0; k < chunks; k++)
        for (size_t c = first; c < first + count; c++) {
            svc_series data(3);
            for (uint32_t m = 0; m < 100; m++)
                for (int a = 0; a < 3; a++)
                    data[a].push_back({base + (uint32_t)k * 6000 + m * 60, (int)((c + m + a) % 9)});
            jobs.push_back({svc_encipher(key, svc_report_document(camera(c), data)), 300});
        }
    return jobs;
}

void run_setup(const char *kind, int processes, size_t max_cameras, const unsigned char key[21])
{
    std::string why, dir = "/tmp/statsvault-load-XXXXXX";
    if (!mkdtemp(dir.data()))
        return;
    std::string db = dir + "/load.db";
    if (strcmp(kind, "postgresql") == 0) {
        /* A fresh database per setup on the one private server. */
        db = sv_pg_new_database(&why);
        if (db.empty()) {
            fprintf(stderr, "statsvault_load: %s\n", why.c_str());
            return;
        }
    }
    sv_store *st = nullptr;
    if (sv_store_open(db, &st, &why) != SV_OK ||
        sv_store_folder_add(st, "fleet", sv_auth_hash("fleet password"), &why) != SV_OK) {
        fprintf(stderr, "statsvault_load: %s\n", why.c_str());
        sv_store_close(st);
        return;
    }
    sv_store_close(st);
    std::vector<pid_t> pids;
    std::vector<uint16_t> ports;
    for (int p = 0; p < processes; p++) {
        uint16_t port;
        pids.push_back(start_server(db, dir, p, &port));
        ports.push_back(port);
    }
    uint32_t now = (uint32_t)time(nullptr) / 60 * 60;
    size_t cameras_done = 0;
    for (size_t n : {(size_t)100, (size_t)1000, (size_t)10000}) {
        if (n > max_cameras)
            break;
        /* Bring the database to n cameras' worth (new cameras join), with at
         * least k_bulk_docs documents measured. */
        size_t fresh = n - cameras_done;
        size_t chunks = std::max((size_t)1, k_bulk_docs / fresh);
        std::vector<job> jobs = bulk_jobs(key, cameras_done, fresh, chunks, now);
        result r = post_all(jobs, ports, 0);
        cameras_done = n;
        printf("| %-10s | %d | %5zu | %6zu | %7.0f | %9.0f | %6.1f | %6.1f | %zu |\n", kind, processes, n, jobs.size(),
               r.docs_per_s, r.rows_per_s, r.p50_ms, r.p99_ms, r.failures);
        fflush(stdout);
    }
    if (cameras_done == 10000) {
        /* Steady load: each camera one minute of 3 areas a minute, 10 s. */
        std::vector<job> jobs;
        const double rate = 10000.0 / 60.0;
        for (size_t k = 0; k < (size_t)(rate * 10); k++) {
            svc_series data(3);
            for (int a = 0; a < 3; a++)
                data[a].push_back({now - 60, (int)(k % 5)});
            jobs.push_back({svc_encipher(key, svc_report_document(camera(k * 37 % 10000), data)), 3});
        }
        result r = post_all(jobs, ports, rate);
        printf("| %-10s | %d | steady 10000 | %zu | %7.0f | %9.0f | %6.1f | %6.1f | %zu |\n", kind, processes,
               jobs.size(), r.docs_per_s, r.rows_per_s, r.p50_ms, r.p99_ms, r.failures);
        fflush(stdout);
    }
    for (pid_t pid : pids) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    sv_run({"/bin/rm", "-rf", dir}, "/dev/null");
}

} // namespace

int main(int argc, char **argv)
{
    size_t max_cameras = 10000;
    if (argc == 3 && strcmp(argv[1], "--max-cameras") == 0)
        max_cameras = strtoul(argv[2], nullptr, 10);
    unsigned char key[21];
    svc_key(key);
    printf("| database   | processes | cameras | documents | docs/s | people rows/s | p50 ms | p99 ms | failed |\n"
           "|---|---|---|---|---|---|---|---|---|\n");
    for (const char *kind : {"sqlite", "postgresql"})
        for (int processes : {1, 2})
            run_setup(kind, processes, max_cameras, key);
    sv_pg_stop();
    return 0;
}
