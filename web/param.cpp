/* param: configuration answered from the package defaults until the camera's
 * parameter service is wired in; the error table of status messages. */
#include "web/param.h"

#include "common/vx_log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>

// Size of each thread's read buffer: vx_param_get returns at most 10239 bytes of a value plus the
// terminator.
#define PARAM_BUF_SIZE 10240
#define PARAM_MAX_ERRORS 10

static std::mutex g_store;
static std::map<std::string, std::string> g_values;
// Raised by synchronised writes and by param_cleanup; only param_changed clears it.
static std::atomic<int> g_changed{0};

// A slot is free while code is null; both pointers are kept as given, so the strings must outlive
// the slot.
struct ErrorSlot {
    const char *code;
    const char *message;
};
static ErrorSlot g_errors[PARAM_MAX_ERRORS];
static std::mutex g_errors_lock;

static pthread_key_t vx_param_get_buf_key;
static pthread_once_t g_key_once = PTHREAD_ONCE_INIT;

static void make_key(void)
{
    pthread_key_create(&vx_param_get_buf_key, free);
}

char *param_thread_buffer(void)
{
    pthread_once(&g_key_once, make_key);
    char *buf = (char *)pthread_getspecific(vx_param_get_buf_key);
    if (!buf) {
        // calloc zero-fills, so a new buffer reads as ""; on failure null is returned and
        // vx_param_get answers "".
        buf = (char *)calloc(1, PARAM_BUF_SIZE);
        if (!buf)
            return nullptr;
        pthread_setspecific(vx_param_get_buf_key, buf);
    }
    return buf;
}

static const struct {
    const char *name, *value;
} k_defaults[] = {
    {"Counter.Name", "Vistrel demo"},
    {"Counter.Enabled", "1"},
    {"Counter.MaxFcnt", "1000"},
    {"Counter.ConvSpeed", "2"},
    {"Counter.EventsEnabled", "1"},
    {"Camera.AspectRatio", "4_3"},
    {"Limits.AbsSumLower", "55"},
    {"Limits.AbsSumUpper", "75"},
    {"Limits.LumLower", "75"},
    {"Limits.LumUpper", "90"},
    {"Limits.FpsNightLimit", "1.0"},
    {"Limits.FpsNightChecks", "5"},
    {"root.Brand.Brand", "Orvo"},
    {"root.Brand.ProdNbr", "Q1615"},
    {"root.Properties.System.SerialNumber", "ACCC8E0A1B2C"},
};

// Discards all writes, restores k_defaults and empties the message table, taking g_store before
// g_errors_lock.
int param_init(void)
{
    std::lock_guard<std::mutex> hold(g_store);
    g_values.clear();
    for (const auto &d : k_defaults)
        g_values[d.name] = d.value;
    std::lock_guard<std::mutex> hold_errors(g_errors_lock);
    memset(g_errors, 0, sizeof g_errors);
    return 0;
}

void param_cleanup(void)
{
    // Nothing is freed: the only effect is raising the change flag, so the next param_changed
    // returns 1.
    VX_LOG("param_cleanup() !! ignored;\n");
    g_changed = 1;
}

const char *vx_param_get(const char *name)
{
    // The value is copied into this thread's buffer so it outlives the lock; the same thread's
    // next read overwrites it.
    char *buf = param_thread_buffer();
    if (!buf)
        return "";
    std::lock_guard<std::mutex> hold(g_store);
    // Fills the defaults on demand while the store is still empty, as before param_init has run.
    if (g_values.empty())
        for (const auto &d : k_defaults)
            g_values[d.name] = d.value;
    auto it = name ? g_values.find(name) : g_values.end();
    if (it == g_values.end()) {
        buf[0] = 0;
        return buf;
    }
    strncpy(buf, it->second.c_str(), PARAM_BUF_SIZE - 1);
    buf[PARAM_BUF_SIZE - 1] = 0;
    return buf;
}

int vx_param_set_ex(const char *name, const char *value, int sync)
{
    std::lock_guard<std::mutex> hold(g_store);
    if (name) {
        // operator[] first inserts an unknown name with an empty value, so a new name set to "" or
        // null is stored yet returns PARAM_UNCHANGED.
        std::string &v = g_values[name];
        if (v == (value ? value : "")) {
            VX_LOG("%s was unchanged", name);
            return PARAM_UNCHANGED;
        }
        VX_LOG("Setting %s", name);
        v = value ? value : "";
    }
    // Also reached with a null name, so sync alone raises the flag; an unchanged value returned
    // above and never raises it.
    if (sync)
        g_changed = 1;
    return PARAM_OK;
}

int vx_param_set(const char *name, const char *value)
{
    return vx_param_set_ex(name, value, 1);
}

int param_changed(void)
{
    return g_changed.exchange(0);
}

void param_add_error(const char *code, const char *message)
{
    VX_LOG("%s", code);
    std::lock_guard<std::mutex> hold(g_errors_lock);
    // Duplicates are found by message text, not code: a second code for the same message is
    // dropped and the first stays.
    for (const auto &slot : g_errors)
        if (slot.code && strcmp(slot.message, message) == 0)
            return;
    for (auto &slot : g_errors)
        if (!slot.code) {
            slot = {code, message};
            return;
        }
}

void param_remove_error(const char *message)
{
    std::lock_guard<std::mutex> hold(g_errors_lock);
    for (auto &slot : g_errors)
        if (slot.code && strcmp(slot.message, message) == 0)
            slot = {nullptr, nullptr};
}

int param_errors(const char *codes[], const char *messages[], int max)
{
    std::lock_guard<std::mutex> hold(g_errors_lock);
    int n = 0;
    for (const auto &slot : g_errors)
        if (slot.code && n < max) {
            codes[n] = slot.code;
            messages[n] = slot.message;
            n++;
        }
    return n;
}

const char *param_serial(void)
{
    static std::string serial;
    static std::once_flag once;
    // call_once caches the first read for the life of the process; a later change of the
    // parameter, or an empty first answer, is never refreshed.
    std::call_once(once, [] { serial = vx_param_get("root.Properties.System.SerialNumber"); });
    return serial.c_str();
}

const char *param_model(void)
{
    static std::string model;
    static std::once_flag once;
    std::call_once(once, [] { model = vx_param_get("root.Brand.ProdNbr"); });
    return model.c_str();
}
