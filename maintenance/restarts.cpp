/* restarts: "restarts.json", the service's runs from the system log (see
 * restarts.h). */
#include "maintenance/restarts.h"

#include "common/json_writer.h"
#include "platform/lib/camroot.h"

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

/* The end of a long log is enough for the last runs. */
#define RESTARTS_LOG_TAIL (4L << 20)

// Searched in this order in each line; the first text found in a run fixes its cause, and two
// texts both mean a day-change end.
static const struct {
    const char *text, *cause;
} k_causes[] = {
    {"Parameters updated, restarting", "settings"},
    {"Not time yet, only restarting service", "day"},
    {"Seems like it is time, rebooting", "day"},
    {"Time to exit", "signal"},
};

std::vector<restart_run> restarts_from_log(const std::string &log)
{
    /* Other programs of the package log under the same name (the secrets
     * helper of the demo, ...): only a process that started the web pages is
     * a run of the service. Lines of several processes may interleave. */
    std::vector<restart_run> runs;
    std::vector<bool> service;
    std::map<std::string, size_t> run_of;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        size_t at = line.find(" viru[");
        // The 15 characters before " viru[" are the stamp "MMM DD hh:mm:ss"; a line too short for
        // one, or without the tag, is skipped.
        if (at < 15 || line.size() < 15)
            continue;
        size_t close = line.find("]: ", at);
        if (close == std::string::npos)
            continue;
        std::string stamp = line.substr(0, 15), pid = line.substr(at + 6, close - at - 6);
        // A process's first line opens its run with start and end at that stamp, and each later
        // line moves end: "web: web init" at 10:13:56 then "Parameters updated, restarting" at
        // 10:14:37 give one run 10:13:56 to 10:14:37, cause "settings".
        auto [it, fresh] = run_of.try_emplace(pid, runs.size());
        if (fresh) {
            runs.push_back({stamp, stamp, ""});
            service.push_back(false);
        }
        restart_run &r = runs[it->second];
        r.end = stamp;
        // Only a line whose whole message is "web: web init" marks the process as the service.
        if (line.compare(close + 3, std::string::npos, "web: web init") == 0)
            service[it->second] = true;
        // The search starts at "]: ", so the stamp, host and pid cannot match a cause.
        for (const auto &c : k_causes)
            if (r.cause.empty() && line.find(c.text, close) != std::string::npos)
                r.cause = c.cause;
    }
    std::vector<restart_run> kept;
    for (size_t k = 0; k < runs.size(); k++)
        if (service[k])
            kept.push_back(runs[k]);
    for (restart_run &r : kept)
        if (r.cause.empty())
            r.cause = "unknown";
    // The newest run has not ended, so "running" replaces any cause it logged.
    if (!kept.empty())
        kept.back().cause = "running";
    return kept;
}

const char *restarts_page(void *, const char *, size_t *outlen)
{
    std::ifstream in(cam_path("/var/log/messages"), std::ios::binary);
    std::string log;
    if (in) {
        in.seekg(0, std::ios::end);
        long size = (long)in.tellg();
        // Only the last 4 MiB are read, so the text may begin mid-line; a missing log gives
        // {"runs":[]}.
        in.seekg(size > RESTARTS_LOG_TAIL ? size - RESTARTS_LOG_TAIL : 0);
        std::stringstream text;
        text << in.rdbuf();
        log = text.str();
    }
    std::vector<restart_run> runs = restarts_from_log(log);
    // Room for RESTARTS_MAX runs of about 160 bytes each plus the wrapper.
    char reply[RESTARTS_MAX * 160 + 64];
    json_writer w;
    json_init(&w, reply, sizeof reply, 0, 0);
    w.options = JSON_COMPACT | JSON_TIGHT_KEYS;
    json_object_open(&w, nullptr);
    json_array_open(&w, "runs");
    // Only the last RESTARTS_MAX runs are written: with 13 runs k starts at 3.
    for (size_t k = runs.size() > RESTARTS_MAX ? runs.size() - RESTARTS_MAX : 0; k < runs.size(); k++) {
        json_object_open(&w, nullptr);
        json_string_escaped(&w, "start", runs[k].start.c_str());
        json_string_escaped(&w, "end", runs[k].end.c_str());
        // The cause comes from the fixed set, so it is written unescaped.
        json_string(&w, "cause", runs[k].cause.c_str());
        json_object_close(&w);
    }
    json_array_close(&w);
    json_object_close(&w);
    *outlen = json_length(&w);
    return vx_page_own(reply, *outlen);
}
