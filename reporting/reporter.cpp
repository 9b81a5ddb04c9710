/* reporter: reporter records, the reporter threads and their timing (see
 * reporter.h). */
#include "reporting/reporter.h"

#include "common/vx_base64.h"
#include "common/vx_cipher.h"
#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "config/param.h"
#include "config/settings.h"
#include "reporting/reporter_health.h"
#include "reporting/web_client.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <thread>

namespace {

// The quit flag given to vx_reporter_init; while it is null, quitting() reports false, so no
// thread can see a quit before init has run.
std::atomic<int> *g_doquit = nullptr;
// Proxy settings read once by vx_reporter_init and emptied by vx_reporter_shutdown; the proxy
// getters hand out c_str() pointers into these strings, so a pointer stays valid only until the
// next init or shutdown.
std::string g_proxy_host, g_proxy_port, g_proxy_user, g_proxy_pass;
int g_proxy_enabled = 0;
// Guards g_threads and g_thread_count. Register holds it while it starts a thread, and shutdown
// holds it while it joins, so no thread can be added during a shutdown.
std::mutex g_threads_lock;
std::thread g_threads[REPORTER_MAX];
int g_thread_count = 0;
/* Every reporter thread waits on the one condition variable with the one
 * mutex that goes with it. */
std::mutex g_wake_lock;
std::condition_variable g_wake;
/* Raised by every wake-up so a waiting thread cannot miss one that comes
 * between its clock check and its wait. */
std::atomic<unsigned> g_wake_count{0};

/* Same message shape as assert(), in every build: a reporter that breaks its
 * contract is a programming error. */
[[noreturn]] void contract_failed(const char *expr, const char *file, int line, const char *func)
{
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, expr);
    abort();
}
#define REPORTER_ASSERT(expr) ((expr) ? (void)0 : contract_failed(#expr, __FILE__, __LINE__, __func__))

bool quitting(void)
{
    return g_doquit && g_doquit->load() != 0;
}

char *copy_or_null(const char *text)
{
    return text ? strdup(text) : nullptr;
}

// Only these clauses are checked; user, pass and user_data may stay unset. A reporter with no send
// interval fails here, because vx_reporter_new leaves it at 0.
void validate_contract(const vx_reporter *x)
{
    REPORTER_ASSERT(x->name);
    REPORTER_ASSERT(x->url);
    REPORTER_ASSERT(x->serialize);
    REPORTER_ASSERT(x->send_report);
    REPORTER_ASSERT(x->next_interval);
    REPORTER_ASSERT(x->send_interval > 0);
}

/* Waits until `to` on the camera clock, the quit flag or a wake-up; the
 * report time of the next pass. Real waits are cut into pieces of at most a
 * minute so a clock that is set while waiting is noticed. */
time_t wait_until(vx_reporter *r, time_t to)
{
    // The lock is held across the whole loop, and wait_for releases it while sleeping;
    // vx_reporter_wake raises the counter under this same lock.
    std::unique_lock<std::mutex> guard(g_wake_lock);
    while (!quitting()) {
        /* Counted before the clock is read: a wake-up that comes after
         * this cannot be missed. */
        unsigned seen = g_wake_count.load();
        time_t now = vx_clock_time();
        if (now >= to)
            break;
        /* No report time lies this far ahead unless the clock was set
         * back: report now, aligned to the corrected clock. */
        if (to - now > (time_t)r->send_interval * 2 + REPORTER_MAX_BACKOFF)
            return vx_reporter_first_time(now, r->align);
        // Example: with 150 seconds left, the loop sleeps 60, then 60, then 30, and reads the
        // clock after each sleep.
        long seconds = (long)(to - now) < 60 ? (long)(to - now) : 60;
        // The predicate ends the wait early on a wake-up or on quit; a plain timeout just loops so
        // the clock is read again.
        g_wake.wait_for(guard, std::chrono::seconds(seconds),
                        [seen] { return g_wake_count.load() != seen || quitting(); });
    }
    // On quit the requested time comes back unchanged, and reporter_thread's loop then ends.
    return to;
}

/* One report pass from next_interval's time up to `to`; the number of
 * consecutive failures afterwards. *good: every step answered as it should
 * (the pass reached `to`, or found nothing to send). */
int report_pass(vx_reporter *r, time_t to, int failures, bool *good)
{
    *good = false;
    // Cleared so that a reason from the previous pass is not reported again. Callbacks may write a
    // more specific reason, and the generic notes below only fill the field while it is still
    // empty.
    r->failure[0] = 0;
    time_t from = 0;
    if (r->next_interval(r, &from) != 0) {
        VX_LOG("Reporter %s: Failed determine last successful reporting time. Attempting again at %lu", r->name,
               (unsigned long)to);
        if (!r->failure[0])
            vx_reporter_note_failure(r, "could not learn how far the data was delivered");
        return failures + 1;
    }
    // Recording the starting point first lets the health page count pending minutes even if the
    // first chunk fails.
    reporter_health_delivered(r->health_slot, from);
    VX_LOG("Running report for %lu -- %lu", (unsigned long)from, (unsigned long)to);
    while (!quitting() && from < to) {
        uint32_t len = 0;
        // serialize moves from forward itself. The loop ends only when from reaches to, serialize
        // answers NOTHING_YET or fails, a send fails, or quit is set.
        int rc = r->serialize(r, r->current, r->buffer_size, &len, r->user_data, &from, to);
        if (rc == REPORTER_NOTHING_HERE) {
            reporter_health_delivered(r->health_slot, from);
            // An empty stretch moves on at once, with no pause and no send.
            continue;
        }
        if (rc == REPORTER_NOTHING_YET)
            break; /* the rest is not settled yet: the pass ends well */
        if (rc != 0) {
            vx_reporter_note_failure(r, "the report could not be built");
            // A document that cannot be built returns the count unchanged, so back-off does not
            // grow, and the pass is not good.
            return failures;
        }
        // The document is in current; spare is handed over as the callback's scratch buffer for
        // its encoding steps.
        if (r->send_report(r, r->spare, r->buffer_size, r->current, len) != 0) {
            if (!r->failure[0])
                vx_reporter_note_failure(r, "the server did not take the report");
            return failures + 1;
        }
        reporter_health_delivered(r->health_slot, from);
        reporter_health_sent(r->health_slot, vx_clock_time());
        failures = 0;
        // A one second pause between documents of the same pass.
        vx_clock_sleep_us(1000000);
    }
    *good = !quitting();
    return failures;
}

// Runs until quit, then frees the reporter it has owned since registration.
void reporter_thread(vx_reporter *r)
{
    vx_reporting backoff;
    vx_reporting_init(&backoff, r->send_interval);
    VX_LOG("Reporter %s: Running with send interval %d", r->name, r->send_interval);
    std::mt19937 random(std::random_device{}());
    // Example: now 1000 and align 300 give 901. That is already past, so the first pass runs at
    // once.
    time_t to = vx_reporter_first_time(vx_clock_time(), r->align);
    VX_LOG("First report time is set to %lu", (unsigned long)to);
    int failures = 0;
    while (!quitting()) {
        bool good = false;
        failures = report_pass(r, to, failures, &good);
        time_t now = vx_clock_time();
        // Example: to 901, interval 300 and now 1250 step to 1201 and then 1501, the first report
        // time after now.
        while (to <= now)
            to += r->send_interval;
        /* After a good pass the next report time is the one just reached:
         * adding the base delay on top of it reported at twice the
         * interval. Failures back off from now. */
        if (failures > 0)
            to = vx_reporting_next(&backoff, to, now, failures, (uint32_t)random());
        if (!quitting())
            reporter_health_pass(r->health_slot, good, r->failure, now, to, good ? 0 : failures);
        // May return an earlier, realigned time when the clock was set back.
        to = wait_until(r, to);
    }
    vx_reporter_free(r);
}

int setter(vx_reporter *r)
{
    // Returns 1 for null, so in `setter(r) || (...)` the assignment is skipped and 1 is returned;
    // otherwise the comma expression assigns and yields 0.
    return r ? 0 : 1;
}

} // namespace

void vx_reporter_init(std::atomic<int> *doquit)
{
    REPORTER_ASSERT(doquit);
    g_doquit = doquit;
    VX_LOG("Running reporter init!");
    // Read only here: later changes to these settings take effect after a shutdown and another
    // init.
    g_proxy_enabled = settings_int(SET_WR_PROXY_ENABLED);
    g_proxy_host = settings_text(SET_WR_PROXY);
    g_proxy_port = settings_text(SET_WR_PROXY_PORT);
    g_proxy_user = settings_text(SET_WR_PROXY_USER);
    g_proxy_pass = settings_text(SET_WR_PROXY_PASS);
}

void vx_reporter_shutdown(void)
{
    /* A transfer in progress ends now instead of at its time limit. */
    web_client_abort(1);
    // Waiting threads see the quit flag at once instead of after up to a minute of sleep.
    vx_reporter_wake();
    std::lock_guard<std::mutex> guard(g_threads_lock);
    for (int k = 0; k < g_thread_count; k++) {
        try {
            g_threads[k].join();
        } catch (const std::system_error &e) {
            VX_LOG("Error when joining reporting threads: %s", e.what());
        }
    }
    // Resetting the count lets register fill the array again after a later init.
    g_thread_count = 0;
    reporter_health_clear();
    web_client_abort(0);
    g_proxy_host.clear();
    g_proxy_port.clear();
    g_proxy_user.clear();
    g_proxy_pass.clear();
    g_proxy_enabled = 0;
}

void vx_reporter_wake(void)
{
    {
        std::lock_guard<std::mutex> hold(g_wake_lock);
        // Raised under the wake lock: a thread that has read the counter holds this lock until it
        // waits, so the raise cannot fall between its clock check and its wait.
        g_wake_count++;
    }
    g_wake.notify_all();
}

vx_reporter *vx_reporter_new(const char *name, int32_t align)
{
    REPORTER_ASSERT(name);
    // new with nothrow gives null instead of throwing. The record is value-initialised, so texts
    // and callbacks are null and send_interval is 0.
    vx_reporter *r = new (std::nothrow) vx_reporter();
    if (!r)
        return nullptr;
    r->name = strdup(name);
    r->timeout = REPORTER_TIMEOUT;
    r->buffer_size = REPORTER_BUFFER_SIZE;
    r->align = align;
    // current and spare point into the record's own buffers, so a copied record would still point
    // into the original.
    r->current = r->buffer_a;
    r->spare = r->buffer_b;
    // With -1, every reporter_health call returns at once until registration opens a slot.
    r->health_slot = -1;
    return r;
}

void vx_reporter_free(vx_reporter *r)
{
    if (!r)
        return;
    free(r->name);
    free(r->user);
    free(r->pass);
    free(r->url);
    delete r;
}

int vx_reporter_set_credentials(vx_reporter *r, const char *url, const char *user, const char *pass)
{
    if (!r)
        return 1;
    // The old texts are freed first; passing null for a text leaves it unset.
    free(r->url);
    free(r->user);
    free(r->pass);
    r->url = copy_or_null(url);
    r->user = copy_or_null(user);
    r->pass = copy_or_null(pass);
    return 0;
}

int vx_reporter_set_insecure(vx_reporter *r, int32_t insecure)
{
    return setter(r) || (r->insecure = insecure, 0);
}
int vx_reporter_set_send_interval(vx_reporter *r, int32_t seconds)
{
    return setter(r) || (r->send_interval = seconds, 0);
}
int vx_reporter_set_serialize(vx_reporter *r, vx_serialize_fn fn)
{
    return setter(r) || (r->serialize = fn, 0);
}
int vx_reporter_set_next_interval(vx_reporter *r, vx_next_interval_fn fn)
{
    return setter(r) || (r->next_interval = fn, 0);
}
int vx_reporter_set_send_report(vx_reporter *r, vx_send_report_fn fn)
{
    return setter(r) || (r->send_report = fn, 0);
}
int vx_reporter_set_user_data(vx_reporter *r, void *user_data)
{
    return setter(r) || (r->user_data = user_data, 0);
}

const char *vx_reporter_name(const vx_reporter *r)
{
    return r && r->name ? r->name : "";
}
const char *vx_reporter_user(const vx_reporter *r)
{
    return r && r->user ? r->user : "";
}
const char *vx_reporter_pass(const vx_reporter *r)
{
    return r && r->pass ? r->pass : "";
}
const char *vx_reporter_url(const vx_reporter *r)
{
    return r && r->url ? r->url : "";
}
bool vx_reporter_has_login(const vx_reporter *r)
{
    // True only when both user and pass are set; the url is not checked.
    return r && r->user && r->pass;
}
const char *vx_reporter_proxy_host(void)
{
    return g_proxy_host.c_str();
}
const char *vx_reporter_proxy_port(void)
{
    return g_proxy_port.c_str();
}
const char *vx_reporter_proxy_user(void)
{
    return g_proxy_user.c_str();
}
const char *vx_reporter_proxy_pass(void)
{
    return g_proxy_pass.c_str();
}
int vx_reporter_proxy_enabled(void)
{
    return g_proxy_enabled;
}

void vx_reporter_note_failure(vx_reporter *r, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // vsnprintf truncates to 159 characters plus the terminator.
    vsnprintf(r->failure, sizeof r->failure, fmt, args);
    va_end(args);
}

void vx_reporter_swap_buffers(vx_reporter *r)
{
    char *t = r->current;
    r->current = r->spare;
    r->spare = t;
}

static int base64_failed(const vx_reporter *r, int rc)
{
    if (rc == VX_OUT_OF_MEMORY)
        VX_LOG("Reporter %s: Base64 out of memory", r->name);
    else
        VX_LOG("Reporter %s: Base64 encoding failed", r->name);
    return 1;
}

int vx_reporter_base64(vx_reporter *r, uint32_t *len)
{
    size_t out = 0;
    // Base64 output must fit in buffer_size, and on failure the current buffer is left as it was.
    // A 10240-byte buffer holds text for at most 7680 input bytes.
    int rc = vx_base64_encode((const unsigned char *)r->current, *len, r->spare, r->buffer_size, &out);
    if (rc != VX_OK)
        return base64_failed(r, rc);
    *len = (uint32_t)out;
    // After the swap, the text is in current and the raw document lies in spare.
    vx_reporter_swap_buffers(r);
    return 0;
}

int vx_reporter_encipher_base64(vx_reporter *r, uint32_t *len)
{
    // The enciphered bytes go into spare, and the base64 of them goes back into current, so no
    // swap is needed and the buffers keep their roles.
    size_t n = vx_cipher_apply((const unsigned char *)r->current, *len, (unsigned char *)r->spare, r->buffer_size);
    size_t out = 0;
    int rc = vx_base64_encode((const unsigned char *)r->spare, n, r->current, r->buffer_size, &out);
    if (rc != VX_OK)
        return base64_failed(r, rc);
    *len = (uint32_t)out;
    return 0;
}

int vx_reporter_register(vx_reporter **ref)
{
    REPORTER_ASSERT(ref && *ref);
    vx_reporter *r = *ref;
    validate_contract(r);
    std::lock_guard<std::mutex> guard(g_threads_lock);
    // Past REPORTER_MAX registrations, or when the thread cannot start, the caller keeps ownership
    // and must free the record.
    if (g_thread_count < REPORTER_MAX) {
        try {
            // The slot is opened before the thread starts, so the thread's first health calls find
            // it. A -1 from a full table only turns those calls into no-ops.
            r->health_slot = reporter_health_open(r->name, r->send_interval, vx_clock_time());
            // std::thread throws std::system_error when it cannot start a thread; the slot is then
            // closed again.
            g_threads[g_thread_count] = std::thread(reporter_thread, r);
            g_thread_count++;
            VX_LOG("Registered reporter '%s'", r->name);
            *ref = nullptr;
            return 0;
        } catch (const std::system_error &) {
            reporter_health_close(r->health_slot);
            r->health_slot = -1;
        }
    }
    VX_LOG("Failed to register reporter '%s'", r->name);
    return 1;
}

time_t report_queue_limit(time_t from, time_t now)
{
    // Example: now 10000000 gives oldest 1964800, so any older from is moved up to it.
    time_t oldest = now - REPORTER_CATCH_UP;
    if (from >= oldest)
        return from;
    VX_LOG("Last report was too long ago. Fast forwarding to %lu", (unsigned long)oldest);
    return oldest;
}

time_t vx_reporter_first_time(time_t now, int32_t align)
{
    // With no alignment, the first report is one second from now.
    if (align <= 0)
        return now + 1;
    // Example: now 1000 and align 300 give 900 + 1 = 901.
    return now - now % align + 1;
}

static int32_t significant_bits(int32_t v)
{
    // Counts the bits up to the highest set one: 5 gives 3, and 0 or negative gives 0.
    int32_t bits = 0;
    for (; v > 0; v >>= 1)
        bits++;
    return bits;
}

void vx_reporting_init(vx_reporting *s, int32_t b)
{
    if (b > 0 && b < 3600) {
        s->base_delay = b;
        s->jitter = b / 3;
        // Example: b 300 gives jitter 100 and (7200 - 100) / 300 / 2 = 11, which has 4 bits, so
        // max_shift is 4. The largest delay is then 300 << 4 = 4800, plus up to 100 of jitter,
        // below 7200.
        s->max_shift = significant_bits(((REPORTER_MAX_BACKOFF - s->jitter) / b) / 2);
        return;
    }
    VX_LOG("Forcing base_delay %d", REPORTER_FORCED_BASE);
    // Forced values: 660 << 3 = 5280, plus up to 220 of jitter, also stays below 7200.
    s->base_delay = REPORTER_FORCED_BASE;
    s->jitter = REPORTER_FORCED_BASE / 3;
    s->max_shift = 3;
}

time_t vx_reporting_next(const vx_reporting *s, time_t to, time_t now, int failures, uint32_t r)
{
    // Jitter is uniform-ish in 0..s->jitter inclusive: with jitter 100, r % 101.
    time_t jitter = (time_t)(r % (uint32_t)(s->jitter + 1));
    if (failures <= 0)
        return to + s->base_delay;
    if (failures == 1)
        return now + jitter;
    int shift = failures - 2 < s->max_shift ? failures - 2 : s->max_shift;
    // Example: with b 300 and max_shift 4, three failures give shift 1, so now + 600 + jitter; ten
    // failures are capped at shift 4, so now + 4800 + jitter.
    return now + ((time_t)s->base_delay << shift) + jitter;
}
