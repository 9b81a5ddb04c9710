/* hmp_pages: the heat-map pages of the web interface. "heatmap.png" draws a
 * live map (1, 5 or 30 minutes) or the mean of the stored 5-minute maps of
 * an interval as a picture; "export-hmp" gives one stored map as a ".hmp"
 * file, "export-text" as comma-separated cell values; "list-hmp.json" lists
 * the stored maps; "clear-data" deletes all stored statistics. The user data
 * of every page is the store (storage/hmpdata.h).
 *
 * Times in queries are 14 digits YYYYMMDDhhmmss of the camera's local time.
 * See docs/web.md for the arguments. */
#pragma once

#include "common/vx_page.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

struct hmpdata;
struct heatmap;

enum {
    HMP_EXPORT_BUFFER = 20480, /* "export-hmp" and "export-text" replies */
    HMP_LIST_MAX = 18432,      /* "list-hmp.json" reply */
    HMP_LIST_DAYS = 20,
    HMP_LIST_TIMES = 300,      /* per day: 288, or 300 on the day the clocks go back */
    HMP_INTERVAL_MAX = 432000, /* longest interval of stored maps: 5 days */
};

#define HMP_PICTURE_FILE "/tmp/tmphmp.png"

/* The export buffer, at start-up and shutdown. init logs
 * "vshm_export_init success\n"; 0, or -1 when memory is short. Without the
 * buffer "export-hmp" and "export-text" answer with an empty body. */
int export_init(void);
void export_close(void);

const char *hmp_heatmap_png_page(void *user, const char *query, size_t *outlen);
const char *hmp_export_hmp_page(void *user, const char *query, size_t *outlen);
const char *hmp_export_text_page(void *user, const char *query, size_t *outlen);
const char *hmp_list_page(void *user, const char *query, size_t *outlen);
const char *hmp_clear_page(void *user, const char *query, size_t *outlen);

/* Content types: "list-hmp.json" and "clear-data" "text/plain",
 * "export-text" HMP_TEXT_CONTENT_TYPE, "heatmap.png" "image/png"; the
 * ".hmp" attachment's type and name come from the core's page table. */
#define HMP_TEXT_CONTENT_TYPE "text/plain; charset=UTF-8"

/* A query time: the 14 digits YYYYMMDDhhmmss at text, as local wall-clock
 * time (daylight-saving time included). false when they are not 14 digits
 * (text may go on after them) or the time does not exist. */
bool hmp_parse_time(const char *text, time_t *out);

/* Sums the stored 5-minute maps of from..to into m (a zeroed map of the
 * store's size): both ends are rounded down to 300 s, the end is kept to the
 * last slot that is over at `now`, and the interval is cut to its last 5
 * days; slots without a map are skipped; each map counts by its weight and
 * the result is the weighted mean cell. 0 (an empty map when no slot is
 * over yet), -1 when the interval starts at or after now, 5 when the stored
 * maps differ in size from m. */
int heatmap_save_sum_to_heatmap_interval(const hmpdata *c, time_t from, time_t to, time_t now, heatmap *m);

/* The ".hmp" file of the stored map of slot t (rounded down to 300 s) into
 * out[cap]; its length, or 0 when the file cannot be made (logged:
 * "hmpdata_page_gethmp r == 1" for a serial number that is not six hex
 * pairs, 2 for a file that does not fit). */
size_t hmp_build_export(const hmpdata *c, time_t t, const char *serial, const char *name, unsigned char *out,
                        size_t cap);
