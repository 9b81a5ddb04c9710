/* sv_read: the read side, behind the folder's login. A folder's cameras with
 * the time up to which each is held, and per camera and area the minute rows
 * or the daily totals of a time range, as JSON or CSV. */
#include "statsvault/sv_api_internal.h"
#include "statsvault/sv_text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

namespace
{

const int64_t k_day = 86400;
const int64_t k_max_minutes_range = 31 * k_day;
const int64_t k_max_daily_range = 400 * k_day;
/* Rows read from the database for one page, at most: a month of minutes of
 * 4 areas fits in one. */
const size_t k_page_rows = 200000;

// An absent argument and an empty one both come back as "".
std::string arg(const sv_request &req, const char *name)
{
    auto it = req.args.find(name);
    return it == req.args.end() ? std::string() : it->second;
}

/* Days since 1970-01-01 of a civil date (proleptic Gregorian). */
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    // Counts from March, so the leap day ends the year. Example 1970-01-01: y=1969, era=4,
    // yoe=369, doy=306, doe=135080. Then 4*146097+135080-719468 = 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400, yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1, doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

/* Digits at text[at..at+n) as a number; -1 when they are not all digits. */
int64_t digits(const std::string &text, size_t at, size_t n)
{
    // Text too short for n digits gives -1, like a non-digit.
    if (at + n > text.size())
        return -1;
    int64_t v = 0;
    for (size_t k = at; k < at + n; k++) {
        if (text[k] < '0' || text[k] > '9')
            return -1;
        v = v * 10 + (text[k] - '0');
    }
    return v;
}

/* An ISO 8601 date or time: YYYY-MM-DD, optionally followed by THH:MM or
 * THH:MM:SS, optionally followed by Z or +HH:MM / -HH:MM. Without a zone it
 * is the camera's standard time (utc_offset seconds east of UTC). */
bool iso_time(const std::string &v, int64_t utc_offset, int64_t *out)
{
    // If d parses, the text is at least 10 bytes long, and d<1 is tested first. v[4] and v[7] are
    // therefore read only when they exist.
    int64_t y = digits(v, 0, 4), mo = digits(v, 5, 2), d = digits(v, 8, 2), h = 0, mi = 0, s = 0;
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || v[4] != '-' || v[7] != '-')
        return false;
    size_t at = 10;
    if (at < v.size() && (v[at] == 'T' || v[at] == ' ')) {
        h = digits(v, at + 1, 2);
        mi = digits(v, at + 4, 2);
        // digits(v, at+4, 2) succeeding guarantees that v[at+3] exists when it is read.
        if (h < 0 || h > 23 || mi < 0 || mi > 59 || v[at + 3] != ':')
            return false;
        at += 6;
        if (at < v.size() && v[at] == ':') {
            s = digits(v, at + 1, 2);
            if (s < 0 || s > 59)
                return false;
            at += 3;
        }
    }
    int64_t zone = utc_offset;
    if (at < v.size() && v[at] == 'Z') {
        zone = 0;
        at++;
    } else if (at < v.size() && (v[at] == '+' || v[at] == '-')) {
        int64_t zh = digits(v, at + 1, 2), zm = digits(v, at + 4, 2);
        if (zh < 0 || zh > 14 || zm < 0 || zm > 59 || v[at + 3] != ':')
            return false;
        // Example: "+01:00" gives 3600, so 09:30 in that zone is 08:30 UTC.
        zone = (v[at] == '+' ? 1 : -1) * (zh * 3600 + zm * 60);
        at += 6;
    }
    if (at != v.size())
        return false;
    *out = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - zone;
    // Refused outside the range of the uint32 sample times.
    return *out >= 0 && *out <= UINT32_MAX;
}

/* A time argument: seconds since the epoch (at most 10 digits) or an ISO
 * 8601 date or time; fallback when absent. */
bool time_arg(const sv_request &req, const char *name, int64_t utc_offset, int64_t fallback, int64_t *out)
{
    std::string v = arg(req, name);
    if (v.empty()) {
        *out = fallback;
        return true;
    }
    // Up to 10 digits, all digits, count as epoch seconds. So "2024" is second 2024, not a year.
    // stoll cannot overflow on 10 digits.
    if (v.size() <= 10 && v.find_first_not_of("0123456789") == std::string::npos) {
        *out = std::stoll(v);
        return true;
    }
    // 25 bytes is the longest accepted form, "YYYY-MM-DDTHH:MM:SS+HH:MM".
    return v.size() <= 25 && iso_time(v, utc_offset, out);
}

// Returns "" when the time cannot be converted or formatted.
std::string utc_text(int64_t t, const char *format)
{
    time_t tt = (time_t)t;
    struct tm tm;
    char buf[32];
    if (!gmtime_r(&tt, &tm) || !strftime(buf, sizeof buf, format, &tm))
        return "";
    return buf;
}

void as_csv(sv_response *resp, const char *file)
{
    resp->type = "text/csv; charset=utf-8";
    resp->headers.push_back({"Content-Disposition", std::string("attachment; filename=\"") + file + "\""});
}

// In CSV, areas are joined with '|', and last_saved 0 leaves last_saved_utc empty.
void cameras(const sv_api *api, const sv_request &req, sv_response *resp, const sv_folder &folder, bool csv)
{
    std::vector<sv_camera> list;
    std::string why;
    if (sv_store_cameras(api->store, folder.id, &list, &why) != SV_OK) {
        sv_api_fail(api, req, resp, 500, "storage failed");
        return;
    }
    std::string &out = resp->body;
    if (csv) {
        as_csv(resp, "cameras.csv");
        out = "camera,name,timezone,utc_offset,last_saved,last_saved_utc,state,areas\r\n";
        for (const sv_camera &c : list) {
            int64_t saved = sv_api_held_until(api, c);
            std::string areas;
            for (const sv_area_info &a : c.areas)
                areas.append(areas.empty() ? "" : "|").append(a.name);
            sv_csv_field(&out, c.mac);
            out += ',';
            sv_csv_field(&out, c.name);
            out += ',';
            sv_csv_field(&out, c.timezone);
            out += ',' + std::to_string(c.utc_offset) + ',' + std::to_string(saved) + ',' +
                   (saved ? utc_text(saved, "%Y-%m-%dT%H:%M:%SZ") : "") + ',' + sv_api_camera_state(api, c) + ',';
            sv_csv_field(&out, areas);
            out += "\r\n";
        }
        return;
    }
    resp->type = "application/json; charset=utf-8";
    out = "{\"folder\":";
    sv_json_string(&out, folder.name);
    out += ",\"cameras\":[";
    for (size_t k = 0; k < list.size(); k++) {
        const sv_camera &c = list[k];
        out += k ? ",{\"camera\":" : "{\"camera\":";
        sv_json_string(&out, c.mac);
        out += ",\"name\":";
        sv_json_string(&out, c.name);
        out += ",\"timezone\":";
        sv_json_string(&out, c.timezone);
        out += ",\"utc_offset\":" + std::to_string(c.utc_offset) + ",\"product\":";
        sv_json_string(&out, c.product);
        out += ",\"last_saved\":" + std::to_string(sv_api_held_until(api, c)) +
               ",\"updated\":" + std::to_string(c.updated) + ",\"interval\":" + std::to_string(c.interval) +
               ",\"state\":\"" + sv_api_camera_state(api, c) + "\",\"areas\":[";
        for (size_t a = 0; a < c.areas.size(); a++) {
            out += a ? ",{\"name\":" : "{\"name\":";
            sv_json_string(&out, c.areas[a].name);
            out += ",\"upper_limit\":" + std::to_string(c.areas[a].upper) +
                   ",\"lower_limit\":" + std::to_string(c.areas[a].lower) + ",\"former_names\":[";
            for (size_t n = 0; n < c.areas[a].former_names.size(); n++) {
                out += n ? "," : "";
                sv_json_string(&out, c.areas[a].former_names[n]);
            }
            out += "]}";
        }
        /* The schedule is JSON the server wrote itself from checked values. */
        out += "],\"schedule\":" + (c.schedule.empty() ? std::string("null") : c.schedule) + "}";
    }
    out += "]}\n";
}

/* Where a page of minute rows (in time order) must end so that its reply
 * stays within cap bytes: at a minute boundary, so the next page starts at
 * that minute. Returns the number of rows to keep; *more when rows remain. */
size_t page_end(const std::vector<sv_minute_row> &rows, const std::string &mac, bool csv, size_t cap, bool *more)
{
    std::map<std::string, size_t> area_bytes;
    std::string scratch;
    sv_csv_field(&scratch, mac);
    size_t used = 200 + scratch.size(), fixed = csv ? scratch.size() + 48 : 24, cut = rows.size();
    *more = rows.size() > k_page_rows;
    if (*more)
        cut = k_page_rows;
    for (size_t k = 0; k < cut; k++) {
        auto it = area_bytes.find(rows[k].area);
        size_t extra = 0;
        if (it == area_bytes.end()) {
            scratch.clear();
            csv ? sv_csv_field(&scratch, rows[k].area) : sv_json_string(&scratch, rows[k].area);
            it = area_bytes.emplace(rows[k].area, scratch.size()).first;
            extra = csv ? 0 : scratch.size() + 24; /* the area's heading in JSON */
        }
        used += fixed + extra + (csv ? it->second : 0);
        if (used > cap) {
            cut = k;
            *more = true;
            break;
        }
    }
    if (*more && cut < rows.size()) {
        size_t first = cut;
        // Backs up to the start of the minute at the cut. Example: minutes 60,60,120,120,120 with
        // cut 3 keeps 2 rows, and the next page starts at 120.
        while (first > 0 && rows[first - 1].minute == rows[cut].minute)
            first--;
        /* A single minute over the cap (it cannot be, with at most 16
         * areas) is sent whole rather than never. */
        if (first == 0)
            while (first < rows.size() && rows[first].minute == rows[0].minute)
                first++;
        // When every kept row shares the first minute, the cut moves forward to the end of that
        // minute instead.
        cut = first;
    }
    return cut;
}

/* Minute rows of [from, to), a page at a time: the reply stops near the
 * read cap at a minute boundary and names the minute the next page starts
 * with ("next_from" in JSON, the X-Next-From header in CSV). */
void minutes(const sv_api *api, const sv_request &req, sv_response *resp, const sv_camera &cam, int64_t from,
             int64_t to, bool csv)
{
    std::vector<sv_minute_row> rows;
    std::string why, area = arg(req, "area");
    // Asks for one row more than a page, so page_end learns whether more rows exist.
    if (sv_store_minute_page(api->store, cam.id, area, from, to, k_page_rows + 1, &rows, &why) != SV_OK) {
        sv_api_fail(api, req, resp, 500, "storage failed");
        return;
    }
    bool more = false;
    // read_cap 0 means the default SV_READ_CAP.
    rows.resize(page_end(rows, cam.mac, csv, api->read_cap ? api->read_cap : SV_READ_CAP, &more));
    // The minute after the last one kept. All dropped rows lie at or after it, so the next page
    // loses none.
    int64_t next = more && !rows.empty() ? rows.back().minute + 60 : to;
    // Regroups the cut rows by position and then area, so each area's rows are consecutive for the
    // JSON grouping below. Being stable, it keeps time order within an area.
    std::stable_sort(rows.begin(), rows.end(), [](const sv_minute_row &a, const sv_minute_row &b) {
        return a.position != b.position ? a.position < b.position : a.area < b.area;
    });
    std::string &out = resp->body;
    if (csv) {
        as_csv(resp, "minutes.csv");
        if (more)
            resp->headers.push_back({"X-Next-From", std::to_string(next)});
        out = "camera,area,time,time_utc,people\r\n";
        for (const sv_minute_row &r : rows) {
            sv_csv_field(&out, cam.mac);
            out += ',';
            sv_csv_field(&out, r.area);
            out += ',' + std::to_string(r.minute) + ',' + utc_text(r.minute, "%Y-%m-%dT%H:%M:%SZ") + ',' +
                   std::to_string(r.people) + "\r\n";
        }
        return;
    }
    resp->type = "application/json; charset=utf-8";
    out = "{\"camera\":";
    sv_json_string(&out, cam.mac);
    out += ",\"from\":" + std::to_string(from) + ",\"to\":" + std::to_string(to) + ",\"areas\":[";
    for (size_t k = 0; k < rows.size(); k++) {
        bool first = k == 0 || rows[k].area != rows[k - 1].area;
        if (first) {
            out += k ? "]},{\"name\":" : "{\"name\":";
            sv_json_string(&out, rows[k].area);
            out += ",\"rows\":[";
        } else {
            out += ',';
        }
        out += '[' + std::to_string(rows[k].minute) + ',' + std::to_string(rows[k].people) + ']';
    }
    // With no rows, only the areas array is open. Otherwise this also closes the last area's rows
    // and object.
    out += rows.empty() ? "]" : "]}]";
    out += std::string(",\"truncated\":") + (more ? "true" : "false") +
           ",\"next_from\":" + (more ? std::to_string(next) : std::string("null")) + "}\n";
}

void daily(const sv_api *api, const sv_request &req, sv_response *resp, const sv_camera &cam, int64_t from,
           int64_t to, bool csv)
{
    std::vector<sv_day_row> rows;
    std::string why;
    if (sv_store_daily(api->store, cam.id, cam.utc_offset, arg(req, "area"), from, to, &rows, &why) != SV_OK) {
        sv_api_fail(api, req, resp, 500, "storage failed");
        return;
    }
    std::string &out = resp->body;
    if (csv) {
        as_csv(resp, "daily.csv");
        out = "camera,area,day,day_start,minutes,people_minutes,max_people,mean_people\r\n";
    } else {
        resp->type = "application/json; charset=utf-8";
        out = "{\"camera\":";
        sv_json_string(&out, cam.mac);
        out += ",\"utc_offset\":" + std::to_string(cam.utc_offset) + ",\"days\":[";
    }
    for (size_t k = 0; k < rows.size(); k++) {
        const sv_day_row &r = rows[k];
        char mean[32];
        // Two decimals; a day with no minutes shows 0.00. Example: sum 300 over 120 minutes gives
        // 2.50.
        snprintf(mean, sizeof mean, "%.2f", r.minutes ? (double)r.sum / (double)r.minutes : 0.0);
        // Shifting the day start by the camera's offset and formatting it as UTC prints the
        // camera's local date. Example: offset 3600 and a start at 23:00 UTC print the next date.
        std::string day = utc_text(r.day + cam.utc_offset, "%Y-%m-%d");
        if (csv) {
            sv_csv_field(&out, cam.mac);
            out += ',';
            sv_csv_field(&out, r.area);
            out += ',' + day + ',' + std::to_string(r.day) + ',' + std::to_string(r.minutes) + ',' +
                   std::to_string(r.sum) + ',' + std::to_string(r.max) + ',' + mean + "\r\n";
        } else {
            out += k ? ",{\"area\":" : "{\"area\":";
            sv_json_string(&out, r.area);
            out += ",\"day\":\"" + day + "\",\"day_start\":" + std::to_string(r.day) +
                   ",\"minutes\":" + std::to_string(r.minutes) + ",\"people_minutes\":" + std::to_string(r.sum) +
                   ",\"max_people\":" + std::to_string(r.max) + ",\"mean_people\":" + mean + "}";
        }
    }
    if (!csv)
        out += "]}\n";
}

} // namespace

// Logs in, checks format, then picks the page from the path after its first 6 characters: cameras,
// me, minutes or daily.
void sv_read_handle(const sv_api *api, const sv_request &req, sv_response *resp)
{
    sv_login who;
    if (sv_api_basic_login(api, req, resp, &who) != 0)
        return;
    const sv_folder &folder = who.folder;
    resp->headers.push_back({"Cache-Control", "no-store"});
    std::string format = arg(req, "format");
    if (!format.empty() && format != "json" && format != "csv") {
        sv_api_fail(api, req, resp, 400, "format must be json or csv");
        return;
    }
    bool csv = format == "csv";
    std::string page = req.path.substr(6);
    if (page == "cameras") {
        cameras(api, req, resp, folder, csv);
        return;
    }
    if (page == "me") {
        resp->type = "application/json; charset=utf-8";
        resp->body = "{\"folder\":";
        sv_json_string(&resp->body, folder.name);
        resp->body += ",\"account\":";
        sv_json_string(&resp->body, who.account);
        resp->body += ",\"role\":\"" + who.role + "\",\"now\":" + std::to_string(sv_api_now(api)) + "}\n";
        return;
    }
    if (page != "minutes" && page != "daily") {
        sv_api_fail(api, req, resp, 404, "no such page");
        return;
    }
    bool is_daily = page == "daily";
    sv_camera cam;
    std::string why;
    // A storage failure gives 500. Any other non-OK result means the folder has no such camera,
    // which gives 404.
    int rc = sv_store_camera_get(api->store, folder.id, arg(req, "camera"), &cam, &why);
    if (rc == SV_FAIL) {
        sv_api_fail(api, req, resp, 500, "storage failed");
        return;
    }
    if (rc != SV_OK) {
        // The requested name passes through sv_log_text before it is echoed back.
        sv_api_fail(api, req, resp, 404, "the folder has no camera '" + sv_log_text(arg(req, "camera")) + "'");
        return;
    }
    int64_t now = sv_api_now(api), from, to;
    // to defaults to now and is parsed first, because from's default, to minus 1 day (minutes) or
    // 31 days (daily), depends on it.
    if (!time_arg(req, "to", cam.utc_offset, now, &to) ||
        !time_arg(req, "from", cam.utc_offset, to - (is_daily ? 31 : 1) * k_day, &from)) {
        sv_api_fail(api, req, resp, 400,
                    "from and to must be seconds since the epoch or ISO 8601 dates or times (2024-03-05,"
                    " 2024-03-05T09:30, 2024-03-05T09:30:00Z, 2024-03-05T09:30+01:00)");
        return;
    }
    // Example: a daily range of exactly 400 days passes, one of 400 days plus a second is refused.
    if (from > to || to - from > (is_daily ? k_max_daily_range : k_max_minutes_range)) {
        sv_api_fail(api, req, resp, 400,
                    is_daily ? "from must not be after to, at most 400 days apart"
                             : "from must not be after to, at most 31 days apart");
        return;
    }
    if (is_daily)
        daily(api, req, resp, cam, from, to, csv);
    else
        minutes(api, req, resp, cam, from, to, csv);
}
