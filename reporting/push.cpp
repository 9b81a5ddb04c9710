/* push: the "Push" reporter (see push.h). */
#include "reporting/push.h"

#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "config/param.h"
#include "config/settings.h"
#include "platform/lib/camroot.h"
#include "reporting/report.h"
#include "reporting/reporter.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

/* Interval used when the push interval setting is not a positive number. */
const int k_default_interval = 900;

// The single Push reporter's state, handed to every callback as user data.
struct push_data {
    hmpdata *store;
    // Where the latest serialize advanced from to; written to the progress file only after a
    // successful post.
    time_t reached;          /* from time after the latest serialize */
    unsigned resets_at_pass; /* g_resets when the pass began */
};

push_data g_push;
// Counts reset-push requests; a pass compares it with its snapshot to notice a reset made while it
// ran.
std::atomic<unsigned> g_resets{0};
std::atomic<bool> g_running{false};

std::string progress_file(const char *name)
{
    char path[256];
    push_progress_path(name, path, sizeof path);
    return cam_path(path);
}

/* A reset during a pass: what the pass delivers must not overwrite it. */
bool reset_since_pass(const push_data *d)
{
    return g_resets.load() != d->resets_at_pass;
}

// Starts a pass: snapshots the reset count, then restores the last delivered time from the
// progress file. A missing file means start from 0, which report_queue_limit then bounds against
// now; another open error or a short read returns 1 and leaves *from untouched.
int push_next_interval(vx_reporter *r, time_t *from)
{
    push_data *d = (push_data *)r->user_data;
    d->resets_at_pass = g_resets.load();
    std::string path = progress_file(r->name);
    time_t last = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        VX_LOG("%s: No previous timestamp detected!", r->name);
    } else if (fd < 0) {
        return 1;
    } else {
        unsigned char b[4];
        ssize_t n = read(fd, b, sizeof b);
        close(fd);
        if (n != (ssize_t)sizeof b) {
            VX_LOG("%s: Did not read enough bytes", r->name);
            return 1;
        }
        // Little-endian: bytes 00 E1 F5 05 give 0x05F5E100, 100000000 seconds.
        last = (time_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
        VX_LOG("%s: Restored last report to %lu", r->name, (unsigned long)last);
    }
    *from = report_queue_limit(last, vx_clock_time());
    return 0;
}

int push_serialize(vx_reporter *, char *current, uint32_t size, uint32_t *len, void *user, time_t *from, time_t to)
{
    push_data *d = (push_data *)user;
    // After a reset the pass builds nothing, so it cannot advance past the reset.
    if (reset_since_pass(d))
        return 1;
    int rc = report_serialize(current, size, len, d->store, from, to, 0);
    // report_serialize moves *from only when it returns 0 or REPORTER_NOTHING_HERE; on other
    // results reached keeps the starting time.
    d->reached = *from;
    return rc;
}

/* Replaces the progress file as a whole (a new file renamed over it), so a
 * crash never leaves a short file that would stop every later pass. */
void write_progress(const char *name, time_t t)
{
    // The temporary file sits in the same directory, so rename replaces the old file in one step.
    std::string path = progress_file(name), tmp = path + ".new";
    uint32_t v = (uint32_t)t;
    unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                          (unsigned char)(v >> 24)};
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    // fsync before rename puts the new time on flash before it replaces the old one.
    bool ok = write(fd, b, sizeof b) == (ssize_t)sizeof b && fsync(fd) == 0;
    close(fd);
    // On any failure the old progress file stays, so the next pass sends again from the earlier
    // time.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0)
        unlink(tmp.c_str());
}

int push_send_report(vx_reporter *r, char *, uint32_t, char *, uint32_t len)
{
    push_data *d = (push_data *)r->user_data;
    // Encodes the document as base64 in the reporter's buffer and updates len.
    if (vx_reporter_base64(r, &len) != 0)
        return 1;
    int rc = report_post_expect(r, "/", 0, len, "ok");
    // Progress is written only when the server answered "ok" and no reset came during the pass;
    // otherwise the file a reset deleted would come back.
    if (rc == 0 && !reset_since_pass(d))
        write_progress(r->name, d->reached);
    return rc;
}

const vx_page k_pages[] = {{"reset-push", push_reset_page}};

} // namespace

void push_progress_path(const char *name, char *out, size_t size)
{
    snprintf(out, size, PUSH_PROGRESS_FILE, name);
}

int push_init(hmpdata *store)
{
    if (settings_int(SET_HTTPPOST_ENABLED) == 0)
        return 0;
    VX_LOG("Initializing push feature");
    /* Saves store the address without a trailing "/"; one stored before
     * that rule would post to "//". */
    std::string url = settings_text(SET_HTTPPOST_URL);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    std::string user = settings_text(SET_HTTPPOST_USER);
    std::string pass = settings_text(SET_HTTPPOST_PASS);
    // Empty login fields become null, the header's sign for unset. url, user and pass point into
    // the local strings above, which live until push_start returns.
    push_settings settings = {url.c_str(), user.empty() ? nullptr : user.c_str(),
                              pass.empty() ? nullptr : pass.c_str(), settings_int(SET_HTTPPOST_ALLOW_INSECURE),
                              settings_int(SET_HTTPPOST_SAMPTIME)};
    return push_start(store, &settings);
}

int push_start(hmpdata *store, const push_settings *settings)
{
    vx_reporter *r = vx_reporter_new(PUSH_NAME, 60);
    if (!r)
        return 1;
    int interval = settings->interval;
    if (interval <= 0) {
        VX_LOG("%s: send interval %d is not usable, using %d", PUSH_NAME, interval, k_default_interval);
        interval = k_default_interval;
    }
    // The reset snapshot is taken here too, so a reset before the first pass does not stop it.
    g_push = {store, 0, g_resets.load()};
    vx_reporter_set_insecure(r, settings->insecure);
    vx_reporter_set_next_interval(r, push_next_interval);
    vx_reporter_set_serialize(r, push_serialize);
    vx_reporter_set_send_report(r, push_send_report);
    vx_reporter_set_credentials(r, settings->url, settings->user, settings->pass);
    vx_reporter_set_send_interval(r, interval);
    vx_reporter_set_user_data(r, &g_push);
    // Registration takes r by address; on failure the reporter is freed here and g_running stays
    // false, so no reset page is offered.
    int rc = vx_reporter_register(&r);
    if (rc != 0)
        vx_reporter_free(r);
    else
        g_running = true;
    return rc;
}

const char *push_reset_page(void *user, const char *, size_t *outlen)
{
    const char *name = user ? (const char *)user : PUSH_NAME;
    // The count rises before the file is deleted, so a pass that is about to save its progress
    // sees the reset and does not recreate the file.
    g_resets++;
    /* No progress file is already the state a reset asks for. */
    if (unlink(progress_file(name).c_str()) == 0 || errno == ENOENT) {
        *outlen = 2;
        return "ok";
    }
    static const char failed[] = "Failed to reset push time.";
    *outlen = sizeof failed - 1;
    return failed;
}

const vx_page *push_pages(size_t *count)
{
    *count = g_running.load() ? 1 : 0;
    return k_pages;
}
