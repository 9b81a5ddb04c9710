/* charts: "day.xml", "week.xml", "list-cnt.json" and "last7.json" from the
 * heat-minute ring, built in one shared reply buffer; the region names of
 * the report protocol. */
#include "storage/charts.h"

#include "common/vx_base64.h"
#include "common/vx_clock.h"
#include "common/vx_page.h"
#include "common/vx_text.h"
#include "storage/page_text.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

// Serialises the four pages, which all build their reply in g_buf; day.xml also fills its static
// points array under it.
std::mutex g_lock; /* the reply buffer */
char g_buf[CHARTS_BUFFER];

const char *const k_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* The counters of the quarter that ends at t (the record stamped t), or
 * zeros when there is none. */
bool quarter(hmpdata *c, time_t t, uint32_t v[HMPDATA_MIN_K])
{
    // A stamp of 0 or below is never looked up, and any nonzero result from the ring counts as no
    // record; v is zeroed then so callers can add or print it either way.
    if (t > 0 && hmpdata_ring_get(c, HMP_RING_MIN, (uint32_t)t, v) == 0)
        return true;
    memset(v, 0, sizeof(uint32_t) * HMPDATA_MIN_K);
    return false;
}

/* First record stamp of the local day starting at midnight d. */
time_t first_stamp(time_t d)
{
    // Rounds down to the step and adds one step, so a record stamped exactly at midnight d stays
    // with the day before; with a 900 s step, d = 86400 gives 87300.
    return (d / HVALMIN_SAMPTIME + 1) * HVALMIN_SAMPTIME;
}

/* The counter name for a CDATA section: "]]>" would end the section, so it
 * is split across two sections. */
std::string cdata(const char *name)
{
    std::string out;
    for (const char *p = name; *p; p++) {
        // p += 2 plus the loop's p++ skips all three characters; the output closes the section
        // after "]]" and opens a new one for ">".
        if (strncmp(p, "]]>", 3) == 0) {
            out += "]]]]><![CDATA[>";
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

/* The counter name as a JSON string body: quote, slash and backslash
 * escaped as always, control characters as \u00XX; cut at CHARTS_NAME_MAX
 * characters, never inside an escape or a UTF-8 sequence. */
std::string json_name(const char *name)
{
    std::string out;
    for (const unsigned char *p = (const unsigned char *)name; *p;) {
        char unit[8];
        size_t len = 1;
        // Each character is built in unit first, so the length check below drops a whole escape or
        // UTF-8 sequence rather than part of one.
        if (*p == '"' || *p == '/' || *p == '\\') {
            unit[0] = '\\';
            unit[1] = (char)*p;
            len = 2;
        } else if (*p < 0x20) {
            len = (size_t)snprintf(unit, sizeof unit, "\\u%04x", *p);
        } else {
            unit[0] = (char)*p;
            // A lead byte collects at most three following continuation bytes; the terminating NUL
            // is never one, so the scan stops there.
            if (*p >= 0xC0)
                while (len < 4 && (p[len] & 0xC0) == 0x80) {
                    unit[len] = (char)p[len];
                    len++;
                }
        }
        // CHARTS_NAME_MAX limits the bytes of output, escapes included, not the characters of the
        // name.
        if (out.size() + len > CHARTS_NAME_MAX)
            break;
        out.append(unit, len);
        // A stray byte from 0x80 to 0xBF has len 1 and is copied alone; a lead byte also skips the
        // continuation bytes it copied.
        p += *p < 0x80 ? 1 : len;
    }
    return out;
}

void put_labels(page_text *out, const char *title, const char *name, const std::string &dates)
{
    out->put("  <labels>\n    <label lid=\"0\">\n      <x>0</x>\n      <y>0</y>\n      <align>center</align>\n"
             "      <text_size>16</text_size>\n      <text><![CDATA[<b>Vistrel</b>]]></text>\n    </label>\n");
    out->put("    <label lid=\"1\">\n      <x>0</x>\n      <y>22</y>\n      <align>center</align>\n"
             "      <text_size>14</text_size>\n      <text><![CDATA[%s for %s]]></text>\n    </label>\n",
             title, cdata(name).c_str());
    out->put("    <label lid=\"2\">\n      <x>0</x>\n      <y>45</y>\n      <align>center</align>\n"
             "      <text_size>12</text_size>\n      <text>\n        <![CDATA[<b>%s</b>]]>\n      </text>\n"
             "    </label>\n  </labels>\n",
             dates.c_str());
}

/* "Mon D, YYYY" of the local day of t. */
std::string date_text(time_t t)
{
    struct tm tm;
    vx_clock_local(t, &tm);
    char s[40];
    // The modulo only keeps the month index inside k_months.
    snprintf(s, sizeof s, "%s %d, %d", k_months[tm.tm_mon % 12], tm.tm_mday, tm.tm_year + 1900);
    return s;
}

const char *reply(const page_text &out, size_t *outlen)
{
    *outlen = out.used;
    return vx_page_own(out.buf, out.used);
}

const char *k_xml_head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<chart>\n";

} // namespace

void charts_day_totals(hmpdata *c, time_t t, uint32_t totals[HMPDATA_MIN_K])
{
    memset(totals, 0, sizeof(uint32_t) * HMPDATA_MIN_K);
    const time_t end = page_midnight(t, 1);
    for (time_t s = first_stamp(page_midnight(t, 0)); s <= end; s += HVALMIN_SAMPTIME) {
        uint32_t v[HMPDATA_MIN_K];
        if (quarter(c, s, v))
            for (int g = 0; g < HMPDATA_MIN_K; g++)
                totals[g] += v[g];
    }
}

const char *charts_day_page(void *user, const char *query, size_t *outlen)
{
    hmpdata *c = (hmpdata *)user;
    // The lock is held until the reply has been handed over, as g_buf and points are shared by
    // every caller.
    std::lock_guard<std::mutex> hold(g_lock);
    page_text out = {g_buf, sizeof g_buf, 0};
    const time_t now = vx_clock_time(), midnight = page_midnight(now, 0);
    out.put("%s", k_xml_head);
    if (query && strstr(query, "&labels"))
        put_labels(&out, "Day chart", c->cfg.name, date_text(now));
    out.put("  <series>\n");
    // The time axis always has 97 labels, 00:00 to 24:00 by quarter hour, whatever the length of
    // the local day.
    for (int h = 0; h < 24; h++)
        for (int m = 0; m < 60; m += 15)
            out.put("    <value xid=\"%.2d:%.2d\">%.2d:%.2d</value>\n", h, m, h, m);
    out.put("    <value xid=\"24:00\">24:00</value>\n  </series>\n");

    /* Each point shows the quarter that ends at it; read every record once. */
    struct point {
        int hour, min;
        uint32_t v[HMPDATA_MIN_K];
    };
    // A 100-quarter day gives at most 101 points (midnight plus one per quarter), and the loop
    // also stops at this array's size; being static, it relies on g_lock.
    static point points[100 + 2];
    int count = 0;
    // The bound now + step - 1 takes in the quarter still running: at 00:20 with 900 s steps the
    // points are 00:00, 00:15 and 00:30. The midnight point shows the quarter that ended the day
    // before.
    for (time_t t = midnight; t <= now + HVALMIN_SAMPTIME - 1 && count < (int)(sizeof points / sizeof points[0]);
         t += HVALMIN_SAMPTIME, count++) {
        struct tm tm;
        // Labels come from local time, so on days the clocks change some xids repeat or are
        // missing from the 97-label series.
        vx_clock_local(t, &tm);
        points[count].hour = tm.tm_hour;
        points[count].min = tm.tm_min;
        quarter(c, t, points[count].v);
    }
    out.put("  <graphs>\n");
    // One graph per counter, each with a value for every point read above, so the ring is read
    // once per point, not once per counter.
    for (int g = 0; g < HMPDATA_MIN_K; g++) {
        out.put("    <graph gid=\"type%d\" title=\"type%d\">\n", g, g);
        for (int k = 0; k < count; k++)
            out.put("      <value xid=\"%.2d:%.2d\">%d</value>\n", points[k].hour, points[k].min, (int)points[k].v[g]);
        out.put("    </graph>\n");
    }
    out.put("  </graphs>\n</chart>\n");
    return reply(out, outlen);
}

const char *charts_week_page(void *user, const char *query, size_t *outlen)
{
    hmpdata *c = (hmpdata *)user;
    std::lock_guard<std::mutex> hold(g_lock);
    page_text out = {g_buf, sizeof g_buf, 0};
    const time_t now = vx_clock_time();
    time_t days[7];
    struct tm tms[7];
    uint32_t totals[7][HMPDATA_MIN_K];
    for (int k = 0; k < 7; k++) {
        // Offsets -7 to -1 from today's midnight, so today is not included and days[0] is the
        // oldest day.
        days[k] = page_midnight(now, k - 7) + 43200; /* noon: inside the day whatever the clocks do */
        vx_clock_local(days[k], &tms[k]);
        charts_day_totals(c, days[k], totals[k]);
    }
    out.put("%s", k_xml_head);
    if (query && strstr(query, "&labels"))
        put_labels(&out, "Week chart", c->cfg.name, date_text(days[0]) + " - " + date_text(days[6]));
    out.put("  <series>\n");
    for (int k = 0; k < 7; k++)
        out.put("    <value xid=\"%s %d\">%s %d</value>\n", k_months[tms[k].tm_mon % 12], tms[k].tm_mday,
                k_months[tms[k].tm_mon % 12], tms[k].tm_mday);
    out.put("  </series>\n  <graphs>\n");
    for (int g = 0; g < HMPDATA_MIN_K; g++) {
        out.put("    <graph gid=\"type%d\" title=\"type%d\">\n", g, g);
        for (int k = 0; k < 7; k++)
            out.put("      <value xid=\"%s %d\">%d</value>\n", k_months[tms[k].tm_mon % 12], tms[k].tm_mday,
                    (int)totals[k][g]);
        out.put("    </graph>\n");
    }
    out.put("  </graphs>\n</chart>\n");
    return reply(out, outlen);
}

const char *charts_list_cnt_page(void *user, const char *, size_t *outlen)
{
    hmpdata *c = (hmpdata *)user;
    std::lock_guard<std::mutex> hold(g_lock);
    page_text out = {g_buf, sizeof g_buf, 0};
    const time_t now = vx_clock_time();
    char stamp[15];
    out.put("{\n\"timestamp\" : \"%s\",\n\"days\" : [", page_timestamp(now, stamp));
    int listed = 0;
    // Goes through 94 local days, oldest first; a day is listed once, at its first stored quarter,
    // and the break skips the rest of that day.
    for (int k = -93; k <= 0; k++) {
        const time_t d = page_midnight(now, k), end = page_midnight(now, k + 1);
        for (time_t s = first_stamp(d); s <= end; s += HVALMIN_SAMPTIME) {
            uint32_t v[HMPDATA_MIN_K];
            if (!quarter(c, s, v))
                continue;
            struct tm tm;
            // Noon gives the date, so a day whose midnight shifts with the clocks still reads as
            // that day.
            vx_clock_local(d + 43200, &tm);
            // listed++ puts the comma before every date but the first.
            out.put("%s\"%.4d%.2d%.2d\"", listed++ ? ", " : "", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
            break;
        }
    }
    out.put("]\n}\n");
    return reply(out, outlen);
}

const char *charts_last7_page(void *user, const char *query, size_t *outlen)
{
    hmpdata *c = (hmpdata *)user;
    std::lock_guard<std::mutex> hold(g_lock);
    page_text out = {g_buf, sizeof g_buf, 0};
    /* A callback that is not a script name would let the query write any
     * text before the data: such a request gets the plain JSON. */
    const char *callback = nullptr;
    size_t callback_len = 0;
    // Only a result of exactly 1 turns the wrapper on; the name is printed with %.*s so exactly
    // callback_len bytes are taken.
    bool jsonp = vx_text_callback(query, &callback, &callback_len) == 1;
    if (jsonp)
        out.put("%.*s(", (int)callback_len, callback);
    const time_t now = vx_clock_time();
    char stamp[15];
    out.put("{\n  \"name\": \"%s\",\n  \"timestamp\" : \"%s\",\n  \"data\" : {\n",
            json_name(c->cfg.name).c_str(), page_timestamp(now, stamp));
    // Eight days, offsets -7 to 0, so unlike week.xml today is the last entry; keys are the
    // YYYYMMDD of each day's noon.
    for (int k = -7; k <= 0; k++) {
        const time_t day = page_midnight(now, k) + 43200;
        uint32_t totals[HMPDATA_MIN_K];
        charts_day_totals(c, day, totals);
        struct tm tm;
        vx_clock_local(day, &tm);
        out.put("%s    \"%.4d%.2d%.2d\": {", k > -7 ? ",\n" : "", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        for (int g = 0; g < HMPDATA_MIN_K; g++)
            out.put("%s\"%d\":%u", g ? "," : "", g, totals[g]);
        out.put("}");
    }
    out.put("\n  }\n}\n");
    if (jsonp)
        out.put(")\n");
    return reply(out, outlen);
}

int charts_region_names(const roi_region rois[ROI_COUNT], char names[ROI_COUNT][ROI_NAME_LEN])
{
    int kept = 0;
    for (int r = 0; r < ROI_COUNT; r++) {
        names[r][0] = 0;
        unsigned char raw[ROI_NAME_LEN];
        size_t got = 0;
        const char *b64 = rois[r].name;
        // The capacity leaves one byte of raw free for the NUL written below; any result other
        // than VX_OK leaves the name empty.
        if (vx_base64_decode(b64, strnlen(b64, ROI_NAME_LEN), raw, sizeof raw - 1, &got) != VX_OK)
            continue;
        raw[got] = 0;
        // A region whose first cell entry is 0 counts as having no cells.
        if (strstr((const char *)raw, "Empty Region") || rois[r].cells[0] == 0)
            continue;
        snprintf(names[r], ROI_NAME_LEN, "%s", (const char *)raw);
        kept++;
    }
    return kept;
}
