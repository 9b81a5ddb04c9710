/* hval_export: the one machine behind the four interval exports: request
 * arguments, the list of days, and the rows of one day. */
#include "export/hval_export.h"

#include "common/vx_base64.h"
#include "common/vx_clock.h"
#include "common/vx_log.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* Every line of the machine is logged under the module name of its export. */
#define HVX_LOG(k, ...) vx_log((k)->log_module, __VA_ARGS__)

static const char OOM[] = "out of memory";
static const char ILLEGAL[] = "illegal argument";

enum { HVX_REGION_LEN = ROI_NAME_LEN }; /* a decoded region name is shorter than its Base64 */

/* One request's walk over its days. */
struct hvx_day {
    const hval_export_kind *k;
    hval_export_state *s;
    hmpdata *c;
    int res;
    bool compact;
    time_t now;
    bool header; /* still to be written by the first exported day */
    const char *name;
    bool records; /* rows count the slots that hold a record instead of their values */
};

static int hvx_day_rows(hvx_day *d, time_t day);

/* The mapped ring and its record size in words; read under the store's lock
 * (which also guards the mappings' lifetime). */
static uint32_t *hvx_ring_base(hmpdata *c, int ring, int *words)
{
    *words = HVAL_RECORD / 4;
    switch (ring) {
    case HMP_RING_HVAL:
        return c->hval;
    case HMP_RING_SUPERRES:
        return c->superres;
    case HMP_RING_MIN:
        *words = HVALMIN_RECORD / 4;
        return c->hvalmin;
    case HMP_RING_PEOPLE:
        return c->people;
    default:
        *words = 0;
        return nullptr;
    }
}

/* A failure is its text, as a plain-text reply with its status. */
static const char *answer(const char *text, size_t *outlen)
{
    vx_page_fail(text == ILLEGAL ? 400 : 500);
    *outlen = strlen(text);
    return text;
}

int hval_export_open(const hval_export_kind *k, hval_export_state *s, const char *serial)
{
    std::lock_guard<std::mutex> hold(s->lock);
    if (!s->buf)
        s->buf = (char *)malloc(k->ebufmax);
    if (!s->days)
        s->days = (int32_t *)malloc((size_t)k->maxdays * sizeof(int32_t));
    snprintf(s->serial, sizeof s->serial, "%s", serial ? serial : "");
    s->used = 0;
    s->count = 0;
    if (!s->buf || !s->days) {
        free(s->buf);
        free(s->days);
        s->buf = nullptr;
        s->days = nullptr;
        s->serial[0] = 0;
        HVX_LOG(k, k->init_fail, k->ndays, (int)k->ebufmax, k->maxdays, k->samples, k->samptime);
        return -1;
    }
    HVX_LOG(k, "%s", k->init_ok);
    return 0;
}

void hval_export_close(hval_export_state *s)
{
    std::lock_guard<std::mutex> hold(s->lock);
    free(s->buf);
    free(s->days);
    s->buf = nullptr;
    s->days = nullptr;
    s->serial[0] = 0;
    s->used = 0;
    s->count = 0;
}

/* ---- Arguments ---- */

/* Value of "name=" found anywhere in the query (plain substring search); it
 * runs to the next "&". Null when absent. */
static const char *argument(const char *query, const char *name, size_t *len)
{
    const char *v = strstr(query, name);
    if (!v)
        return nullptr;
    v += strlen(name);
    *len = strcspn(v, "&");
    return v;
}

/* The resolution: 0 and a valid value, or -1 for "illegal argument". A
 * resolution longer than the ring's history is refused as well: no row could
 * hold more than the ring, and the walk of a day grows with it. */
static int parse_res(const hval_export_kind *k, const char *query, long long *res)
{
    size_t len;
    const char *v = argument(query, "res=", &len);
    *res = k->samptime;
    if (!v)
        return 0;
    if (len == 0 || !isdigit((unsigned char)v[0]))
        return -1;
    const long long history = (long long)k->samples * k->samptime;
    long long n = 0, mult = 0;
    for (size_t i = 0; i < len; i++) {
        char ch = v[i];
        if (isdigit((unsigned char)ch)) {
            if (mult == 0 && n <= history)
                n = n * 10 + (ch - '0'); /* only the leading number counts */
            continue;
        }
        if (mult != 0)
            return -1;
        switch (ch) {
        case 's': case 'S': mult = 1; break;
        case 'm': case 'M': mult = 60; break;
        case 'h': case 'H': mult = 3600; break;
        default: return -1;
        }
    }
    if (n > history)
        return -1;
    n *= mult ? mult : 1;
    if (n > history || n % k->samptime != 0)
        return -1;
    *res = n;
    return 0;
}

static int days_in_month(int year, int month)
{
    static const int dim[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : dim[month - 1];
}

/* The calendar day after K (YYYYMMDD). */
static int hvx_next_day(int d)
{
    int y = d / 10000, m = d / 100 % 100, day = d % 100;
    if (day < days_in_month(y, m))
        return d + 1;
    if (m < 12)
        return y * 10000 + (m + 1) * 100 + 1;
    return (y + 1) * 10000 + 101;
}

static bool valid_date(long long d)
{
    int m = (int)(d / 100 % 100), day = (int)(d % 100);
    return m >= 1 && m <= 12 && day >= 1 && day <= days_in_month((int)(d / 10000), m);
}

static int hvx_ymd(time_t t)
{
    struct tm tm;
    vx_clock_local(t, &tm);
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

/* Local midnight of the day of t. */
static time_t hvx_midnight(time_t t)
{
    struct tm tm;
    vx_clock_local(t, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1; /* the day may have begun in the other season */
    return mktime(&tm);
}

/* Local midnight of the day YYYYMMDD; <= 0 when it has no such time. */
static time_t date_time(int d)
{
    struct tm tm = {};
    tm.tm_year = d / 10000 - 1900;
    tm.tm_mon = d / 100 % 100 - 1;
    tm.tm_mday = d % 100;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

/* Appends the day of t (as its local midnight) unless that day is already
 * listed; silently dropped when the list is full. */
static void add_day(const hval_export_kind *k, hval_export_state *s, time_t t)
{
    time_t day = hvx_midnight(t);
    if (day <= 0 || day > INT32_MAX || s->count >= k->maxdays)
        return;
    for (int i = 0; i < s->count; i++)
        if (s->days[i] == (int32_t)day)
            return;
    s->days[s->count++] = (int32_t)day;
}

/* Walks a "date=" value; 0, or -1 for "illegal argument". */
static int parse_dates(const hval_export_kind *k, hval_export_state *s, const char *v, size_t len, time_t now,
                       int today, int earliest)
{
    long long start = -1; /* the last single date, -1 after a future one */
    bool range = false;
    size_t i = 0;
    while (i < len) {
        char ch = v[i];
        if (isdigit((unsigned char)ch)) {
            long long d = 0;
            for (; i < len && isdigit((unsigned char)v[i]); i++)
                if (d < 100000000LL)
                    d = d * 10 + (v[i] - '0');
            if (!valid_date(d))
                return -1;
            if (range) {
                if (start >= 0 && d <= today && d >= start) {
                    /* Days before the earliest sample are never added: start there. */
                    for (int day = (int)(start > earliest ? start : earliest); day <= d; day = hvx_next_day(day)) {
                        time_t t = date_time(day);
                        if (t > 0 && day <= today)
                            add_day(k, s, t);
                    }
                }
            } else if (d > today) {
                start = -1;
            } else {
                start = d;
                time_t t = date_time((int)d);
                if (t > 0 && d >= earliest)
                    add_day(k, s, t);
            }
            range = false;
        } else if (ch == '-') {
            range = true;
            i++;
        } else if (ch == ',') {
            i++;
        } else if (len - i >= 5 && strncmp(v + i, "today", 5) == 0) {
            add_day(k, s, now);
            i += 5;
        } else if (len - i >= 9 && strncmp(v + i, "yesterday", 9) == 0) {
            struct tm tm;
            vx_clock_local(now, &tm);
            tm.tm_hour = 12;
            tm.tm_min = tm.tm_sec = 0;
            tm.tm_isdst = -1;
            add_day(k, s, mktime(&tm) - 86400);
            i += 9;
        } else {
            return -1;
        }
    }
    return 0;
}

/* Local date of the oldest slot earlier than now; INT_MAX for an empty ring
 * (then no date named explicitly is exported). */
static int earliest_date(const hval_export_kind *k, hmpdata *c, time_t now)
{
    uint32_t oldest = UINT32_MAX;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        int words = 0;
        uint32_t *base = hvx_ring_base(c, k->ring, &words);
        for (int i = 0; base && i < k->samples; i++) {
            uint32_t t = std::atomic_ref<uint32_t>(base[(size_t)i * words]).load(std::memory_order_relaxed);
            if (t >= 1 && (time_t)t < now && t < oldest)
                oldest = t;
        }
    }
    return oldest == UINT32_MAX ? INT_MAX : hvx_ymd((time_t)oldest);
}

/* ---- The request ---- */

static const char *request(const hval_export_kind *k, hval_export_state *s, hmpdata *c, const char *query,
                           bool compact, bool records, size_t *outlen)
{
    std::lock_guard<std::mutex> hold(s->lock);
    *outlen = 0;
    if (!s->buf || !s->days || !c)
        return answer(OOM, outlen);
    if (!query)
        query = "";
    s->used = 0;
    s->count = 0;
    const time_t now = vx_clock_time();
    const int today = hvx_ymd(now);

    size_t len;
    const char *v = argument(query, "date=", &len);
    if (!v || (len >= 3 && strncmp(v, "all", 3) == 0)) {
        s->days[0] = 1;
        s->count = 1;
    } else if (parse_dates(k, s, v, len, now, today, earliest_date(k, c, now)) != 0) {
        return answer(ILLEGAL, outlen);
    }
    long long res;
    if (parse_res(k, query, &res) != 0)
        return answer(ILLEGAL, outlen);
    if (s->count == 0)
        return "";

    hvx_day day = {k, s, c, (int)res, compact, now, true, nullptr, records};
    hval_export_quote_name(c->cfg.name, s->quoted);
    day.name = s->quoted;
    if (s->count == 1 && s->days[0] == 1) {
        /* The day of the moment NDAYS days ago through today, by calendar day
         * (stepping by 86400 s would skip or repeat a day near midnight
         * around a daylight-saving change). */
        struct tm tm;
        vx_clock_local(now - (time_t)k->ndays * 86400, &tm);
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        tm.tm_isdst = -1;
        for (time_t t = mktime(&tm); t > 0 && hvx_ymd(t) <= today;) {
            if (hvx_day_rows(&day, t) != 0)
                return answer(OOM, outlen);
            tm.tm_mday++;
            tm.tm_hour = 12; /* noon of the next day: never lands on a missing hour */
            tm.tm_isdst = -1;
            t = hvx_midnight(mktime(&tm));
            vx_clock_local(t, &tm);
        }
    } else {
        for (int i = 0; i < s->count; i++)
            if (s->days[i] > 0 && hvx_day_rows(&day, s->days[i]) != 0)
                return answer(OOM, outlen);
    }
    *outlen = s->used;
    /* The next request of this export writes over the buffer. */
    return vx_page_own(s->buf, s->used);
}

const char *hval_export_request(const hval_export_kind *k, hval_export_state *s, hmpdata *c, const char *query,
                                bool compact, size_t *outlen)
{
    return request(k, s, c, query, compact, false, outlen);
}

const char *hval_export_records(const hval_export_kind *k, hval_export_state *s, hmpdata *c, const char *query,
                                size_t *outlen)
{
    return request(k, s, c, query, true, true, outlen);
}

/* ---- The counter name ---- */

/* Length of name cut to HVX_NAME_MAX bytes, backed off to a UTF-8 boundary. */
static size_t cut_name(const char *name)
{
    size_t n = strnlen(name, HVX_NAME_MAX);
    if (name[n] != 0)
        while (n > 0 && ((unsigned char)name[n] & 0xC0) == 0x80)
            n--;
    return n;
}

const char *hval_export_quote_name(const char *name, char *out)
{
    if (!name)
        name = "";
    size_t n = cut_name(name);
    /* A cell beginning with "=", "+", "-" or "@" is a formula to a
     * spreadsheet: it is quoted and led by "'" so that it stays text. */
    bool formula = n > 0 && strchr("=+-@", name[0]) != nullptr;
    bool quote = n > 0 && (formula || name[0] == ' ' || name[0] == '\t' || name[n - 1] == ' ' || name[n - 1] == '\t');
    for (size_t i = 0; i < n && !quote; i++)
        quote = name[i] == ',' || name[i] == '"' || name[i] == '\n' || name[i] == '\r';
    if (!quote) {
        memcpy(out, name, n);
        out[n] = 0;
        return out;
    }
    size_t j = 0;
    out[j++] = '"';
    if (formula)
        out[j++] = '\'';
    for (size_t i = 0; i < n; i++) {
        size_t need = name[i] == '"' ? 2 : 1;
        if (j - 1 + need > HVX_QUOTE_MAX)
            break;
        if (name[i] == '"')
            out[j++] = '"';
        out[j++] = name[i];
    }
    out[j++] = '"';
    out[j] = 0;
    return out;
}

const char *hval_export_json_name(const char *name, char *out)
{
    if (!name)
        name = "";
    size_t n = cut_name(name), j = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = (unsigned char)name[i];
        if (ch == '"' || ch == '\\') {
            out[j++] = '\\';
            out[j++] = (char)ch;
        } else if (ch < 0x20) {
            j += (size_t)snprintf(out + j, 7, "\\u%.4x", ch);
        } else {
            out[j++] = (char)ch;
        }
    }
    out[j] = 0;
    return out;
}

/* Region name r decoded into out (HVX_REGION_LEN bytes); -1 when it is not
 * Base64. */
static int hvx_region_name(hmpdata *c, int r, char *out)
{
    const char *in = c->rois[r].name;
    size_t got = 0;
    if (vx_base64_decode(in, strnlen(in, sizeof c->rois[r].name), (unsigned char *)out, HVX_REGION_LEN - 1, &got) !=
        VX_OK)
        return -1;
    out[got] = 0;
    return 0;
}

/* Appends formatted text at the write position; -1 when it does not fit. */
__attribute__((format(printf, 2, 3))) static int hvx_write(hvx_day *d, const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= sizeof line || (size_t)n > d->k->ebufmax - d->s->used)
        return -1;
    memcpy(d->s->buf + d->s->used, line, (size_t)n);
    d->s->used += (size_t)n;
    return 0;
}

/* ---- The rows of one day ---- */

/* Adds the values of the slot holding time t to sums (nothing for an empty
 * or stale slot). */
static void add_slot(hvx_day *d, time_t t, uint32_t *sums)
{
    const time_t slot = t / d->k->samptime * d->k->samptime;
    uint32_t v[HMPDATA_MIN_K];
    if (slot <= 0 || slot > (time_t)UINT32_MAX || hmpdata_ring_get(d->c, d->k->ring, (uint32_t)slot, v) != 0)
        return;
    for (int i = 0; i < d->k->nvalues; i++)
        sums[i] += d->records ? 1 : v[i];
}

static int write_time(hvx_day *d, const char *lead, time_t t)
{
    struct tm tm;
    vx_clock_local(t, &tm);
    return hvx_write(d, "%s%d-%.2d-%.2d %.2d:%.2d:%.2d", lead, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

static int write_header(hvx_day *d)
{
    if (hvx_write(d, "%s", d->compact ? "Interval start" : d->k->full_header) != 0)
        return -1;
    for (int r = 0; r < ROI_COUNT; r++) {
        char name[HVX_REGION_LEN];
        if (hvx_region_name(d->c, r, name) != 0) {
            HVX_LOG(d->k, "base64 decode went bad\n");
            return -1;
        }
        for (int j = 0; j < 3 && d->k->columns[j]; j++) {
            /* A region name is the user's text: quoted like the counter name. */
            char cell[HVX_REGION_LEN + 32], quoted[HVX_QUOTE_LEN];
            snprintf(cell, sizeof cell, d->k->columns[j], name);
            if (hvx_write(d, ",") != 0 || hvx_write(d, "%s", hval_export_quote_name(cell, quoted)) != 0)
                return -1;
        }
    }
    d->header = false;
    return hvx_write(d, "\n");
}

/* What a row's sums are divided by. */
static uint32_t divisor(const hvx_day *d, int r, int wday)
{
    switch (d->k->value) {
    case HVX_MEAN:
        return (uint32_t)(r / d->k->samptime);
    case HVX_OPEN_MEAN: {
        /* Mean over the opening hours: closed minutes hold no people. */
        int m = d->s->open_seconds[wday] < r ? d->s->open_seconds[wday] : r;
        if (m < 60)
            m = r;
        return (uint32_t)(m / 60);
    }
    default:
        return 1;
    }
}

static int write_row(hvx_day *d, time_t start, time_t stop, const uint32_t *sums, int r, int wday)
{
    if (write_time(d, "", start) != 0)
        return -1;
    if (!d->compact && (write_time(d, ",", stop) != 0 || hvx_write(d, ",%s,%s", d->s->serial, d->name) != 0))
        return -1;
    uint32_t div = d->records ? 1 : divisor(d, r, wday);
    for (int i = 0; i < d->k->nvalues; i++)
        if (hvx_write(d, ",%d", (int)(sums[i] / div)) != 0)
            return -1;
    return hvx_write(d, "\n");
}

static bool same_date(const struct tm *a, const struct tm *b)
{
    return a->tm_year == b->tm_year && a->tm_mon == b->tm_mon && a->tm_mday == b->tm_mday;
}

/* Rows of the local day of `day`: from its midnight up to the interval that
 * ends at the next midnight, or for today up to the interval that ends at
 * L, the first multiple of the resolution after now. 0, or -1 when the
 * buffer is full or a region name is not Base64. */
static int hvx_day_rows(hvx_day *d, time_t day)
{
    const hval_export_kind *k = d->k;
    const time_t start = hvx_midnight(day);
    if (start <= 0)
        return 0;
    struct tm tm0;
    vx_clock_local(start, &tm0);
    int r = d->res;
    if (r < k->samptime || r % k->samptime != 0)
        r = k->samptime;
    if (d->header && write_header(d) != 0)
        return -1;

    time_t limit = d->now + r - d->now % r;
    if (k->midnight_end && r == 86400) {
        struct tm next = tm0;
        next.tm_mday++;
        next.tm_isdst = -1;
        limit = mktime(&next);
    }
    time_t end = start + r;
    if (r == 86400) { /* a day of 23 or 25 hours */
        struct tm e;
        vx_clock_local(end, &e);
        if (e.tm_hour == 23)
            end += 3600;
        else if (e.tm_hour == 1)
            end -= 3600;
    }
    if (start >= limit)
        return 0;

    uint32_t sums[HMPDATA_MIN_K] = {};
    for (time_t t = start;;) {
        t += k->samptime;
        add_slot(d, t, sums); /* a record stamps the end of its period */
        const bool row = t == end;
        if (row) {
            if (write_row(d, r == 86400 ? start : t - r, t, sums, r, tm0.tm_wday) != 0)
                return -1;
            memset(sums, 0, sizeof sums);
            end = t + r;
        }
        if (t >= limit)
            break;
        if (row || k->day_stop_always) {
            struct tm now_tm;
            vx_clock_local(t, &now_tm);
            if (!same_date(&now_tm, &tm0))
                break;
        }
    }
    return 0;
}
