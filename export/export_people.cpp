/* export_people: the people export (people per region, 1-minute slots, daily
 * rows averaged over the opening hours) and "live-sum-people.json". */
#include "export/hval_export.h"

#include "common/vx_base64.h"
#include "common/vx_clock.h"
#include "common/vx_text.h"
#include "common/vx_log.h"
#include "config/schedule.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

enum { PEOPLE_NDAYS = 93 };

/* The buffer holds the largest table a request may ask for without being
 * refused: every day of "all" (today and the 93 before it) at one row per
 * minute, one day of 25 hours among them, in the full layout with the
 * longest serial number, the longest quoted counter name and values of
 * eleven characters. Some 46 MB of address space; only what a table
 * writes is ever touched. */
static constexpr size_t PEOPLE_ROWS_MAX = (PEOPLE_NDAYS + 1) * 1440 + 60;
static constexpr size_t PEOPLE_ROW_MAX = 2 * 19 + 2 + (HVX_SERIAL_LEN - 1) + 1 + (2 * HVX_NAME_MAX + 2) +
                                         HMPDATA_HEAT_K * 12 + 1;
static constexpr size_t PEOPLE_HEADER_MAX = 4096;
static constexpr size_t PEOPLE_EBUFMAX = PEOPLE_ROWS_MAX * PEOPLE_ROW_MAX + PEOPLE_HEADER_MAX;

/* A people record stamps the end of its minute; a row takes the records
 * after its start up to and including its end (the one stamped at a day's
 * midnight closes the day before). */
const hval_export_kind HVAL_EXPORT_PEOPLE = {
    "hval_people_export",
    "export_hval_people_init success\n",
    "** export_hval_people_init(): NDAYS=%d, EBUFMAX=%d, MAXDAYS=%d, HVALPEOPLE_SAMPLES=%d, HVALPEOPLE_SAMPTIME=%d",
    HMP_RING_PEOPLE, HVALPEOPLE_SAMPTIME, HVALPEOPLE_SAMPLES, PEOPLE_NDAYS, PEOPLE_EBUFMAX, 133920, HMPDATA_HEAT_K,
    "Interval start,Interval stop,Camera serial number,Name", {"People in %s", nullptr, nullptr}, HVX_OPEN_MEAN,
    false, true,
};

static hval_export_state g_people;

/* The body of live-sum-people.json, one per request thread: the live numbers
 * never wait for a people export being built. */
static thread_local char g_live[HVX_LIVE_LEN];

int export_hval_people_init(hmpdata *c)
{
    {
        std::lock_guard<std::mutex> hold(g_people.lock);
        for (int d = 0; d < 7; d++) {
            int start = -1, stop = 0;
            if (schedule_day(d, &start, &stop) != 0 || start < 0)
                g_people.open_seconds[d] = 0;
            else
                g_people.open_seconds[d] = (stop - start) * 60;
        }
    }
    return hval_export_open(&HVAL_EXPORT_PEOPLE, &g_people, c->cfg.serial);
}

void export_hval_people_close(void)
{
    hval_export_close(&g_people);
}

const char *export_csv_people_page(void *user, const char *query, size_t *outlen)
{
    return hval_export_request(&HVAL_EXPORT_PEOPLE, &g_people, (hmpdata *)user, query, false, outlen);
}

const char *export_csv_compact_people_page(void *user, const char *query, size_t *outlen)
{
    return hval_export_request(&HVAL_EXPORT_PEOPLE, &g_people, (hmpdata *)user, query, true, outlen);
}

const char *export_people_records(void *user, const char *query, size_t *outlen)
{
    return hval_export_records(&HVAL_EXPORT_PEOPLE, &g_people, (hmpdata *)user, query, outlen);
}

/* Appends to the live body, cut at its buffer (the length stays below it). */
__attribute__((format(printf, 2, 3))) static void live_put(size_t *used, const char *fmt, ...)
{
    if (*used >= sizeof g_live - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(g_live + *used, sizeof g_live - *used, fmt, ap);
    va_end(ap);
    if (n > 0)
        *used += (size_t)n < sizeof g_live - *used ? (size_t)n : sizeof g_live - 1 - *used;
}

const char *live_sum_people_page(void *user, const char *query, size_t *outlen)
{
    hmpdata *c = (hmpdata *)user;
    char serial[HVX_SERIAL_LEN];
    {
        std::lock_guard<std::mutex> hold(g_people.lock);
        memcpy(serial, g_people.serial, sizeof serial);
    }
    if (!query)
        query = "";
    const char *cb = nullptr;
    size_t cblen = 0;
    if (vx_text_callback(query, &cb, &cblen) < 0) {
        vx_page_fail(400);
        *outlen = strlen("illegal argument");
        return "illegal argument";
    }
    char name[HVX_NAME_MAX * 6 + 1];
    hval_export_json_name(c->cfg.name, name);
    struct tm tm;
    vx_clock_local(vx_clock_time(), &tm);

    size_t used = 0;
    if (cb)
        live_put(&used, "%.*s(", (int)cblen, cb);
    live_put(&used, "{\n  \"serial\":\"%s\",\n  \"name\":\"%s\",\n  \"timestamp\":\"%.4d%.2d%.2d%.2d%.2d%.2d\"",
             serial, name, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    for (int r = 0; c && r < ROI_COUNT; r++) {
        unsigned char raw[ROI_NAME_LEN];
        size_t got = 0;
        const char *b64 = c->rois[r].name;
        if (vx_base64_decode(b64, strnlen(b64, sizeof c->rois[r].name), raw, sizeof raw - 1, &got) != VX_OK) {
            vx_log(HVAL_EXPORT_PEOPLE.log_module, "Unable to decode area name");
            *outlen = 6;
            return "Failed";
        }
        raw[got] = 0;
        char region[HVX_NAME_MAX * 6 + 1];
        hval_export_json_name((const char *)raw, region);
        live_put(&used, ",\n  \"region%dname\":\"%s\"", r + 1, region);
        live_put(&used, ",\n  \"region%dpeople\":%d", r + 1, (int)hmpdata_people(&c->rois[r], hmpdata_region_heat(c, r)));
    }
    live_put(&used, "\n}");
    if (cb)
        live_put(&used, ")");
    *outlen = used;
    return g_live;
}
