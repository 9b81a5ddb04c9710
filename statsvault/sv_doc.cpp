/* sv_doc: strict reading of report documents and web report records. */
#include "statsvault/sv_doc.h"

#include "statsvault/sv_text.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace
{

// Lets unique_ptr free the whole cJSON tree on every return path of sv_doc_parse.
struct json_deleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};

/* Reading context: the error text is set once, by the first failure. */
struct reader {
    const cJSON *root;
    std::string *why;
    // Returns false so callers can write "return r.fail(...)"; only the first error text is kept,
    // since later failures find why already set.
    bool fail(const std::string &text)
    {
        if (why->empty())
            *why = text;
        return false;
    }
};

// Accepts only finite JSON numbers with no fraction inside [lo, hi]: 3.0 gives 3, while 3.5 or the
// string "3" are refused. The range check comes before the cast, so the cast is always in range.
bool whole_number(const cJSON *item, double lo, double hi, int64_t *out)
{
    if (!cJSON_IsNumber(item))
        return false;
    double v = item->valuedouble;
    if (!std::isfinite(v) || v != std::floor(v) || v < lo || v > hi)
        return false;
    *out = (int64_t)v;
    return true;
}

/* A text member: absent is fine unless required; present must be a string
 * of at most SV_DOC_MAX_TEXT bytes. */
bool read_text(reader &r, const char *key, bool required, std::string *out)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(r.root, key);
    if (!item)
        return required ? r.fail(std::string("missing \"") + key + "\"") : true;
    if (!cJSON_IsString(item) || !item->valuestring)
        return r.fail(std::string("\"") + key + "\" is not a string");
    // The length limit is checked in bytes on the raw text, before sv_utf8_clean.
    std::string_view text(item->valuestring);
    if (text.size() > SV_DOC_MAX_TEXT)
        return r.fail(std::string("\"") + key + "\" is too long");
    *out = sv_utf8_clean(text);
    return true;
}

bool read_number(reader &r, const char *key, bool required, double lo, double hi, int64_t *out)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(r.root, key);
    if (!item)
        return required ? r.fail(std::string("missing \"") + key + "\"") : true;
    if (!whole_number(item, lo, hi, out))
        return r.fail(std::string("\"") + key + "\" is not a whole number in range");
    return true;
}

/* An optional array member; *out stays null when absent. */
bool get_array(reader &r, const char *key, size_t max, const cJSON **out)
{
    // Cleared first, so the caller sees null both for an absent member and after a failed check.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(r.root, key);
    *out = nullptr;
    if (!item)
        return true;
    if (!cJSON_IsArray(item))
        return r.fail(std::string("\"") + key + "\" is not an array");
    // The entry count is bounded here, before any caller walks the array.
    if ((size_t)cJSON_GetArraySize(item) > max)
        return r.fail(std::string("\"") + key + "\" has too many entries");
    *out = item;
    return true;
}

bool read_header(reader &r, sv_doc *doc)
{
    int64_t protocol = 0;
    // Read over a wide range so that any whole number is accepted as a number and then refused as
    // an unknown protocol, unless it is 1.
    if (!read_number(r, "protocol", true, 0, 1e9, &protocol))
        return false;
    if (protocol != 1)
        return r.fail("unknown \"protocol\"");
    // The || chain stops at the first bad member; of these, only device_mac is required, and it
    // must also be non-empty.
    if (!read_text(r, "folder_identifier", false, &doc->folder) ||
        !read_text(r, "folder_password", false, &doc->password) ||
        !read_text(r, "reporter_name", false, &doc->name) || !read_text(r, "device_mac", true, &doc->mac) ||
        !read_text(r, "timezone", false, &doc->timezone) || !read_text(r, "product", false, &doc->product) ||
        !read_number(r, "utc_offset", false, -86400, 86400, &doc->utc_offset))
        return false;
    if (doc->mac.empty())
        return r.fail("empty \"device_mac\"");

    const cJSON *names;
    if (!get_array(r, "queue_areas", SV_DOC_MAX_AREAS, &names))
        return false;
    const cJSON *item;
    // When queue_areas is absent, names is null and cJSON_ArrayForEach walks nothing, so the
    // document has no areas.
    cJSON_ArrayForEach(item, names)
    {
        if (!cJSON_IsString(item) || !item->valuestring)
            return r.fail("\"queue_areas\" holds a value that is not a string");
        std::string_view name(item->valuestring);
        if (name.size() > SV_DOC_MAX_TEXT)
            return r.fail("an area name is too long");
        sv_area area;
        area.name = sv_utf8_clean(name);
        // Duplicates are compared after cleaning, so two names that clean to the same text also
        // count as one area named twice.
        for (const sv_area &other : doc->areas)
            if (other.name == area.name)
                return r.fail("\"queue_areas\" names one area twice");
        doc->areas.push_back(std::move(area));
    }
    return true;
}

// An absent limits array leaves the areas' limits as they are; a present one needs exactly one
// entry per area, in queue_areas order.
bool read_limits(reader &r, const char *key, sv_doc *doc, bool upper)
{
    const cJSON *limits;
    if (!get_array(r, key, SV_DOC_MAX_AREAS, &limits))
        return false;
    if (!limits)
        return true;
    if ((size_t)cJSON_GetArraySize(limits) != doc->areas.size())
        return r.fail(std::string("\"") + key + "\" does not match \"queue_areas\"");
    size_t k = 0;
    const cJSON *item;
    cJSON_ArrayForEach(item, limits)
    {
        int64_t v;
        if (!whole_number(item, -1e9, 1e9, &v))
            return r.fail(std::string("\"") + key + "\" holds a value that is not a whole number in range");
        (upper ? doc->areas[k].upper : doc->areas[k].lower) = v;
        k++;
    }
    return true;
}

bool read_schedule(reader &r, sv_doc *doc)
{
    const cJSON *enabled, *open, *close;
    if (!get_array(r, "day_enabled", SV_DOC_DAYS, &enabled) || !get_array(r, "day_open", SV_DOC_DAYS, &open) ||
        !get_array(r, "day_close", SV_DOC_DAYS, &close))
        return false;
    // The schedule is all or nothing: none of the three arrays present is fine, but one or two
    // alone fails.
    if (!enabled && !open && !close)
        return true;
    if (!enabled || !open || !close || cJSON_GetArraySize(enabled) != SV_DOC_DAYS ||
        cJSON_GetArraySize(open) != SV_DOC_DAYS || cJSON_GetArraySize(close) != SV_DOC_DAYS)
        return r.fail("the schedule needs 7 days in \"day_enabled\", \"day_open\" and \"day_close\"");
    for (int d = 0; d < SV_DOC_DAYS; d++) {
        int64_t v;
        if (!whole_number(cJSON_GetArrayItem(enabled, d), -1e9, 1e9, &v))
            return r.fail("\"day_enabled\" holds a value that is not a whole number in range");
        doc->day_enabled[d] = (int)v;
        const cJSON *o = cJSON_GetArrayItem(open, d), *c = cJSON_GetArrayItem(close, d);
        // cJSON_IsString is checked before strlen reads valuestring.
        if (!cJSON_IsString(o) || !cJSON_IsString(c) || strlen(o->valuestring) > SV_DOC_MAX_TEXT ||
            strlen(c->valuestring) > SV_DOC_MAX_TEXT)
            return r.fail("\"day_open\" and \"day_close\" must hold short strings");
        doc->day_open[d] = sv_utf8_clean(o->valuestring);
        doc->day_close[d] = sv_utf8_clean(c->valuestring);
    }
    doc->has_schedule = true;
    return true;
}

bool read_samples(reader &r, int64_t now, sv_doc *doc)
{
    const cJSON *structure;
    // When present, data_struct must hold exactly these two names in this order; a shorter array
    // yields a null item and fails the string check.
    if (!get_array(r, "data_struct", 2, &structure))
        return false;
    if (structure) {
        const cJSON *a = cJSON_GetArrayItem(structure, 0), *b = cJSON_GetArrayItem(structure, 1);
        if (!cJSON_IsString(a) || !cJSON_IsString(b) || strcmp(a->valuestring, "cnttime") != 0 ||
            strcmp(b->valuestring, "people_in_queue") != 0)
            return r.fail("unknown \"data_struct\"");
    }
    const cJSON *data;
    if (!get_array(r, "data", SV_DOC_MAX_AREAS, &data))
        return false;
    if (!data)
        return r.fail("missing \"data\"");
    if ((size_t)cJSON_GetArraySize(data) != doc->areas.size())
        return r.fail("\"data\" does not hold one array per area of \"queue_areas\"");
    int64_t start = 0, end = 0;
    // If either bound is present, both are required.
    bool has_range = cJSON_GetObjectItemCaseSensitive(r.root, "utc_time_start") ||
                     cJSON_GetObjectItemCaseSensitive(r.root, "utc_time_end");
    if (has_range && (!read_number(r, "utc_time_start", true, 0, UINT32_MAX, &start) ||
                      !read_number(r, "utc_time_end", true, 0, UINT32_MAX, &end)))
        return false;
    if (start > end)
        return r.fail("\"utc_time_start\" is after \"utc_time_end\"");

    size_t k = 0;
    const cJSON *series;
    cJSON_ArrayForEach(series, data)
    {
        if (!cJSON_IsArray(series))
            return r.fail("\"data\" holds a value that is not an array");
        if (cJSON_GetArraySize(series) > SV_DOC_MAX_SAMPLES)
            return r.fail("too many samples for one area");
        sv_area &area = doc->areas[k++];
        const cJSON *pair;
        cJSON_ArrayForEach(pair, series)
        {
            int64_t t, people;
            if (!cJSON_IsArray(pair) || cJSON_GetArraySize(pair) != 2 ||
                !whole_number(cJSON_GetArrayItem(pair, 0), 0, UINT32_MAX, &t) ||
                !whole_number(cJSON_GetArrayItem(pair, 1), 0, 65535, &people))
                return r.fail("a sample is not [time stamp, people count 0..65535]");
            // Checked per sample, so a document whose series are all empty may leave out the time
            // range.
            if (!has_range)
                return r.fail("missing \"utc_time_start\"");
            if (t < start || t > end)
                return r.fail("a sample lies outside \"utc_time_start\"..\"utc_time_end\"");
            // Bounded by the server's now, not only by the document's own range, so a document
            // cannot claim a far-future end.
            if (t > now + SV_DOC_MAX_AHEAD)
                return r.fail("a sample lies more than a day in the future");
            area.samples.push_back({(uint32_t)t, (uint32_t)people});
        }
        // Sorting first lets the minute check compare neighbours only: times 120 and 179 share
        // minute 2 and fail, while 179 and 180 do not.
        std::sort(area.samples.begin(), area.samples.end(),
                  [](const sv_sample &a, const sv_sample &b) { return a.time < b.time; });
        for (size_t i = 1; i < area.samples.size(); i++)
            if (area.samples[i].time / 60 == area.samples[i - 1].time / 60)
                return r.fail("two samples for one minute of one area");
        doc->sample_count += area.samples.size();
    }
    // Without a range both stay 0.
    doc->time_start = (uint32_t)start;
    doc->time_end = (uint32_t)end;
    return true;
}

} // namespace

// Clears doc and why first; on any failure doc is reset again, so a caller never sees a
// half-filled document. Only SV_DOC_REPORT reads limits, schedule and samples; other kinds stop
// after the header.
int sv_doc_parse(std::string_view json, sv_doc_kind kind, int64_t now, sv_doc *doc, std::string *why)
{
    *doc = sv_doc();
    why->clear();
    // The length-taking parser is used because the string_view need not end in a NUL.
    std::unique_ptr<cJSON, json_deleter> root(cJSON_ParseWithLength(json.data(), json.size()));
    if (!root) {
        *why = "the document is not JSON";
        return 1;
    }
    if (!cJSON_IsObject(root.get())) {
        *why = "the document is not a JSON object";
        return 1;
    }
    reader r{root.get(), why};
    bool ok = read_header(r, doc);
    if (ok && kind == SV_DOC_REPORT)
        ok = read_limits(r, "queue_upper_limit", doc, true) && read_limits(r, "queue_lower_limit", doc, false) &&
             read_schedule(r, doc) && read_samples(r, now, doc);
    if (!ok) {
        *doc = sv_doc();
        return 1;
    }
    return 0;
}

// Relies on each area's samples being sorted by time, as sv_doc_parse leaves them, and keeps the
// prefix at or before now. Example: times 100, 200, 300 with now 250 keep 2 and leave out 1.
size_t sv_doc_leave_out_after(sv_doc *doc, int64_t now)
{
    size_t left_out = 0;
    for (sv_area &area : doc->areas) {
        size_t keep = 0;
        while (keep < area.samples.size() && (int64_t)area.samples[keep].time <= now)
            keep++;
        left_out += area.samples.size() - keep;
        area.samples.resize(keep);
    }
    doc->sample_count -= left_out;
    return left_out;
}

// Splits on "##" and keeps empty fields: "a####b" gives "a", "", "b". A record needs at least 5
// fields, with the third exactly "3"; otherwise fields is emptied and 1 is returned.
int sv_record_parse(std::string_view text, std::vector<std::string> *fields)
{
    fields->clear();
    size_t pos = 0;
    for (;;) {
        size_t sep = text.find("##", pos);
        // With no separator left, npos as the length takes the rest of the text as the last field.
        fields->push_back(std::string(text.substr(pos, sep == std::string_view::npos ? sep : sep - pos)));
        if (sep == std::string_view::npos)
            break;
        pos = sep + 2;
    }
    if (fields->size() < 5 || (*fields)[2] != "3") {
        fields->clear();
        return 1;
    }
    return 0;
}
