/* vx_event: declares the service's events in the camera's topic tree and
 * sends their values through the one event handler of the process. */
#include "export/vx_event.h"

#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "platform/lib/event.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>

#define EVENT_NAMESPACE "tnsorvo"
#define EVENT_TOPIC0 "DeviceApplicationHost"

/* The handler is shared by the declaring and the sending thread. */
static std::atomic<ov_event_handler *> g_handler{nullptr};
/* Default topic word; read and written by the thread that declares. */
static std::mutex g_topic_lock;
// Heap copy owned by this file. Each successful vx_event_init replaces it and vx_event_cleanup
// frees it. vx_event_declare falls back to it when it gets no topic word or an empty one.
static char *g_topic_word;
/* Per-thread 4-byte buffer holding the time of a trigger; made once per
 * process, each thread's buffer freed when the thread ends. */
static pthread_key_t g_time_key;
// Set once and never cleared. vx_event_cleanup does not delete the key, so a later vx_event_init
// reuses it.
static std::atomic<bool> g_time_key_made{false};

/* Programming errors stop the process in release builds too, with the
 * message shape of assert(). */
[[noreturn]] static void event_assert_fail(const char *expr, const char *file, int line, const char *func)
{
    fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", program_invocation_short_name, file, line, func, expr);
    fflush(stderr);
    abort();
}

// Number of bytes vx_event_declare copies as the default value. A string counts its terminator, so
// "ab" gives 3. A bool takes the size of an int.
size_t event_value_type_size(VX_EVENT_TYPE type, const void *value)
{
    switch (type) {
    case VX_EVENT_TYPE_INT: return 4;
    case VX_EVENT_TYPE_DOUBLE: return 8;
    case VX_EVENT_TYPE_STRING: return strlen((const char *)value) + 1;
    case VX_EVENT_TYPE_BOOL: return 4;
    }
    // Reached only when type holds a value outside the enum, since every listed case returns.
    VX_LOG("UNKNOWN VX_EVENT_TYPE");
    event_assert_fail("0", __FILE__, __LINE__, __func__);
}

static ov_event_value_type platform_type(VX_EVENT_TYPE type)
{
    switch (type) {
    case VX_EVENT_TYPE_INT: return OV_EVENT_TYPE_INT;
    case VX_EVENT_TYPE_DOUBLE: return OV_EVENT_TYPE_DOUBLE;
    case VX_EVENT_TYPE_STRING: return OV_EVENT_TYPE_STRING;
    case VX_EVENT_TYPE_BOOL: return OV_EVENT_TYPE_BOOL;
    }
    VX_LOG("UNKNOWN VX_EVENT_TYPE");
    event_assert_fail("0", __FILE__, __LINE__, __func__);
}

static const char *error_text(const GError *err)
{
    return err && err->message ? err->message : "NO ERROR SET";
}

// Returns 0 or 1. It may run again: the new handler and topic word replace the old ones. A null
// topic_word fails after the handler is made, and that handler is then freed.
int vx_event_init(const char *topic_word)
{
    {
        std::lock_guard<std::mutex> guard(g_topic_lock);
        // The key is created under the lock, so concurrent first calls create it only once.
        if (!g_time_key_made) {
            if (pthread_key_create(&g_time_key, free) != 0) {
                VX_LOG("Failed to create thread local variables");
                return 1;
            }
            g_time_key_made = true;
        }
    }
    ov_event_handler *handler = ov_event_handler_new();
    if (!handler) {
        VX_LOG("Failed to create event handler!");
        return 1;
    }
    char *word = topic_word ? strdup(topic_word) : nullptr;
    if (!word) {
        ov_event_handler_free(handler);
        VX_LOG("Failed to create event handler!");
        return 1;
    }
    {
        std::lock_guard<std::mutex> guard(g_topic_lock);
        free(g_topic_word);
        g_topic_word = word;
    }
    // The exchange publishes the new handler to sending threads before the previous one is freed.
    ov_event_handler_free(g_handler.exchange(handler));
    VX_LOG("Initialization of events was successful!");
    return 0;
}

void vx_event_cleanup(void)
{
    {
        std::lock_guard<std::mutex> guard(g_topic_lock);
        free(g_topic_word);
        g_topic_word = nullptr;
    }
    ov_event_handler_free(g_handler.exchange(nullptr));
    VX_LOG("Cleanup of events was successful");
}

/* "Queue full" -> "QueueFull". */
static std::string camel_name(const char *name)
{
    // Spaces are dropped and the character after them is upper-cased. Nothing else changes, so
    // "queue full" gives "queueFull" and a run of spaces acts like one.
    std::string out;
    bool upper = false;
    for (const char *p = name; *p; p++) {
        if (*p == ' ') {
            upper = true;
            continue;
        }
        out += upper ? (char)toupper((unsigned char)*p) : *p;
        upper = false;
    }
    return out;
}

static ov_event_key_value_set *value_set(const vx_event_t *ev, const void *value, GError **err)
{
    ov_event_key_value_set *set = ov_event_key_value_set_new();
    // If the set cannot be allocated, null is returned with err left unset. vx_event_declare logs
    // that case as "Null keyset!".
    if (set && !ov_event_key_value_set_add_key_value(set, ev->key, nullptr, value, platform_type(ev->type), err)) {
        ov_event_key_value_set_free(set);
        return nullptr;
    }
    return set;
}

void vx_event_free(vx_event_t *ev)
{
    if (!ev)
        return;
    free(ev->value);
    free(ev->key);
    free(ev);
}

vx_event_t *vx_event_declare(const char *topic_word, const char *name, const char *key, VX_EVENT_TYPE type,
                             const void *value, int stateless)
{
    std::string word;
    {
        std::lock_guard<std::mutex> guard(g_topic_lock);
        // A non-empty argument wins, then the word from init, then "". The copy is taken under the
        // lock because init and cleanup replace the stored word.
        word = topic_word && *topic_word ? topic_word : (g_topic_word ? g_topic_word : "");
    }
    VX_LOG("Registering event %s-%s", word.c_str(), name ? name : "");

    vx_event_t *ev = (vx_event_t *)calloc(1, sizeof *ev);
    // If name, key or value is missing, ev->key stays null, so the check below frees ev and fails.
    if (ev && name && key && value) {
        size_t size = event_value_type_size(type, value);
        ev->type = type;
        ev->key = strdup(key);
        ev->value = malloc(size);
        if (ev->value)
            memcpy(ev->value, value, size);
    }
    if (!ev || !ev->key || !ev->value) {
        VX_LOG("Failed to properly instanciate object!");
        vx_event_free(ev);
        return nullptr;
    }
    VX_LOG("default value copied");

    GError *err = nullptr;
    // For word "Counter" and name "Queue full" this gives "Counter-QueueFull".
    std::string topic1 = word + "-" + camel_name(name);
    ov_event_key_value_set *set = value_set(ev, ev->value, &err);
    if (!set) {
        if (err)
            VX_LOG("Failed to generate set for event: %s", error_text(err));
        else
            VX_LOG("Null keyset!");
        g_clear_error(&err);
        vx_event_free(ev);
        return nullptr;
    }
    // The variadic list is four fields per entry, and a typed null pointer ends it.
    if (!ov_event_key_value_set_add_key_values(set, &err, "topic0", EVENT_NAMESPACE, EVENT_TOPIC0,
                                               (int)OV_EVENT_TYPE_STRING, "topic1", EVENT_NAMESPACE, topic1.c_str(),
                                               (int)OV_EVENT_TYPE_STRING, (const char *)nullptr) ||
        !ov_event_key_value_set_mark_as_data(set, ev->key, nullptr, &err)) {
        VX_LOG("Failed to generate set for event: %s", error_text(err));
        g_clear_error(&err);
        ov_event_key_value_set_free(set);
        vx_event_free(ev);
        return nullptr;
    }
    // The declaration id is stored in ev->declaration, and vx_event_send uses it for every later
    // send.
    gboolean ok = ov_event_handler_declare(g_handler.load(), set, stateless ? TRUE : FALSE, &ev->declaration, nullptr,
                                           nullptr, &err);
    // The set is freed whether or not the declaration succeeded.
    ov_event_key_value_set_free(set);
    if (!ok) {
        VX_LOG("Failed to declare event: %s", error_text(err));
        g_clear_error(&err);
        vx_event_free(ev);
        return nullptr;
    }
    return ev;
}

int vx_event_send(vx_event_t *ev, const void *value)
{
    if (!ev) {
        VX_LOG("Failed to send event: %s.", "no such event");
        return 1;
    }
    GError *err = nullptr;
    // A null value sends the default copied at declaration.
    ov_event_key_value_set *set = value_set(ev, value ? value : ev->value, &err);
    if (!set) {
        VX_LOG("Failed generating set");
        g_clear_error(&err);
        return 1;
    }
    ov_event *event = ov_event_new(set, nullptr);
    // If ov_event_new fails, ok is false with err unset, so the log shows "NO ERROR SET".
    gboolean ok = event && ov_event_handler_send_event(g_handler.load(), ev->declaration, event, &err);
    if (!ok)
        VX_LOG("Failed to send event: %s.", error_text(err));
    g_clear_error(&err);
    // Both the event and the set are freed on every path, after the send result has been taken.
    ov_event_free(event);
    ov_event_key_value_set_free(set);
    return ok ? 0 : 1;
}

/* The calling thread's time buffer, set to now; null when it cannot be made. */
static int *thread_time_now(void)
{
    // Before the first successful vx_event_init no key exists, so this returns null and trigger
    // calls fail.
    int *buf = g_time_key_made ? (int *)pthread_getspecific(g_time_key) : nullptr;
    if (!buf && g_time_key_made) {
        buf = (int *)malloc(sizeof *buf);
        // Once registered with the key, the buffer is released by free when the thread exits. If
        // registration fails, it is freed here instead.
        if (buf && pthread_setspecific(g_time_key, buf) != 0) {
            free(buf);
            buf = nullptr;
        }
    }
    if (buf)
        *buf = (int)vx_clock_time();
    return buf;
}

vx_event_t *vx_event_declare_trigger(const char *topic_word, const char *name)
{
    int *now = thread_time_now();
    if (!now) {
        VX_LOG("Failed to create thread local variables");
        return nullptr;
    }
    // A trigger is a stateless event with the single int key "timestamp", whose default is the
    // time of declaration.
    return vx_event_declare(topic_word, name, "timestamp", VX_EVENT_TYPE_INT, now, 1);
}

int vx_event_send_trigger(vx_event_t *ev)
{
    int *now = thread_time_now();
    if (!now) {
        VX_LOG("Failed to create thread local variables");
        return 1;
    }
    // Each send carries the sending thread's current time, not the declared default.
    return vx_event_send(ev, now);
}
