/* metrics: the camera's health in the Prometheus text format, for a fleet
 * operator's scraper ("metrics", viewer; docs/metrics.md): frame rates, the
 * loop's working time, each region's heat and people, the operating state,
 * the MQTT connection, uptime and the number of starts. */
#pragma once

#include <cstddef>
#include <string>

#define METRICS_CONTENT_TYPE "text/plain; version=0.0.4; charset=utf-8"
#define METRICS_STARTS_FILE "/usr/local/packages/viru/localdata/starts"

struct hmpdata;

/* Notes this start: the start time and one more start in the starts file
 * (kept across restarts and reboots). */
void metrics_start(void);

/* One loop iteration's working time (without the wait for its frame). Any
 * thread; lock-free. */
void metrics_note_loop(double seconds);

/* A label value with backslash, double quote and line feed escaped. */
std::string metrics_label(const std::string &value);

/* The page; user data is the store (may be null: no region metrics). */
const char *metrics_page(void *user, const char *query, size_t *outlen);
