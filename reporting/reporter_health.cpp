/* reporter_health: the upload health records and their page (see
 * reporter_health.h). */
#include "reporting/reporter_health.h"

#include "common/json_writer.h"
#include "common/vx_clock.h"
#include "config/messages.h"
#include "reporting/reporter.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// One reporter's health. used marks the slot as taken; since restarts at every good pass and every
// document the server took.
struct slot {
    bool used;
    reporter_health h;
    time_t since;          /* start of the current stretch without a good pass */
    time_t delivered;      /* 0: not known yet */
    // The exact pointer from failing_message, kept so the same text is later handed to
    // param_remove_error.
    const char *message;   /* the failing message shown, or null */
};

// Guards g_slots. It is never held while the param message functions run.
std::mutex g_health_lock;
slot g_slots[REPORTER_MAX];

const char *failing_message(const char *name)
{
    // Matched by exact name; every other name shares one message.
    if (strcmp(name, "Webreport") == 0)
        return REPORTER_FAILING_WEBREPORT;
    if (strcmp(name, "Push") == 0)
        return REPORTER_FAILING_PUSH;
    return REPORTER_FAILING_OTHER;
}

/* Printable ASCII only: the text comes from a server's reply. */
void copy_text(char *out, size_t size, const char *text)
{
    size_t n = 0;
    for (const char *p = text ? text : ""; *p && n + 1 < size; p++)
        out[n++] = (unsigned char)*p < 0x20 || (unsigned char)*p >= 0x7f ? '?' : *p;
    out[n] = 0;
}

/* The copy of a slot as readers see it, pending minutes as of now. */
reporter_health snapshot(const slot &s, time_t now)
{
    reporter_health h = s.h;
    // Example: delivered 1000 and now 1250 give 4 minutes. A clock behind the delivered time gives
    // 0, and an unknown point gives -1.
    h.pending_minutes = s.delivered ? (int32_t)((now > s.delivered ? now - s.delivered : 0) / 60) : -1;
    return h;
}

void write_time(json_writer *w, const char *key, time_t t)
{
    char text_key[48], text[64] = "";
    // Zero or negative times are written as 0 with an empty text. The number is cut to 32 bits.
    json_ulong(w, key, (uint32_t)(t > 0 ? t : 0));
    if (t > 0) {
        struct tm tm;
        vx_clock_local(t, &tm);
        // strftime returns 0 when the text does not fit, and the text is then left empty.
        if (!strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &tm))
            text[0] = 0;
    }
    snprintf(text_key, sizeof text_key, "%s_text", key);
    json_string_escaped(w, text_key, text);
}

} // namespace

int reporter_health_open(const char *name, int interval, time_t now)
{
    std::lock_guard<std::mutex> hold(g_health_lock);
    for (int k = 0; k < REPORTER_MAX; k++) {
        slot &s = g_slots[k];
        if (s.used)
            continue;
        // The whole slot is reset, so a previous occupant's times and message do not carry over.
        s = slot{};
        s.used = true;
        copy_text(s.h.name, sizeof s.h.name, name);
        s.h.interval = interval;
        s.since = now;
        return k;
    }
    // All REPORTER_MAX slots are taken.
    return -1;
}

void reporter_health_close(int slot_index)
{
    // Out-of-range indexes, including the -1 of an unregistered reporter, are ignored.
    if (slot_index < 0 || slot_index >= REPORTER_MAX)
        return;
    std::lock_guard<std::mutex> hold(g_health_lock);
    g_slots[slot_index] = slot{};
}

void reporter_health_delivered(int slot_index, time_t until)
{
    if (slot_index < 0 || slot_index >= REPORTER_MAX)
        return;
    std::lock_guard<std::mutex> hold(g_health_lock);
    g_slots[slot_index].delivered = until;
}

void reporter_health_sent(int slot_index, time_t now)
{
    if (slot_index < 0 || slot_index >= REPORTER_MAX)
        return;
    std::lock_guard<std::mutex> hold(g_health_lock);
    g_slots[slot_index].h.last_success = now;
    // A document the server took restarts the failing stretch even while later chunks fail.
    g_slots[slot_index].since = now;
}

void reporter_health_pass(int slot_index, bool good, const char *failure, time_t now, time_t next, int failures)
{
    if (slot_index < 0 || slot_index >= REPORTER_MAX)
        return;
    const char *add = nullptr, *remove = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_health_lock);
        slot &s = g_slots[slot_index];
        s.h.next_attempt = next;
        s.h.failures = failures;
        if (good) {
            s.h.last_success = now;
            s.since = now;
        } else {
            s.h.last_failure = now;
            copy_text(s.h.last_error, sizeof s.h.last_error, failure && *failure ? failure : "failed");
        }
        /* Two intervals without a good pass, the latest one failed. */
        bool failing = !good && now - s.since >= 2 * (time_t)s.h.interval;
        if (failing && !s.message)
            add = s.message = failing_message(s.h.name);
        else if (!failing && s.message) {
            remove = s.message;
            s.message = nullptr;
        }
        s.h.failing = failing;
    }
    /* The message table has a lock of its own: never taken inside ours. */
    if (add)
        param_add_error(REPORTER_FAILING_CODE, add);
    if (remove)
        param_remove_error(remove);
}

void reporter_health_clear(void)
{
    // The shown messages are gathered under the lock and removed after it is released.
    const char *shown[REPORTER_MAX];
    int n = 0;
    {
        std::lock_guard<std::mutex> hold(g_health_lock);
        for (slot &s : g_slots) {
            if (s.message)
                shown[n++] = s.message;
            s = slot{};
        }
    }
    for (int k = 0; k < n; k++)
        param_remove_error(shown[k]);
}

int reporter_health_count(void)
{
    std::lock_guard<std::mutex> hold(g_health_lock);
    int n = 0;
    for (const slot &s : g_slots)
        n += s.used ? 1 : 0;
    return n;
}

int reporter_health_get(int idx, reporter_health *out)
{
    time_t now = vx_clock_time();
    std::lock_guard<std::mutex> hold(g_health_lock);
    int seen = 0;
    for (const slot &s : g_slots) {
        if (!s.used)
            continue;
        // idx counts only used slots, so a reporter's index shifts when an earlier slot is closed.
        if (seen++ == idx) {
            *out = snapshot(s, now);
            return 0;
        }
    }
    return 1;
}

const char *reporter_health_page(void *, const char *, size_t *outlen)
{
    reporter_health list[REPORTER_MAX];
    int n = 0;
    time_t now = vx_clock_time();
    {
        std::lock_guard<std::mutex> hold(g_health_lock);
        // Snapshots are taken under the lock; the JSON is built after the lock is released.
        for (const slot &s : g_slots)
            if (s.used)
                list[n++] = snapshot(s, now);
    }
    // About 900 bytes are allowed per reporter, plus 128 for the enclosing object.
    char reply[REPORTER_MAX * 900 + 128];
    json_writer w;
    json_init(&w, reply, sizeof reply, 0, 0);
    w.options = JSON_COMPACT | JSON_TIGHT_KEYS;
    json_object_open(&w, nullptr);
    json_ulong(&w, "now", (uint32_t)now);
    json_array_open(&w, "reporters");
    for (int k = 0; k < n; k++) {
        const reporter_health &h = list[k];
        json_object_open(&w, nullptr);
        json_string_escaped(&w, "name", h.name);
        json_int(&w, "interval", h.interval);
        write_time(&w, "last_success", h.last_success);
        write_time(&w, "last_failure", h.last_failure);
        json_string_escaped(&w, "error", h.last_error);
        write_time(&w, "next_attempt", h.next_attempt);
        json_int(&w, "pending_minutes", h.pending_minutes);
        json_int(&w, "failures", h.failures);
        json_bool(&w, "failing", h.failing);
        json_object_close(&w);
    }
    json_array_close(&w);
    json_object_close(&w);
    *outlen = json_length(&w);
    return vx_page_own(reply, *outlen);
}
