/* metrics: the "metrics" page. Names follow the Prometheus conventions:
 * base units (seconds, ratios), counters end in _total. */
#include "core/metrics.h"


#include "analysis/roi.h"
#include "common/vx_clock.h"
#include "common/vx_page.h"
#include "common/vx_state.h"
#include "common/vx_version.h"
#include "config/setting_parse.h"
#include "export/hval_events.h"
#include "platform/lib/camroot.h"
#include "reporting/mqtt.h"
#include "reporting/reporter.h"
#include "storage/hmpdata.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// g_started stays 0 until metrics_start runs, and the uptime sample checks for that; g_starts
// holds the count written to the starts file for this run.
static std::atomic<long long> g_started{0}, g_starts{0};
// Both grow only through relaxed adds in metrics_note_loop, and the page reads them one after the
// other, so iterations and work time may come from slightly different moments.
static std::atomic<unsigned long long> g_iterations{0}, g_work_us{0};

// Reads the previous count, adds one and writes it back through a temporary file renamed over the
// old one, so a failed write leaves the old count in place. A missing, unreadable or negative
// count starts over; a file holding 41 gives 42 for this run, and no file gives 1.
void metrics_start(void)
{
    g_started = (long long)vx_clock_time();
    std::string path = cam_path(METRICS_STARTS_FILE);
    long long starts = 0;
    if (FILE *f = fopen(path.c_str(), "r")) {
        // fscanf returns other than 1 when the file does not begin with a number.
        if (fscanf(f, "%lld", &starts) != 1 || starts < 0)
            starts = 0;
        fclose(f);
    }
    // The in-memory count is set even if the write below fails, so the page still shows this
    // start.
    g_starts = ++starts;
    std::string tmp = path + ".new";
    if (FILE *f = fopen(tmp.c_str(), "w")) {
        fprintf(f, "%lld\n", starts);
        // Only a successful close replaces the file; otherwise the old count stays and the .new
        // file is left behind.
        if (fclose(f) == 0)
            rename(tmp.c_str(), path.c_str());
    }
}

void metrics_note_loop(double seconds)
{
    g_iterations.fetch_add(1, std::memory_order_relaxed);
    // The time is truncated to microseconds: 0.0012345 s adds 1234. Zero or negative times add
    // nothing, which keeps the unsigned sum from wrapping.
    g_work_us.fetch_add(seconds > 0 ? (unsigned long long)(seconds * 1e6) : 0, std::memory_order_relaxed);
}

// Escapes the three characters the text format requires in label values, so a"b becomes a\"b;
// every other byte, UTF-8 included, passes through unchanged.
std::string metrics_label(const std::string &value)
{
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

namespace {
// Accumulates the page text: head writes the HELP and TYPE lines once per metric name, value adds
// one sample line per label set, and one does both for an unlabelled metric.
struct page {
    std::string text;
    void head(const char *name, const char *type, const char *help)
    {
        text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void value(const char *name, const std::string &labels, double v)
    {
        char number[64];
        // %.17g prints enough digits to read the same double back, and whole numbers print without
        // a decimal point, so 1.0 becomes 1.
        snprintf(number, sizeof number, "%.17g", v);
        // Labels arrive joined but without braces; an empty string gives a bare metric name.
        text += std::string(name) + (labels.empty() ? "" : "{" + labels + "}") + " " + number + "\n";
    }
    void one(const char *name, const char *type, const char *help, double v)
    {
        head(name, type, help);
        value(name, "", v);
    }
};
} // namespace

static void region_metrics(page *p, const hmpdata *store)
{
    // Region labels are 1-based: index 0 becomes region="1".
    std::string labels[ROI_COUNT];
    for (int k = 0; k < ROI_COUNT; k++)
        labels[k] = "region=\"" + std::to_string(k + 1) + "\"";
    // The HELP and TYPE lines are written even when no region has cells, which leaves the metric
    // without samples.
    p->head("vistrel_region_heat_ratio", "gauge", "Live heat of the queue region, 0 to 1.");
    for (int k = 0; k < ROI_COUNT; k++)
        if (store->rois[k].cells[0])
            p->value("vistrel_region_heat_ratio", labels[k], hmpdata_region_heat(store, k) / 100.0);
    p->head("vistrel_region_people", "gauge", "People the queue region's heat stands for.");
    for (int k = 0; k < ROI_COUNT; k++)
        if (store->rois[k].cells[0])
            p->value("vistrel_region_people", labels[k],
                     hval_ev_people(hmpdata_region_heat(store, k), &store->rois[k]));
}

/* Each running reporter's upload health (reporting/reporter.h). */
static void upload_metrics(page *p)
{
    // The health entries are copied first so all four metrics below describe the same reporters;
    // an index whose lookup fails is skipped.
    std::vector<reporter_health> list;
    for (int k = 0, n = reporter_health_count(); k < n; k++) {
        reporter_health h;
        if (reporter_health_get(k, &h) == 0)
            list.push_back(h);
    }
    auto label = [](const reporter_health &h) { return "reporter=\"" + metrics_label(h.name) + "\""; };
    p->head("vistrel_upload_last_success_time_seconds", "gauge",
            "When the reporter's server last took a document, seconds since the epoch (0: not since the start).");
    for (const reporter_health &h : list)
        p->value("vistrel_upload_last_success_time_seconds", label(h), (double)h.last_success);
    p->head("vistrel_upload_consecutive_failures", "gauge", "Failed upload passes since the last good one.");
    for (const reporter_health &h : list)
        p->value("vistrel_upload_consecutive_failures", label(h), h.failures);
    p->head("vistrel_upload_pending_minutes", "gauge", "Minutes of counts not delivered yet.");
    for (const reporter_health &h : list)
        if (h.pending_minutes >= 0)
            p->value("vistrel_upload_pending_minutes", label(h), h.pending_minutes);
    p->head("vistrel_upload_failing", "gauge", "1 when the reporter has missed two intervals.");
    for (const reporter_health &h : list)
        p->value("vistrel_upload_failing", label(h), h.failing ? 1 : 0);
}

const char *metrics_page(void *user, const char *, size_t *outlen)
{
    page p;
    p.head("vistrel_build_info", "gauge", "The service's version, always 1.");
    p.value("vistrel_build_info", "version=\"" + metrics_label(vx_version()) + "\"", 1);
    p.one("vistrel_capture_frames_per_second", "gauge", "Frames captured per second over the last rate window.",
          g_status.fps.load());
    p.one("vistrel_analysis_frames_per_second", "gauge", "Frames analysed per second over the last rate window.",
          g_status.hmp_fps.load());
    p.one("vistrel_loop_iterations_total", "counter", "Analysis loop iterations since the start.",
          (double)g_iterations.load());
    p.one("vistrel_loop_work_seconds_total", "counter",
          "Time the analysis loop worked, without waiting for frames, since the start.", g_work_us.load() / 1e6);

    // The three flags are read one at a time, not as one snapshot.
    int enabled = g_status.enabled.load(), inside = g_status.schenabled.load(), night = g_status.nightmode.load();
    const char *states[] = {"disabled", "outside_schedule", "night_mode", "running"};
    // Disabled outranks the schedule, and the schedule outranks night mode: enabled 1, inside 0,
    // night 1 gives outside_schedule. All four state samples are written every time, exactly one
    // of them 1.
    int current = !enabled ? 0 : !inside ? 1 : night ? 2 : 3;
    p.head("vistrel_state", "gauge", "The operating state: 1 for the current one.");
    for (int k = 0; k < 4; k++)
        p.value("vistrel_state", std::string("state=\"") + states[k] + "\"", k == current ? 1 : 0);

    // A null user, the store, leaves out the region metrics.
    if (user)
        region_metrics(&p, (const hmpdata *)user);

    int mqtt = mqtt_connection_state();
    mqtt_counters mc;
    mqtt_get_counters(&mc);
    // A negative connection state counts as the client not running; only 1 counts as connected.
    p.one("vistrel_mqtt_enabled", "gauge", "1 when the MQTT client runs.", mqtt >= 0 ? 1 : 0);
    p.one("vistrel_mqtt_connected", "gauge", "1 while the MQTT broker holds the connection.", mqtt == 1 ? 1 : 0);
    p.one("vistrel_mqtt_connects_total", "counter", "Connections the MQTT broker accepted since the start.",
          (double)mc.connects);
    p.one("vistrel_mqtt_connect_failures_total", "counter",
          "MQTT connection attempts that failed or connections lost since the start.", (double)mc.failures);
    p.one("vistrel_mqtt_events_sent_total", "counter", "Queue events the MQTT broker acknowledged.",
          (double)mc.events_sent);
    p.one("vistrel_mqtt_events_dropped_total", "counter",
          "Queue events dropped because the MQTT queue was full.", (double)mc.events_dropped);
    p.one("vistrel_mqtt_events_queued", "gauge", "Queue events waiting for the MQTT broker.", (double)mc.queued);

    long long started = g_started.load();
    p.one("vistrel_start_time_seconds", "gauge", "When the service started, seconds since the epoch.",
          (double)started);
    // Uptime is 0 when metrics_start has not run.
    p.one("vistrel_uptime_seconds", "gauge", "Seconds since the service started.",
          started ? (double)(vx_clock_time() - started) : 0);
    p.one("vistrel_starts_total", "counter", "Starts of the service on this camera (kept across restarts).",
          (double)g_starts.load());
    upload_metrics(&p);
    *outlen = p.text.size();
    return vx_page_own(p.text.data(), p.text.size());
}
