/* hmp_pages: the stored 5-minute maps as a ".hmp" file ("export-hmp"), as
 * comma-separated values ("export-text") and as a list ("list-hmp.json");
 * "clear-data"; the export buffer both exports build their replies in. */
#include "storage/hmp_pages.h"

#include "common/vx_text.h"

#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "storage/hmpdata.h"
#include "storage/page_text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// g_export and g_list are only touched by the export, text and list pages while holding it, and
// export_init and export_close take it too.
std::mutex g_lock;                  /* the export buffer and the list reply */
unsigned char *g_export = nullptr;  /* HMP_EXPORT_BUFFER bytes */
char g_list[HMP_LIST_MAX + 1];

/* 14 digits up to the end of the query after "time=", else now; rounded
 * down to the 5-minute slot. */
time_t query_slot(const char *query)
{
    time_t t = 0;
    const char *p = query ? strstr(query, "time=") : nullptr;
    // The 14 digits must run to the end of the query, so time= has to be the last argument; any
    // other form, or a time that does not exist, falls back to now.
    if (!p || strlen(p + 5) != 14 || !hmp_parse_time(p + 5, &t))
        t = vx_clock_time();
    // With 300 s slots, 12:07:30 becomes 12:05:00.
    return t / MAP_HISTORY_SAMPTIME * MAP_HISTORY_SAMPTIME;
}

void le16(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

void le32(unsigned char *p, uint32_t v)
{
    // Little-endian: le32(p, 0x12345678) writes 78 56 34 12.
    le16(p, v);
    le16(p + 2, v >> 16);
}


} // namespace

bool hmp_parse_time(const char *text, time_t *out)
{
    int v[6], width[6] = {4, 2, 2, 2, 2, 2};
    for (int k = 0; k < 6; k++) {
        v[k] = 0;
        // The widths 4, 2, 2, 2, 2, 2 take exactly 14 digits; nothing after them is checked.
        for (int i = 0; i < width[k]; i++, text++) {
            if (!isdigit((unsigned char)*text))
                return false;
            v[k] = v[k] * 10 + (*text - '0');
        }
    }
    struct tm tm = {};
    tm.tm_year = v[0] - 1900;
    tm.tm_mon = v[1] - 1;
    tm.tm_mday = v[2];
    tm.tm_hour = v[3];
    tm.tm_min = v[4];
    tm.tm_sec = v[5];
    // -1 lets mktime decide whether daylight-saving time applies to this wall-clock time.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    /* mktime moves impossible fields on (month 13, 25 o'clock, the hour the
     * clocks skip): such a time does not exist. */
    if (t == (time_t)-1 || tm.tm_year != v[0] - 1900 || tm.tm_mon != v[1] - 1 || tm.tm_mday != v[2] ||
        tm.tm_hour != v[3] || tm.tm_min != v[4] || tm.tm_sec != v[5])
        return false;
    *out = t;
    return true;
}

int export_init(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    // A second call keeps the buffer already allocated.
    if (!g_export)
        g_export = (unsigned char *)malloc(HMP_EXPORT_BUFFER);
    if (!g_export)
        return -1;
    VX_LOG("vshm_export_init success\n");
    return 0;
}

void export_close(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    free(g_export);
    g_export = nullptr;
}

size_t hmp_build_export(const hmpdata *c, time_t t, const char *serial, const char *name, unsigned char *out,
                        size_t cap)
{
    unsigned char id[6];
    for (int k = 0; k < 6; k++) {
        // lo is only read when serial[0] is a hex digit, so a serial shorter than 12 characters
        // ends at its NUL without a read past it.
        int hi = vx_text_hex_digit(serial[0]), lo = hi < 0 ? -1 : vx_text_hex_digit(serial[1]);
        if (lo < 0) {
            VX_LOG("hmpdata_page_gethmp r == %d\n", 1);
            return 0;
        }
        id[k] = (unsigned char)(hi * 16 + lo);
        serial += 2;
    }
    // The file is 18 + L header bytes, a 22-byte map header and n cell bytes: the 40 + L + n
    // checked against cap and returned.
    const size_t L = strlen(name), n = (size_t)c->n;
    if (L >= 20442 || 40 + L + n > cap) {
        VX_LOG("hmpdata_page_gethmp r == %d\n", 2);
        return 0;
    }
    const uint32_t slot = (uint32_t)(t / MAP_HISTORY_SAMPTIME * MAP_HISTORY_SAMPTIME);
    unsigned char *p = out;
    // Header order: the magic, the byte 1, the six id bytes, two zero bytes, 0xFF, then the name
    // length as le16 and the name itself.
    memcpy(p, "VexHMP", 6);
    p[6] = 1;
    memcpy(p + 7, id, 6);
    le16(p + 13, 0);
    p[15] = 0xFF;
    le16(p + 16, (uint32_t)L);
    memcpy(p + 18, name, L);
    p += 18 + L;
    // The map header: slot stamp, size in pixels and in 8-pixel blocks, and 0xFE just before the
    // cells at p + 22.
    le32(p, slot);
    p[4] = 44;
    p[5] = 1;
    le16(p + 6, 0);
    le16(p + 8, (uint32_t)c->width);
    le16(p + 10, (uint32_t)c->height);
    le16(p + 12, (uint32_t)c->width / 8);
    le16(p + 14, (uint32_t)c->height / 8);
    p[16] = 8;
    le32(p + 17, 0);
    p[21] = 0xFE;
    /* A slot that holds another time (5 days old, or never written) has no
     * map of this one: its cells are written as zeros, not passed off as T. */
    map_history_slot hdr;
    // The read only runs when the history's cell count equals n, the number of bytes checked
    // against cap.
    if ((size_t)c->history.cells != n || map_history_read(&c->history, slot, &hdr, p + 22) != 0)
        memset(p + 22, 0, n);
    return 40 + L + n;
}

const char *hmp_export_hmp_page(void *user, const char *query, size_t *outlen)
{
    const hmpdata *c = (const hmpdata *)user;
    std::lock_guard<std::mutex> hold(g_lock);
    *outlen = 0;
    if (!g_export || !c)
        return "";
    *outlen = hmp_build_export(c, query_slot(query), c->cfg.serial, c->cfg.name, g_export, HMP_EXPORT_BUFFER);
    return vx_page_own((const char *)g_export, *outlen);
}

const char *hmp_export_text_page(void *user, const char *query, size_t *outlen)
{
    const hmpdata *c = (const hmpdata *)user;
    std::lock_guard<std::mutex> hold(g_lock);
    *outlen = 0;
    // Each early return leaves *outlen at 0, giving an empty body.
    if (!g_export || !c || c->history.cells <= 0)
        return "";
    const time_t t = query_slot(query);
    std::vector<unsigned char> cells((size_t)c->history.cells);
    map_history_slot hdr;
    // The slot's width times height must equal the history's cell count, so every index below
    // stays inside cells.
    if (map_history_read(&c->history, (uint32_t)t, &hdr, cells.data()) != 0 || hdr.height == 0 ||
        (size_t)hdr.width * hdr.height != cells.size())
        return "";
    /* Whole rows only: a row that no longer fits ends the reply, so no value
     * is ever cut. */
    size_t used = 0;
    char row[4 * 256 + 2];
    for (uint32_t y = 0; y < hdr.height; y++) {
        size_t len = 0;
        // len + 5 < sizeof row keeps room for one more value of up to three digits, its separator
        // and snprintf's NUL.
        for (uint32_t x = 0; x < hdr.width && len + 5 < sizeof row; x++)
            len += (size_t)snprintf(row + len, sizeof row - len, x + 1 < hdr.width ? "%u," : "%u\n",
                                    cells[(size_t)y * hdr.width + x]);
        if (used + len > HMP_EXPORT_BUFFER)
            break;
        memcpy(g_export + used, row, len);
        used += len;
    }
    *outlen = used;
    return vx_page_own((const char *)g_export, *outlen);
}

const char *hmp_list_page(void *user, const char *, size_t *outlen)
{
    const hmpdata *c = (const hmpdata *)user;
    std::lock_guard<std::mutex> hold(g_lock);
    struct day {
        int date;
        std::vector<int> times;
    };
    std::vector<day> days;
    // Slots are visited in index order; a time of 0 marks an empty slot.
    for (int i = 0; c && i < MAP_HISTORY_SLOTS; i++) {
        uint32_t t = map_history_time_at(&c->history, i);
        if (!t)
            continue;
        struct tm tm;
        vx_clock_local((time_t)t, &tm);
        // Packs the local date as YYYYMMDD and, below, the time as hhmmss: 9:05:00 gives 90500,
        // printed as "090500" by %06d.
        const int date = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
        auto it = std::find_if(days.begin(), days.end(), [date](const day &d) { return d.date == date; });
        if (it == days.end()) {
            // Days stay in the order their first slot was met; only the times inside each day are
            // sorted below.
            if (days.size() == HMP_LIST_DAYS) {
                VX_LOG("Too many days, aborting hmp-list.");
                break;
            }
            days.push_back({date, {}});
            it = days.end() - 1;
        }
        // A day reaching HMP_LIST_TIMES entries makes the whole reply that one message instead of
        // JSON.
        if (it->times.size() == HMP_LIST_TIMES) {
            VX_LOG("shouldn't happen if STARTTIMESIZE is big enough.");
            *outlen = strlen("shouldn't happen if STARTTIMESIZE is big enough.");
            return "shouldn't happen if STARTTIMESIZE is big enough.";
        }
        it->times.push_back(tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec);
    }
    char stamp[15];
    page_text out = {g_list, sizeof g_list, 0};
    out.put("{\n\t\"timestamp\" : \"%s\",\n\t\"days\" : {\n", page_timestamp(vx_clock_time(), stamp));
    for (size_t d = 0; d < days.size(); d++) {
        std::sort(days[d].times.begin(), days[d].times.end());
        // Every day but the first starts with ",\n"; each day holds at least one time, so the "]"
        // after its last time always closes the list.
        out.put("%s\t\t\"%06d\": [", d ? ",\n" : "", days[d].date);
        for (size_t k = 0; k < days[d].times.size(); k++)
            out.put(k + 1 < days[d].times.size() ? "\"%06d\", " : "\"%06d\"]", days[d].times[k]);
    }
    if (!days.empty())
        out.put("\n");
    out.put("\t}\n}\n");
    *outlen = out.used;
    return vx_page_own(g_list, out.used);
}

const char *hmp_clear_page(void *user, const char *, size_t *outlen)
{
    VX_LOG("hmpdata_page_clear\n");
    // Without a store nothing is cleared, but the reply is still "OK".
    if (user)
        hmpdata_clear((hmpdata *)user);
    VX_LOG("Ready to return");
    *outlen = 2;
    return "OK";
}
