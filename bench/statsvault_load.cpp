/* statsvault_load: what the statistics server stores per second, beside the
 * most its database could store without it.
 *
 * Three database settings: SQLite (the server's own: WAL, synchronous=NORMAL,
 * so a killed server loses nothing it acknowledged), PostgreSQL fast (fsync
 * and synchronous commits off: not durable, shown for comparison only) and
 * PostgreSQL durable (both on, as a production server runs). Three document
 * sizes as cameras send them: 1, 15 and 100 minutes of 3 areas (a camera
 * on a 1-minute interval sends 1-minute documents; 100 minutes is a
 * catch-up chunk). For each, on a fresh database:
 *
 * - over HTTP: one server process of this build on loopback, 8 client
 *   connections posting enciphered documents as cameras do (one request per
 *   connection); documents and people rows stored per second, p50/p99;
 * - the ceiling: the same documents, already read, stored by the same
 *   schema's upserts (sv_store_add, one transaction per document) from 8
 *   threads in this process: no HTTP, no cipher, no JSON, no sign-in;
 * - the ratio of the two (rows per second).
 *
 * Then, on durable PostgreSQL, the latency of 100 000 cameras at the default
 * 15-minute interval (111 documents of 15 minutes a second, paced, 10 s) and
 * of a catch-up burst of ten times that (3 s). The largest fleet at a 60 s
 * interval is the 1-minute rate times 60.
 *
 *   statsvault_load [--quick] [--only sqlite|pg-fast|pg-durable] [--minutes 1|15|100]
 *   (--quick: a tenth of the documents; --only: one setting, no fleet run;
 *   --minutes: one document size)
 *
 * Each measurement runs three rounds, over HTTP and the ceiling in turn, and
 * shows the medians. Bounded: a few thousand documents per round, a few
 * minutes in all. */
#include "statsvault/sv_auth.h"
#include "statsvault/sv_client.h"
#include "statsvault/sv_doc.h"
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
const int k_rounds = 3; /* each measurement's rounds; the median is shown */
uint32_t g_minutes = 0; /* --minutes: one document size only */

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
              ready.c_str(), "--threads", "4", "--keep-days", "0", (char *)nullptr);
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
result post_all(const std::vector<job> &jobs, const std::vector<uint16_t> &ports, double rate,
                const char *target = "/api/?method=queue.add&encrypted=true", const char *expect = "ok")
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
                svc_reply r = svc_request(ports[k % ports.size()], "POST", target,
                                          jobs[k].body);
                latencies[c].push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
                if (r.body.rfind(expect, 0) != 0)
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

/* count documents of `minutes` minutes × 3 areas from cameras first.., each
 * camera's documents following each other in the past 90 days. */
std::vector<std::string> documents(size_t first, size_t count, uint32_t minutes, uint32_t now, size_t *rows)
{
    std::vector<std::string> docs;
    const size_t cameras = 200;
    uint32_t base = now - 90 * 86400;
    for (size_t k = 0; k < count; k++) {
        svc_series data(3);
        uint32_t start = base + (uint32_t)(k / cameras) * minutes * 60;
        for (uint32_t m = 0; m < minutes; m++)
            for (int a = 0; a < 3; a++)
                data[a].push_back({start + m * 60, (int)((k + m + a) % 9)});
        docs.push_back(svc_report_document(camera(first + k % cameras), data));
    }
    *rows = count * minutes * 3;
    return docs;
}

/* A fresh database of the setting with the fleet's folder; "" on failure. */
std::string fresh_database(const char *kind, const std::string &dir, int n)
{
    std::string why, db = dir + "/load" + std::to_string(n) + ".db";
    if (strcmp(kind, "sqlite") != 0) {
        sv_pg_set_durable(strcmp(kind, "pg-durable") == 0);
        db = sv_pg_new_database(&why);
    }
    sv_store *st = nullptr;
    if (db.empty() || sv_store_open(db, &st, &why) != SV_OK ||
        sv_store_folder_add(st, "fleet", sv_auth_hash("fleet password"), &why) != SV_OK) {
        fprintf(stderr, "statsvault_load: %s\n", why.c_str());
        db.clear();
    }
    sv_store_close(st);
    return db;
}

/* The ceiling: the documents stored by sv_store_add from k_clients threads. */
double ceiling_rows_per_s(const std::string &db, const std::vector<std::string> &docs, size_t rows)
{
    sv_store *st = nullptr;
    std::string why;
    sv_folder folder;
    if (sv_store_open(db, &st, &why) != SV_OK || sv_store_folder_get(st, "fleet", &folder, &why) != SV_OK)
        return 0;
    std::vector<sv_doc> parsed(docs.size());
    for (size_t k = 0; k < docs.size(); k++)
        sv_doc_parse(docs[k], SV_DOC_REPORT, time(nullptr), &parsed[k], &why);
    std::atomic<size_t> next{0}, failed{0};
    auto start = clock_type::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < k_clients; c++)
        threads.emplace_back([&] {
            std::string e;
            for (size_t k; (k = next++) < parsed.size();)
                if (sv_store_add(st, folder.id, parsed[k], time(nullptr), &e) != SV_OK)
                    failed++;
        });
    for (auto &t : threads)
        t.join();
    double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    sv_store_close(st);
    return failed ? 0 : (double)rows / secs;
}

void stop_server(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

/* The median of a measurement's rounds (by rows per second). */
result median(std::vector<result> rounds)
{
    std::sort(rounds.begin(), rounds.end(), [](const result &a, const result &b) { return a.rows_per_s < b.rows_per_s; });
    return rounds[rounds.size() / 2];
}

void run_setting(const char *kind, const unsigned char key[21], size_t scale, const std::string &dir)
{
    static int databases = 0;
    uint32_t now = (uint32_t)time(nullptr) / 60 * 60;
    for (uint32_t minutes : {1u, 15u, 100u}) {
        if (g_minutes && minutes != g_minutes)
            continue;
        size_t count = (minutes == 1 ? 4000 : minutes == 15 ? 2000 : 600) / scale, rows = 0;
        std::vector<std::string> docs = documents(0, count, minutes, now, &rows);
        std::vector<job> jobs;
        for (const std::string &d : docs)
            jobs.push_back({svc_encipher(key, d), minutes * 3});
        /* Rounds of over HTTP then the ceiling, each on a fresh database, in
         * turn, so a busy moment of the machine falls on both alike. */
        std::vector<result> http, ceiling;
        size_t failures = 0;
        for (int round = 0; round < k_rounds; round++) {
            std::string db = fresh_database(kind, dir, databases++);
            if (db.empty())
                return;
            uint16_t port = 0;
            pid_t pid = start_server(db, dir, 0, &port);
            http.push_back(post_all(jobs, {port}, 0));
            failures += http.back().failures;
            stop_server(pid);
            std::string db2 = fresh_database(kind, dir, databases++);
            result c;
            c.rows_per_s = db2.empty() ? 0 : ceiling_rows_per_s(db2, docs, rows);
            ceiling.push_back(c);
        }
        result r = median(http);
        double top = median(ceiling).rows_per_s;
        printf("| %-10s | %3u | %5zu | %7.0f | %9.0f | %9.0f | %5.2f | %6.1f | %6.1f | %zu | %s |\n", kind, minutes,
               count, r.docs_per_s, r.rows_per_s, top, top > 0 ? r.rows_per_s / top : 0.0, r.p50_ms, r.p99_ms,
               failures, minutes == 1 ? std::to_string((long)(r.docs_per_s * 60)).c_str() : "");
        fflush(stdout);
    }
}

/* What loopback HTTP alone costs on this machine: the same connections
 * posting the same enciphered 1-minute bodies to version.get, which reads
 * nothing of them. No document server can answer faster than this. */
void run_http_alone(const unsigned char key[21], size_t scale, const std::string &dir)
{
    size_t rows = 0;
    std::vector<std::string> docs = documents(0, 4000 / scale, 1, (uint32_t)time(nullptr) / 60 * 60, &rows);
    std::vector<job> jobs;
    for (const std::string &d : docs)
        jobs.push_back({svc_encipher(key, d), 1}); /* one "row" a request, so the median goes by requests */
    std::vector<result> rounds;
    for (int round = 0; round < k_rounds; round++) {
        uint16_t port = 0;
        pid_t pid = start_server(dir + "/alone.db", dir, 0, &port);
        rounds.push_back(post_all(jobs, {port}, 0, "/api/?method=version.get", "{\"product\""));
        stop_server(pid);
    }
    result r = median(rounds);
    printf("Loopback HTTP alone (the same %zu bodies to version.get over %d connections): %.0f requests/s,"
           " p50 %.1f ms, p99 %.1f ms, %zu failed\n\n", jobs.size(), k_clients, r.docs_per_s, r.p50_ms, r.p99_ms,
           r.failures);
}

/* 100 000 cameras at the 15-minute interval: 111 documents a second, and a
 * catch-up burst of ten times that, paced, on durable PostgreSQL. */
void run_fleet(const unsigned char key[21], size_t scale, const std::string &dir)
{
    std::string db = fresh_database("pg-durable", dir, 1000);
    if (db.empty())
        return;
    uint16_t port = 0;
    pid_t pid = start_server(db, dir, 0, &port);
    uint32_t now = (uint32_t)time(nullptr) / 60 * 60;
    for (double rate : {111.0, 1110.0}) {
        size_t count = (size_t)(rate * (rate < 200 ? 10 : 3)) / scale, rows = 0;
        std::vector<std::string> docs = documents(rate < 200 ? 0 : 5000, count, 15, now, &rows);
        std::vector<job> jobs;
        for (const std::string &d : docs)
            jobs.push_back({svc_encipher(key, d), 45});
        result r = post_all(jobs, {port}, rate);
        printf("| pg-durable, 15-minute documents paced at %.0f/s | %zu | %7.0f | %6.1f | %6.1f | %zu |\n", rate, count,
               r.docs_per_s, r.p50_ms, r.p99_ms, r.failures);
        fflush(stdout);
    }
    stop_server(pid);
}

} // namespace

int main(int argc, char **argv)
{
    size_t scale = 1;
    const char *only = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--quick") == 0)
            scale = 10;
        else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (strcmp(argv[i], "--minutes") == 0 && i + 1 < argc)
            g_minutes = (uint32_t)atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: statsvault_load [--quick] [--only sqlite|pg-fast|pg-durable] [--minutes 1|15|100]\n");
            return 2;
        }
    }
    unsigned char key[21];
    svc_key(key);
    std::string dir = "/tmp/statsvault-load-XXXXXX";
    if (!mkdtemp(dir.data()))
        return 1;
    run_http_alone(key, scale, dir);
    printf("| database | minutes per document | documents | docs/s | rows/s over HTTP | rows/s ceiling | ratio | p50 ms |"
           " p99 ms | failed | fleet at 60 s |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const char *kind : {"sqlite", "pg-fast", "pg-durable"})
        if (!only || strcmp(only, kind) == 0)
            run_setting(kind, key, scale, dir);
    if (!only) {
        printf("\n| load | documents | docs/s | p50 ms | p99 ms | failed |\n|---|---|---|---|---|---|\n");
        run_fleet(key, scale, dir);
    }
    sv_pg_stop();
    sv_run({"/bin/rm", "-rf", dir}, "/dev/null");
    return 0;
}
