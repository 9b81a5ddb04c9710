/* sv_metrics: Prometheus figures of the statistics server. */
#include "statsvault/sv_metrics.h"

#include "statsvault/sv_api_internal.h"

#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>

namespace
{

// Upper bounds in seconds of the histogram buckets. Each becomes an le label.
const double k_buckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const size_t k_bucket_count = sizeof k_buckets / sizeof k_buckets[0];

// Atomics, so serving threads count without a lock. Each counter moves on its own, so a scrape may
// see them slightly out of step.
std::atomic<uint64_t> g_documents, g_rows, g_requests, g_micros;
std::atomic<uint64_t> g_bucket[k_bucket_count];

struct reason {
    int status;
    const char *name;
    std::atomic<uint64_t> count;
};
// sv_metrics_refusal takes the first entry whose status matches, or the status-0 entry. That entry
// must stay last, or it would take the statuses after it.
reason g_reasons[] = {
    {400, "bad_request", {}}, {401, "no_login", {}},     {403, "forbidden", {}},  {404, "not_found", {}},
    {405, "method", {}},      {409, "conflict", {}},     {413, "too_large", {}},  {429, "throttled", {}},
    {500, "server_error", {}}, {0, "other", {}},
};

// %.6g prints the bucket bounds as "0.0025", "1" or "2.5".
std::string number(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

} // namespace

void sv_metrics_document(size_t rows)
{
    g_documents++;
    g_rows += rows;
}

void sv_metrics_refusal(int status)
{
    for (reason &r : g_reasons)
        if (r.status == status || r.status == 0) {
            r.count++;
            return;
        }
}

void sv_metrics_request(double seconds)
{
    g_requests++;
    // Kept as whole microseconds, so parts below a microsecond are dropped.
    g_micros += (uint64_t)(seconds * 1e6);
    // Buckets are cumulative: a 0.03 s request adds to the 0.05 bucket and to every larger one.
    // The +Inf bucket is the request count itself.
    for (size_t k = 0; k < k_bucket_count; k++)
        if (seconds <= k_buckets[k])
            g_bucket[k]++;
}

void sv_metrics_handle(const sv_api *api, const sv_request &req, sv_response *resp)
{
    // Without a configured token, the page answers as if it did not exist.
    if (!api->metrics_token || !*api->metrics_token) {
        sv_api_fail(api, req, resp, 404, "no such page");
        return;
    }
    /* Both sides hashed to one length, compared in constant time. */
    std::string given = req.authorization.rfind("Bearer ", 0) == 0 ? req.authorization.substr(7) : "";
    // Both texts are hashed to 32 bytes so sodium_memcmp compares equal lengths in constant time.
    // An empty token given is refused before the comparison counts.
    unsigned char a[32], b[32];
    crypto_generichash(a, sizeof a, (const unsigned char *)given.data(), given.size(), nullptr, 0);
    crypto_generichash(b, sizeof b, (const unsigned char *)api->metrics_token, strlen(api->metrics_token), nullptr, 0);
    if (given.empty() || sodium_memcmp(a, b, sizeof a) != 0) {
        resp->headers.push_back({"WWW-Authenticate", "Bearer realm=\"statsvault metrics\""});
        sv_api_fail(api, req, resp, 401, "the metrics need the scrape token");
        return;
    }
    // Seeded so every state is printed even with no cameras. The map prints them alphabetically:
    // fresh, late, never, silent.
    std::map<std::string, int64_t> states = {{"fresh", 0}, {"late", 0}, {"silent", 0}, {"never", 0}};
    int64_t size = 0;
    std::string why;
    if (sv_api_count_states(api, &states) != 0 || sv_store_size(api->store, &size, &why) != SV_OK) {
        sv_api_fail(api, req, resp, 500, "storage failed");
        return;
    }
    std::string &o = resp->body;
    resp->type = "text/plain; version=0.0.4; charset=utf-8";
    o = "# HELP statsvault_documents_ingested_total Camera documents stored by this process.\n"
        "# TYPE statsvault_documents_ingested_total counter\n"
        "statsvault_documents_ingested_total " + std::to_string(g_documents.load()) + "\n"
        "# HELP statsvault_rows_ingested_total People rows (area minutes) stored by this process.\n"
        "# TYPE statsvault_rows_ingested_total counter\n"
        "statsvault_rows_ingested_total " + std::to_string(g_rows.load()) + "\n"
        "# HELP statsvault_refusals_total Requests refused by this process, by reason.\n"
        "# TYPE statsvault_refusals_total counter\n";
    for (const reason &r : g_reasons)
        o += "statsvault_refusals_total{reason=\"" + std::string(r.name) + "\"} " + std::to_string(r.count.load()) + "\n";
    o += "# HELP statsvault_request_duration_seconds Time to handle a request, in seconds.\n"
         "# TYPE statsvault_request_duration_seconds histogram\n";
    for (size_t k = 0; k < k_bucket_count; k++)
        o += "statsvault_request_duration_seconds_bucket{le=\"" + number(k_buckets[k]) + "\"} " +
             std::to_string(g_bucket[k].load()) + "\n";
    o += "statsvault_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(g_requests.load()) + "\n"
         "statsvault_request_duration_seconds_sum " + number((double)g_micros.load() / 1e6) + "\n"
         "statsvault_request_duration_seconds_count " + std::to_string(g_requests.load()) + "\n"
         "# HELP statsvault_cameras Cameras of every folder by state (fresh, late, silent, never).\n"
         "# TYPE statsvault_cameras gauge\n";
    for (const auto &s : states)
        o += "statsvault_cameras{state=\"" + s.first + "\"} " + std::to_string(s.second) + "\n";
    o += "# HELP statsvault_database_size_bytes Size of the database.\n"
         "# TYPE statsvault_database_size_bytes gauge\n"
         "statsvault_database_size_bytes " + std::to_string(size) + "\n";
}
