/* webreport: the "Webreport" reporter of the statistics server (see
 * webreport.h). */
#include "reporting/webreport.h"

#include "common/json_writer.h"
#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "config/param.h"
#include "config/settings.h"
#include "reporting/report.h"
#include "reporting/reporter.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>

namespace {

const int k_lowest[4] = {1, 4, 2, -1};
const int k_default_interval = 900;

/* The server version read last; re-check until one good enough was read. */
std::mutex g_gate_lock;
// Shared by every caller of check_version and guarded by g_gate_lock; g_recheck true means no good
// read since start or since webreport_recheck.
int g_version[4] = {-1, -1, -1, -1};
bool g_recheck = true;

// Open only after a successful read of a version that is new enough; a too-old version keeps it
// closed, so each later pass asks the server again.
bool version_gate_open(void)
{
    std::lock_guard<std::mutex> guard(g_gate_lock);
    return !g_recheck && webreport_version_ok(g_version);
}

/* The version gate: 0 when the server is the right product, new enough. */
int check_version(vx_reporter *r)
{
    if (version_gate_open())
        return 0;
    char text[100];
    int version[4];
    // The server is asked without the lock held, so a slow server does not block other threads
    // that test the gate; two threads may ask at the same time.
    bool read = webreport_product_version(r, text, sizeof text) == 0 && webreport_parse_version(text, version) == 0;
    std::lock_guard<std::mutex> guard(g_gate_lock);
    // webreport_product_version has already noted the reason as the reporter's failure; g_recheck
    // stays true so the next pass asks again.
    if (!read) {
        g_recheck = true;
        VX_LOG("Wrong version of StatsVault");
        return 1;
    }
    memcpy(g_version, version, sizeof g_version);
    g_recheck = false;
    if (!webreport_version_ok(version)) {
        VX_LOG("Wrong version of StatsVault");
        vx_reporter_note_failure(r, "the statistics server is too old (version %.40s)", text);
        return 1;
    }
    return 0;
}

// Order matters: the areas document is written into r->spare and the buffers are swapped before
// report_post, which sends r->current, as webreport_product_version shows by writing its request
// there.
int webreport_next_interval(vx_reporter *r, time_t *from)
{
    if (check_version(r) != 0)
        return 1;
    report_area areas[3];
    int n = report_active_areas((hmpdata *)r->user_data, areas);
    json_writer w;
    json_init(&w, r->spare, r->buffer_size, 0, 0);
    w.options = JSON_COMPACT;
    json_object_open(&w, nullptr);
    report_write_header(&w, 1);
    report_write_areas(&w, areas, n);
    json_object_close(&w);
    uint32_t len = json_length(&w);
    vx_reporter_swap_buffers(r);
    const char *reply = nullptr;
    if (report_post(r, WEBREPORT_LAST_PATH, 1, len, &reply) != 0)
        return 1;
    time_t last;
    // A curl error text is passed on to the health record as it is, up to 150 characters; any
    // other reply that is not a number is reported as such.
    if (webreport_parse_epoch(reply, &last) != 0) {
        VX_LOG("Error converting reply to epoch time: %s", strerror(EINVAL));
        if (strncmp(reply, "curl: (", 7) == 0)
            vx_reporter_note_failure(r, "%.150s", reply);
        else
            vx_reporter_note_failure(r, "the server's last-saved time is not a number");
        return 1;
    }
    // The start time is the server's last-saved time after webreport_trusted_last and
    // report_queue_limit, both using this same now.
    time_t now = vx_clock_time();
    *from = report_queue_limit(webreport_trusted_last(last, now), now);
    return 0;
}

int webreport_serialize(vx_reporter *, char *current, uint32_t size, uint32_t *len, void *user, time_t *from,
                        time_t to)
{
    return report_serialize(current, size, len, (hmpdata *)user, from, to, 1);
}

int webreport_send_report(vx_reporter *r, char *, uint32_t, char *, uint32_t len)
{
    // The document is taken only when the reply matches "ok".
    return report_post_expect(r, WEBREPORT_ADD_PATH, 1, len, "ok");
}

const char *string_member(cJSON *root, const char *name)
{
    cJSON *item = cJSON_GetObjectItemCaseSensitive(root, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

} // namespace

int webreport_parse_version(const char *text, int version[4])
{
    // Every number starts at -1, so numbers not present stay -1.
    for (int k = 0; k < 4; k++)
        version[k] = -1;
    /* strtol, not sscanf: a number too long for an int is read as INT_MAX
     * (no version we know) instead of being undefined. */
    const char *p = text;
    int n = 0;
    for (; n < 4; n++) {
        // Example: "1.4x" reads 1 and 4, then stops at 'x' because it is not '.', giving {1, 4,
        // -1, -1} and 0; "abc" reads nothing and gives 1.
        if (n > 0 && *p++ != '.')
            break;
        char *end;
        long v = strtol(p, &end, 10);
        if (end == p)
            break;
        // strtol accepts leading blanks and a sign, so "-3" is read as -3; values outside int are
        // clamped.
        version[n] = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
        p = end;
    }
    // Text after the last number read is ignored.
    return n >= 1 ? 0 : 1;
}

int webreport_version_ok(const int version[4])
{
    for (int k = 0; k < 4; k++)
        if (version[k] != k_lowest[k])
            return version[k] > k_lowest[k];
    return 1;
}

time_t webreport_trusted_last(time_t last, time_t now)
{
    /* Logged once per stretch of such replies, not at every pass. */
    static std::atomic<bool> told{false};
    // Example with now 1000 and slack 120: 900 gives 900, 1050 and 1120 give 1000, 1121 gives 0
    // and is logged once.
    if (last <= now + WEBREPORT_CLOCK_SLACK) {
        told = false;
        return last <= now ? last : now;
    }
    if (!told.exchange(true))
        VX_LOG("The server's last-saved time %lu is ahead of the camera clock (%lu): sending all the camera keeps",
               (unsigned long)last, (unsigned long)now);
    return 0;
}

void webreport_recheck(void)
{
    std::lock_guard<std::mutex> guard(g_gate_lock);
    g_recheck = true;
}

int webreport_product_version(vx_reporter *r, char *out, size_t size)
{
    static const char empty[] = "{}";
    // The empty object is copied with its terminator into r->current, and its two bytes are
    // posted.
    memcpy(r->current, empty, sizeof empty);
    const char *reply = nullptr;
    if (report_post(r, WEBREPORT_VERSION_PATH, 1, (uint32_t)strlen(empty), &reply) != 0)
        return 1;
    if (webreport_read_version_reply(reply, out, size) == 0)
        return 0;
    /* The transfer's own text ("curl: (7) ...") says more than ours. */
    if (strncmp(reply, "curl: (", 7) == 0)
        vx_reporter_note_failure(r, "%.150s", reply);
    else
        vx_reporter_note_failure(r, "the server at this address is not a statistics server");
    return 1;
}

int webreport_read_version_reply(const char *reply, char *out, size_t size)
{
    cJSON *root = cJSON_Parse(reply);
    // cJSON_Parse gives null on bad input; cJSON_IsObject treats null as not an object, and
    // cJSON_Delete(null) does nothing.
    if (!cJSON_IsObject(root)) {
        // At most 80 characters are logged, with control and non-ASCII bytes turned into '?', so a
        // binary reply cannot break the log line.
        std::string shown = std::string(reply).substr(0, 80);
        for (char &c : shown)
            if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7f)
                c = '?';
        VX_LOG("Failed to parse reply: %s", shown.c_str());
        cJSON_Delete(root);
        return 1;
    }
    const char *product = string_member(root, "product");
    // Only the beginning is compared: any product text starting with "StatsVault" passes.
    if (!product || strncmp(product, "StatsVault", 10) != 0) {
        VX_LOG("Invalid product string!");
        cJSON_Delete(root);
        return 1;
    }
    VX_LOG("Checking product version");
    const char *version = string_member(root, "product_version");
    // A zero size is rejected here, so snprintf below always has room for the terminator; a longer
    // version is cut to size - 1 characters.
    if (!version || !*version || size == 0) {
        VX_LOG("Invalid product version");
        cJSON_Delete(root);
        return 1;
    }
    snprintf(out, size, "%s", version);
    cJSON_Delete(root);
    return 0;
}

int webreport_parse_epoch(const char *text, time_t *out)
{
    while (isspace((unsigned char)*text))
        text++;
    // A leading digit is required because strtoull would also accept "-5" or "+5".
    if (!isdigit((unsigned char)*text))
        return 1;
    errno = 0;
    char *end;
    unsigned long long v = strtoull(text, &end, 10);
    while (isspace((unsigned char)*end))
        end++;
    // Example: " 1700000000\n" is accepted; "12a", an empty text or anything above 4294967295
    // gives 1.
    if (errno != 0 || *end || v > 0xffffffffULL)
        return 1;
    *out = (time_t)v;
    return 0;
}

int webreport_init(hmpdata *store)
{
    if (settings_int(SET_WR_ENABLED) == 0)
        return 0;
    VX_LOG("Initializing statsvault reporting");
    vx_reporter *r = vx_reporter_new(WEBREPORT_NAME, 60);
    if (!r)
        return 1;
    /* "http://host:port/" names the same server as without the "/": the
     * API path is appended to it ("//api/" would find nothing). */
    std::string url = settings_text(SET_WR_URL);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    vx_reporter_set_credentials(r, url.c_str(), nullptr, nullptr);
    vx_reporter_set_insecure(r, settings_int(SET_WR_ALLOW_INSECURE));
    int interval = settings_int(SET_WR_REPORT_INTERVAL);
    // Zero or a negative setting would give no usable schedule, so 900 seconds is used.
    if (interval <= 0) {
        VX_LOG("%s: send interval %d is not usable, using %d", WEBREPORT_NAME, interval, k_default_interval);
        interval = k_default_interval;
    }
    vx_reporter_set_send_interval(r, interval);
    vx_reporter_set_next_interval(r, webreport_next_interval);
    vx_reporter_set_serialize(r, webreport_serialize);
    vx_reporter_set_send_report(r, webreport_send_report);
    vx_reporter_set_user_data(r, store);
    int rc = vx_reporter_register(&r);
    // Registration takes the reporter's address; only when it fails is the reporter freed here.
    if (rc != 0)
        vx_reporter_free(r);
    return rc;
}
