/* export_hval: the constants, life cycle and pages of the heat-value exports
 * (5-minute and 20-second heat values, minutes per heat level), and the
 * registration of all interval-export pages. */
#include "export/hval_export.h"

#include "storage/page_text.h"

#include <cstring>
#include <string>


// The full layout's leading columns; write_header writes only "Interval start" for a compact
// request, and both layouts then add one quoted column per region and column pattern.
#define HVAL_FULL_HEADER "Interval start,Interval stop,Camera serial number,Heatmap name"

/* A heat-value record stamped T holds the period before T (its maximum or
 * mean up to T), so a row takes the records after its start up to and
 * including its end. */
const hval_export_kind HVAL_EXPORT_HVAL = {
    "hval_export",
    "export_hval_init success\n",
    "** export_hval_init(): NDAYS=%d, EBUFMAX=%d, MAXDAYS=%d, HVAL_SAMPLES=%d, HVAL_SAMPTIME=%d",
    HMP_RING_HVAL, HVAL_SAMPTIME, HVAL_SAMPLES, NDAYS, 1428480, 8928, HMPDATA_HEAT_K,
    HVAL_FULL_HEADER, {"%s", nullptr, nullptr}, HVX_MEAN,
    false, false,
};

// Same layout, columns and mean as HVAL_EXPORT_HVAL, but rows are read from the super-resolution
// ring with its own sample time and day count, so a "res=" value must be a multiple of that sample
// time.
const hval_export_kind HVAL_EXPORT_SUPERRES = {
    "hval_superres_export",
    "export_hval_init success\n",
    "** export_hval_init(): NDAYS_SR=%d, EBUFMAX_SR=%d, MAXDAYS_SR=%d, HVAL_SUPERRES_SAMPLES=%d, "
    "HVAL_SUPERRES_SAMPTIME=%d",
    HMP_RING_SUPERRES, HVAL_SUPERRES_SAMPTIME, HVAL_SUPERRES_SAMPLES, NDAYS_SR, 1382400, 8640, HMPDATA_HEAT_K,
    HVAL_FULL_HEADER, {"%s", nullptr, nullptr}, HVX_MEAN,
    false, false,
};

/* A heat-minute slot stamps the end of its 15 minutes. */
const hval_export_kind HVAL_EXPORT_MIN = {
    "hval_min_export",
    "export_hval_min_init success\n",
    "** export_hval_min_init(): NDAYS=%d, EBUFMAX=%d, MAXDAYS=%d, HVALMIN_SAMPLES=%d, HVALMIN_SAMPTIME=%d",
    HMP_RING_MIN, HVALMIN_SAMPTIME, HVALMIN_SAMPLES, 93, 4285440, 8928, HMPDATA_MIN_K,
    "Interval start,Interval stop,Camera serial number,Name", {"%s High", "%s Mid", "%s Low"}, HVX_SUM,
    true, true,
};

// One state per kind, shared by its plain and compact pages: their requests take turns on the
// state's lock, and each request writes over the buffer the previous one returned. Before its
// init, or after its close, a request answers "out of memory" with status 500.
static hval_export_state g_hval, g_superres, g_min;

// Allocates the kind's answer buffer and day list and copies the camera serial; returns -1 and
// leaves the state empty when either allocation fails.
int export_hval_init(hmpdata *c)
{
    return hval_export_open(&HVAL_EXPORT_HVAL, &g_hval, c->cfg.serial);
}

void export_hval_close(void)
{
    hval_export_close(&g_hval);
}

int export_hval_superres_init(hmpdata *c)
{
    return hval_export_open(&HVAL_EXPORT_SUPERRES, &g_superres, c->cfg.serial);
}

void export_hval_superres_close(void)
{
    hval_export_close(&g_superres);
}

int export_hval_min_init(hmpdata *c)
{
    return hval_export_open(&HVAL_EXPORT_MIN, &g_min, c->cfg.serial);
}

void export_hval_min_close(void)
{
    hval_export_close(&g_min);
}

// Full layout: each row carries the start, stop, serial and quoted counter name before its values.
const char *export_csv_page(void *user, const char *query, size_t *outlen)
{
    return hval_export_request(&HVAL_EXPORT_HVAL, &g_hval, (hmpdata *)user, query, false, outlen);
}

// Compact layout: each row carries only its start and its values.
const char *export_csv_compact_page(void *user, const char *query, size_t *outlen)
{
    return hval_export_request(&HVAL_EXPORT_HVAL, &g_hval, (hmpdata *)user, query, true, outlen);
}

const char *export_csv_highres_page(void *user, const char *query, size_t *outlen)
{
    return hval_export_request(&HVAL_EXPORT_SUPERRES, &g_superres, (hmpdata *)user, query, false, outlen);
}

const char *export_csv_compact_highres_page(void *user, const char *query, size_t *outlen)
{
    return hval_export_request(&HVAL_EXPORT_SUPERRES, &g_superres, (hmpdata *)user, query, true, outlen);
}

const char *export_csv_minutes_page(void *user, const char *query, size_t *outlen)
{
    return hval_export_request(&HVAL_EXPORT_MIN, &g_min, (hmpdata *)user, query, false, outlen);
}

const char *export_csv_compact_minutes_page(void *user, const char *query, size_t *outlen)
{
    return hval_export_request(&HVAL_EXPORT_MIN, &g_min, (hmpdata *)user, query, true, outlen);
}

// Counts, per row, the slots that hold a record instead of averaging their values, always in the
// compact layout; "of=" picks the ring.
const char *export_recorded_page(void *user, const char *query, size_t *outlen)
{
    std::string of;
    // A query without an "of=" value, or one asking for "people", goes to the people export, so
    // that export is the default.
    if (!page_query_value(query ? query : "", "of=", &of) || of == "people")
        return export_people_records(user, query, outlen);
    hmpdata *c = (hmpdata *)user;
    if (of == "heat")
        return hval_export_records(&HVAL_EXPORT_HVAL, &g_hval, c, query, outlen);
    if (of == "highres")
        return hval_export_records(&HVAL_EXPORT_SUPERRES, &g_superres, c, query, outlen);
    if (of == "minutes")
        return hval_export_records(&HVAL_EXPORT_MIN, &g_min, c, query, outlen);
    // Any other "of=" value is refused like every other illegal argument: status 400 with that
    // text.
    vx_page_fail(400);
    *outlen = strlen("illegal argument");
    return "illegal argument";
}

const vx_page *export_hval_pages(size_t *count)
{
    // Static, so the table returned through the pointer outlives the call; the count is derived
    // from its size, so adding a row needs no other change.
    static const vx_page pages[] = {
        {"live-sum-people.json", live_sum_people_page},
        {"export-csv", export_csv_page},
        {"export-csv-compact", export_csv_compact_page},
        {"export-csv-highres", export_csv_highres_page},
        {"export-csv-compact-highres", export_csv_compact_highres_page},
        {"export-csv-minutes", export_csv_minutes_page},
        {"export-csv-compact-minutes", export_csv_compact_minutes_page},
        {"export-csv-people", export_csv_people_page},
        {"export-csv-compact-people", export_csv_compact_people_page},
    };
    *count = sizeof pages / sizeof pages[0];
    return pages;
}
