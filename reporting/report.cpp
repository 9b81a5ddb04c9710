/* report: the report document, built from the people ring, and its post
 * through the outbound client (see report.h). */
#include "reporting/report.h"

#include "common/json_writer.h"
#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "common/vx_text.h"
#include "config/param.h"
#include "config/settings.h"
#include "reporting/web_client.h"
#include "storage/charts.h"
#include "storage/hmpdata.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

/* The text with every byte that is not part of valid UTF-8 as "?". */
std::string clean_text(const char *text)
{
    // Each byte that does not start a valid UTF-8 sequence becomes one "?" and scanning resumes at
    // the next byte: "ab\xffc" gives "ab?c".
    std::string out;
    const unsigned char *p = (const unsigned char *)text, *end = p + strlen(text);
    while (p < end) {
        size_t n = vx_text_utf8_length(p, end);
        if (n == 0) {
            out += '?';
            p++;
        } else {
            out.append((const char *)p, n);
            p += n;
        }
    }
    return out;
}

void write_text(json_writer *w, const char *key, const char *text)
{
    json_string_escaped(w, key, clean_text(text).c_str());
}

/* Writes a setting's value; the value is read into the thread's parameter
 * buffer and written before the next read. */
void write_param(json_writer *w, const char *key, setting_id id)
{
    write_text(w, key, settings_text(id));
}

// scanned is the loop time that found the record; a shortened document resumes one step after the
// last kept sample's scanned time.
struct sample {
    uint32_t scanned; /* the scan time that found it */
    uint32_t stamp;   /* the record's time */
    uint16_t people[ROI_COUNT];
};

// Seven days each: the enable flags as numbers, then the open and close times as text.
void write_schedule(json_writer *w)
{
    json_array_open(w, "day_enabled");
    for (int day = 0; day < 7; day++)
        json_int(w, nullptr, settings_int(settings_schedule(SCHEDULE_ENABLE, day)));
    json_array_close(w);
    static const struct {
        const char *key;
        int what;
    } members[2] = {{"day_open", SCHEDULE_START}, {"day_close", SCHEDULE_STOP}};
    for (const auto &m : members) {
        json_array_open(w, m.key);
        for (int day = 0; day < 7; day++)
            write_param(w, nullptr, settings_schedule(m.what, day));
        json_array_close(w);
    }
}

/* The whole document with the first `count` samples; its length, or 0 when
 * it did not fit. */
uint32_t build_document(char *buf, uint32_t size, const report_area *areas, int n, const sample *s, int count,
                        int with_folder)
{
    json_writer w;
    json_init(&w, buf, size, 0, 0);
    w.options = JSON_COMPACT;
    json_object_open(&w, nullptr);
    report_write_header(&w, with_folder);
    write_schedule(&w);
    report_write_areas(&w, areas, n);
    json_array_open(&w, "queue_upper_limit");
    for (int a = 0; a < n; a++)
        json_int(&w, nullptr, areas[a].upper);
    json_array_close(&w);
    json_array_open(&w, "queue_lower_limit");
    for (int a = 0; a < n; a++)
        json_int(&w, nullptr, areas[a].lower);
    json_array_close(&w);
    json_array_open(&w, "data_struct");
    json_string(&w, nullptr, "cnttime");
    json_string(&w, nullptr, "people_in_queue");
    json_array_close(&w);
    uint32_t first = s[0].stamp, last = s[0].stamp;
    for (int k = 1; k < count; k++) {
        first = s[k].stamp < first ? s[k].stamp : first;
        last = s[k].stamp > last ? s[k].stamp : last;
    }
    json_ulong(&w, "utc_time_start", first);
    json_ulong(&w, "utc_time_end", last);
    json_array_open(&w, "data");
    for (int a = 0; a < n; a++) {
        json_array_open(&w, nullptr);
        for (int k = 0; k < count; k++) {
            json_array_open(&w, nullptr);
            json_ulong(&w, nullptr, s[k].stamp);
            json_int(&w, nullptr, s[k].people[areas[a].index]);
            json_array_close(&w);
        }
        json_array_close(&w);
    }
    json_array_close(&w);
    json_object_close(&w);
    // A document cut off by the buffer yields 0, which makes the caller try fewer samples.
    return w.overflow ? 0 : json_length(&w);
}

} // namespace

// Only regions with a non-empty name become areas, in ring order, so areas[a].index maps the
// report's order back to the ring. upper takes high_peop and lower takes mid_peop.
int report_active_areas(const hmpdata *store, report_area areas[3])
{
    char names[ROI_COUNT][ROI_NAME_LEN];
    charts_region_names(store->rois, names);
    int n = 0;
    for (int r = 0; r < ROI_COUNT; r++) {
        if (!names[r][0])
            continue;
        areas[n].index = r;
        static_assert(sizeof areas[n].name == sizeof names[r], "a decoded name fits the area record");
        memcpy(areas[n].name, names[r], sizeof names[r]);
        areas[n].upper = store->rois[r].high_peop;
        areas[n].lower = store->rois[r].mid_peop;
        n++;
    }
    return n;
}

void report_write_header(json_writer *w, int with_folder)
{
    json_int(w, "protocol", 1);
    if (with_folder) {
        write_param(w, "folder_identifier", SET_WR_USER);
        write_param(w, "folder_password", SET_WR_PASS);
    }
    write_param(w, "reporter_name", SET_COUNTER_NAME);
    write_param(w, "device_mac", SET_CAM_SERIAL);
    write_param(w, "timezone", SET_CAM_TIME_ZONE);
    tzset();
    // After tzset, POSIX timezone holds seconds west of UTC without daylight saving, so negating
    // gives the standard offset east: UTC+1 gives 3600.
    json_int(w, "utc_offset", (int32_t)-timezone);
    json_string(w, "product", "Vozod2");
}

void report_write_areas(json_writer *w, const report_area *areas, int count)
{
    json_array_open(w, "queue_areas");
    for (int a = 0; a < count; a++)
        write_text(w, nullptr, areas[a].name);
    json_array_close(w);
}

// Reads the ring from *from up to the earlier of `to` and now minus REPORT_SETTLE, at most
// REPORT_CHUNK_MINUTES steps. A step without a record is skipped, yet reached still moves past it.
int report_serialize(char *buf, uint32_t size, uint32_t *len, hmpdata *store, time_t *from, time_t to,
                     int with_folder)
{
    report_area areas[ROI_COUNT];
    int n = report_active_areas(store, areas);
    if (n == 0)
        VX_LOG("No active areas found!");
    time_t settled = vx_clock_time() - REPORT_SETTLE;
    time_t limit = to < settled ? to : settled;

    sample s[REPORT_CHUNK_MINUTES];
    int count = 0;
    time_t reached = *from;
    for (time_t t = *from; t < limit && t < *from + REPORT_CHUNK_MINUTES * REPORT_SAMPTIME; t += REPORT_SAMPTIME) {
        // The record key is t rounded down to a multiple of REPORT_SAMPTIME; with a step of 60, t
        // = 1000 looks up 960.
        uint32_t stamp = (uint32_t)(t - t % REPORT_SAMPTIME), values[HMPDATA_HEAT_K];
        if (hmpdata_ring_get(store, HMP_RING_PEOPLE, stamp, values) == 0) {
            s[count].scanned = (uint32_t)t;
            s[count].stamp = stamp;
            for (int r = 0; r < ROI_COUNT; r++)
                s[count].people[r] = (uint16_t)(values[r] & 0xffff);
            count++;
        }
        reached = t + REPORT_SAMPTIME;
    }
    // When no step was scanned, the window is not settled yet and *from stays. When steps were
    // scanned but held no records, *from moves past them with an empty document, so the gap is not
    // read again.
    if (count == 0) {
        /* Nothing scanned: the minutes from here on are not settled yet. */
        if (reached == *from)
            return REPORTER_NOTHING_YET;
        *from = reached;
        if (size)
            buf[0] = 0;
        *len = 0;
        return REPORTER_NOTHING_HERE;
    }
    /* A document must fit as base64 with the rest of the request: with
     * long names fewer minutes go into one document, never a cut one. */
    uint32_t most = size > REPORT_REQUEST_RESERVE + 1 ? (size - 1 - REPORT_REQUEST_RESERVE) / 4 * 3 : 0;
    // Halves the sample count until the document fits: 60, 30, 15, 7, 3, 1. Samples left out start
    // the next document, because *from then stops after the last kept one.
    for (int keep = count; keep > 0; keep /= 2) {
        uint32_t length = build_document(buf, size, areas, n, s, keep, with_folder);
        if (length > 0 && length <= most) {
            *from = keep == count ? reached : (time_t)s[keep - 1].scanned + REPORT_SAMPTIME;
            *len = length;
            return 0;
        }
    }
    // Even one sample does not fit, or count reached 0; *from is unchanged and 1 is returned.
    VX_LOG("Report document does not fit in %u bytes", (unsigned)most);
    return 1;
}

// On truncation or a format error returns 2 and keeps *used, cutting the buffer back to the old
// end so earlier text stays terminated.
int report_append(char *buf, uint32_t size, uint32_t *used, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    uint32_t room = size > *used ? size - *used : 0;
    int n = room ? vsnprintf(buf + *used, room, fmt, ap) : -1;
    va_end(ap);
    if (n < 0 || (uint32_t)n >= room) {
        if (room)
            buf[*used] = 0;
        VX_LOG("Append out of memory error");
        return 2;
    }
    *used += (uint32_t)n;
    return 0;
}

// With encipher, the buffer and len are rewritten before sending. The URL is the reporter's base
// plus path, the login is sent only when the reporter has one, and the proxy port is read as a
// decimal string. Returns 0 whatever the reply holds; judging it is left to the caller.
int report_post(vx_reporter *r, const char *path, int encipher, uint32_t len, const char **reply)
{
    if (encipher && vx_reporter_encipher_base64(r, &len) != 0) {
        VX_LOG("Failed to add encryption to content");
        return 1;
    }
    std::string url = std::string(vx_reporter_url(r)) + path;
    web_request req = {};
    req.url = url.c_str();
    if (vx_reporter_has_login(r)) {
        req.user = r->user;
        req.pass = r->pass;
    }
    req.body = r->current;
    req.body_len = len;
    if (vx_reporter_proxy_enabled()) {
        req.proxy = vx_reporter_proxy_host();
        req.proxy_port = strtol(vx_reporter_proxy_port(), nullptr, 10);
        req.proxy_user = vx_reporter_proxy_user();
        req.proxy_pass = vx_reporter_proxy_pass();
    }
    req.insecure = r->insecure;
    req.timeout = r->timeout;
    size_t outlen = 0;
    *reply = web_client_send(&req, &outlen);
    return 0;
}

int report_post_expect(vx_reporter *r, const char *path, int encipher, uint32_t len, const char *expect)
{
    const char *reply = nullptr;
    if (report_post(r, path, encipher, len, &reply) != 0)
        return 1;
    // Only a prefix is compared, so with "ok" a reply of "ok\n" also counts as success.
    if (strncmp(reply, expect, strlen(expect)) == 0)
        return 0;
    // The reply is cut to 80 bytes with control bytes turned to spaces, so the log entry and the
    // failure note stay on one line.
    std::string shown = clean_text(reply).substr(0, 80);
    for (char &c : shown)
        if ((unsigned char)c < 0x20)
            c = ' ';
    VX_LOG("Reporter %s: server replied '%s'", r->name, shown.c_str());
    vx_reporter_note_failure(r, "%s", shown.c_str());
    return 1;
}
