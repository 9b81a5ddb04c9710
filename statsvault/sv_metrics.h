/* sv_metrics: the statistics server's figures for Prometheus, served at
 * "/metrics" in the text exposition format to a scraper that shows the
 * token the server was given (--metrics-token-file; without one there is no
 * such page). Counters live in this process (each process of a fleet is its
 * own scrape target); the cameras by state and the database size are read
 * from the database at each scrape.
 *
 *   statsvault_documents_ingested_total      documents stored
 *   statsvault_rows_ingested_total           people rows stored
 *   statsvault_refusals_total{reason}        refused requests by reason
 *   statsvault_request_duration_seconds      histogram of request handling
 *   statsvault_cameras{state}                cameras by state (all folders)
 *   statsvault_database_size_bytes           the database's size */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct sv_api;
struct sv_request;
struct sv_response;

void sv_metrics_document(size_t rows);
/* A refusal of this HTTP status. */
void sv_metrics_refusal(int status);
void sv_metrics_request(double seconds);

/* "/metrics": the page, or 401/404. */
void sv_metrics_handle(const sv_api *api, const sv_request &req, sv_response *resp);
