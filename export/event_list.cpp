/* event_list: "events.json", the day's queue events joined from the trigger
 * firings in the camera's event log (see event_list.h). */
#include "export/event_list.h"

#include "export/hval_events.h"

#include "common/json_writer.h"
#include "platform/lib/camroot.h"
#include "storage/page_text.h"

#include <algorithm>
#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

/* The log is read from its end: older lines of a long-running camera are
 * not needed for a day's list. */
#define EVENT_LOG_TAIL (8L << 20)

/* N of a topic naming "QueueEvent-TriggerN" (in one value, or in two), else 0. */
static int trigger_number(const cJSON *topic)
{
    // The queue marker and the trigger number may come from different values of the topic array.
    // For example, "QueueEvent" together with "Trigger3" gives 3. A single "QueueEventTrigger2"
    // works as well, because the hyphen is optional. When several values name a trigger, the last
    // one wins.
    bool queue = false;
    int trigger = 0;
    const cJSON *e;
    cJSON_ArrayForEach(e, topic)
    {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(e, "value");
        if (!cJSON_IsString(v))
            continue;
        const char *text = v->valuestring;
        if (strncmp(text, "QueueEvent", 10) == 0) {
            queue = true;
            text += 10;
            text += *text == '-';
        }
        // The check needs at least one digit after "Trigger" and nothing but digits, so
        // "Trigger3a" is ignored.
        if (strncmp(text, "Trigger", 7) == 0 && strspn(text + 7, "0123456789") == strlen(text + 7) && text[7])
            trigger = atoi(text + 7);
    }
    // Only numbers 1 to 10 are accepted, matching the arrays of 11 that are indexed by trigger
    // number; index 0 stays unused. "Trigger12" gives 0.
    return queue && trigger >= 1 && trigger <= 10 ? trigger : 0;
}

// Takes the first numeric "timestamp" entry, truncated to whole seconds. The result is 0 when
// there is none, and the caller drops such firings.
static time_t firing_time(const cJSON *data)
{
    const cJSON *e;
    cJSON_ArrayForEach(e, data)
    {
        const cJSON *key = cJSON_GetObjectItemCaseSensitive(e, "key");
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(e, "value");
        if (cJSON_IsString(key) && strcmp(key->valuestring, "timestamp") == 0 && cJSON_IsNumber(v))
            return (time_t)v->valuedouble;
    }
    return 0;
}

std::vector<event_firing> event_list_firings(const std::string &log)
{
    std::vector<event_firing> out;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        // A cheap substring test keeps cJSON_Parse away from most lines. Lines that are not JSON
        // are skipped at the next step.
        if (line.find("Trigger") == std::string::npos)
            continue; /* most lines: no need to parse them */
        cJSON *rec = cJSON_Parse(line.c_str());
        if (!rec)
            continue;
        const cJSON *kind = cJSON_GetObjectItemCaseSensitive(rec, "kind");
        if (cJSON_IsString(kind) && strcmp(kind->valuestring, "event") == 0) {
            int trigger = trigger_number(cJSON_GetObjectItemCaseSensitive(rec, "topic"));
            time_t at = firing_time(cJSON_GetObjectItemCaseSensitive(rec, "data"));
            if (trigger && at > 0)
                out.push_back({trigger, at});
        }
        cJSON_Delete(rec);
    }
    return out;
}

// A firing extends its trigger's open run when it is not earlier than the run's end and follows
// within the trigger's seconds plus EVENT_LIST_SLACK. Each run's start is set back by the
// trigger's seconds. For example, with seconds 30, firings at 100 and 130 become one run from 70
// to 130 with 2 firings.
std::vector<event_run> event_list_runs(const std::vector<event_firing> &firings, time_t from, time_t to,
                                       const int seconds_of[11])
{
    std::vector<event_run> runs;
    // Only the latest run of each trigger can still be extended. A new run replaces it here, and
    // the older run stays in runs unchanged.
    int open[11]; /* index in runs of each trigger's run, or -1 */
    std::fill(open, open + 11, -1);
    for (const event_firing &f : firings) {
        if (f.at < from || f.at >= to)
            continue;
        // Negative seconds count as 0.
        int wait = std::max(0, seconds_of[f.trigger]);
        if (open[f.trigger] >= 0) {
            event_run &r = runs[(size_t)open[f.trigger]];
            if (f.at >= r.end && f.at - r.end <= wait + EVENT_LIST_SLACK) {
                r.end = f.at;
                r.firings++;
                continue;
            }
        }
        open[f.trigger] = (int)runs.size();
        runs.push_back({f.trigger, f.at - wait, f.at, 1});
    }
    // The stable sort keeps log order for runs that start at the same second.
    std::stable_sort(runs.begin(), runs.end(), [](const event_run &a, const event_run &b) { return a.start < b.start; });
    return runs;
}

static std::string log_tail(void)
{
    std::ifstream in(cam_path("/var/log/events.log"), std::ios::binary);
    // A missing log gives an empty text, so the page lists no events.
    if (!in)
        return "";
    in.seekg(0, std::ios::end);
    long size = (long)in.tellg();
    // A 20 MiB log is read from 12 MiB onward. The cut first line either fails to parse or lacks
    // "Trigger", so it is dropped.
    in.seekg(size > EVENT_LOG_TAIL ? size - EVENT_LOG_TAIL : 0);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/* Trigger N's region, people and seconds, as the running events have them. */
struct trigger_conf {
    std::string region;
    int people = 0, seconds = 0;
};

// The k-th running trigger is stored as trigger k+1. Triggers that are not returned keep an empty
// region, 0 people and 0 seconds.
static void read_triggers(trigger_conf conf[11])
{
    hval_ev_trigger_info running[HVAL_EV_MAX_TRIGGERS];
    int n = hval_ev_triggers(running, HVAL_EV_MAX_TRIGGERS);
    for (int k = 0; k < n; k++)
        conf[k + 1] = {running[k].region, running[k].people, running[k].seconds};
}

static bool day_range(const char *query, time_t *from, time_t *to, char day[9])
{
    std::string v;
    time_t now = vx_clock_time();
    // A missing date, or "today", selects today's range. Any other value must be exactly eight
    // digits, read as year, month and day in local time; tm_isdst -1 lets mktime decide daylight
    // saving time.
    if (!page_query_value(query, "date=", &v) || v == "today") {
        *from = page_midnight(now, 0);
    } else {
        if (v.size() != 8 || strspn(v.c_str(), "0123456789") != 8)
            return false;
        struct tm tm = {};
        tm.tm_year = atoi(v.substr(0, 4).c_str()) - 1900;
        tm.tm_mon = atoi(v.substr(4, 2).c_str()) - 1;
        tm.tm_mday = atoi(v.substr(6, 2).c_str());
        tm.tm_isdst = -1;
        *from = mktime(&tm);
        if (*from == (time_t)-1)
            return false;
    }
    *to = page_midnight(*from, 1);
    // The day shown is taken back from the timestamp of from, so a date that mktime normalised
    // appears as the day that was actually used.
    char stamp[15];
    page_timestamp(*from, stamp);
    memcpy(day, stamp, 8);
    day[8] = 0;
    return true;
}

const char *event_list_page(void *, const char *query, size_t *outlen)
{
    static const char illegal[] = "illegal argument";
    time_t from, to;
    char day[9];
    // An unusable date is answered with status 400 and a plain-text body.
    if (!day_range(query ? query : "", &from, &to, day)) {
        vx_page_fail(400);
        *outlen = sizeof illegal - 1;
        return illegal;
    }
    trigger_conf conf[11];
    read_triggers(conf);
    int seconds_of[11];
    for (int n = 0; n < 11; n++)
        seconds_of[n] = conf[n].seconds;
    std::vector<event_run> runs = event_list_runs(event_list_firings(log_tail()), from, to, seconds_of);

    // The buffer has room for EVENT_LIST_MAX events at up to 700 bytes each, plus 256 bytes for
    // the wrapper.
    std::vector<char> reply(EVENT_LIST_MAX * 700 + 256);
    json_writer w;
    json_init(&w, reply.data(), reply.size(), 0, 0);
    w.options = JSON_COMPACT | JSON_TIGHT_KEYS;
    json_object_open(&w, nullptr);
    json_string(&w, "date", day);
    json_array_open(&w, "events");
    // At most EVENT_LIST_MAX runs are listed, earliest first; "more" tells whether any were left
    // out.
    size_t shown = std::min(runs.size(), (size_t)EVENT_LIST_MAX);
    for (size_t k = 0; k < shown; k++) {
        const event_run &r = runs[k];
        char start[15], end[15];
        json_object_open(&w, nullptr);
        json_int(&w, "trigger", r.trigger);
        // The region, people and seconds come from the triggers' current settings, not from the
        // time of the firing. The region is escaped because it is text from the configuration.
        json_string_escaped(&w, "region", conf[r.trigger].region.c_str());
        json_int(&w, "people", conf[r.trigger].people);
        json_int(&w, "seconds", conf[r.trigger].seconds);
        json_string(&w, "start", page_timestamp(r.start, start));
        json_string(&w, "end", page_timestamp(r.end, end));
        json_int(&w, "firings", r.firings);
        json_object_close(&w);
    }
    json_array_close(&w);
    json_bool(&w, "more", runs.size() > shown);
    json_object_close(&w);
    *outlen = json_length(&w);
    // reply is a local vector that is freed when this function returns.
    return vx_page_own(reply.data(), *outlen);
}
