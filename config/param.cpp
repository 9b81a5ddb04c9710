/* param: reads and writes through the camera's parameter service, with the
 * passwords routed to the secrets storage; the change flag. */
#include "config/param.h"

#include "common/vx_log.h"
#include "platform/lib/parameter.h"
#include "config/param_internal.h"
#include "config/secrets.h"
#include "config/messages.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

std::mutex g_param_mutex;
// Null until param_init opens the service and again after param_cleanup; while it is null every
// read yields "" and every platform write fails.
static ov_parameter *g_handle;
static ov_parameter_error g_error;
// Raised by synchronised writes, by param_cleanup and by param_raise_changed; param_changed reads
// and clears it.
static std::atomic<int> g_changed{0};


static pthread_key_t vx_param_get_buf_key;
static pthread_once_t g_key_once = PTHREAD_ONCE_INIT;

static void make_key(void)
{
    pthread_key_create(&vx_param_get_buf_key, free);
}

// pthread_once creates the key even before param_init runs. calloc makes a fresh buffer read as
// "", and null is returned when allocation fails.
char *param_thread_buffer(void)
{
    pthread_once(&g_key_once, make_key);
    char *buf = (char *)pthread_getspecific(vx_param_get_buf_key);
    if (!buf) {
        buf = (char *)calloc(1, PARAM_BUF_SIZE);
        if (!buf)
            return nullptr;
        pthread_setspecific(vx_param_get_buf_key, buf);
    }
    return buf;
}

// The name is copied, cut to size - 1 characters, and then only its first dot becomes '0':
// "Counter.Roi" gives "Counter0Roi" and "A.B.C" gives "A0B.C". A null name, a size of 0 or a name
// with no dot gives 1.
int param_map_name(const char *name, char *out, size_t size)
{
    if (!name || size == 0)
        return 1;
    size_t len = strlen(name);
    if (len >= size)
        len = size - 1;
    memcpy(out, name, len);
    out[len] = 0;
    if (strncmp(out, "root.", 5) == 0)
        return 0;
    char *dot = strchr(out, '.');
    if (!dot)
        return 1;
    *dot = '0';
    return 0;
}

// Only logs; a change made through the service does not raise the change flag here.
static void on_change(const char *name, const char *value, void *)
{
    VX_LOG("Orvo reports that %s has been set to %s succesfully.", name, value);
}

static void register_callbacks(void)
{
    GList *names = nullptr;
    if (!ov_parameter_list(g_handle, &names, &g_error)) {
        VX_LOG("Could not get param list");
        return;
    }
    for (GList *l = names; l; l = l->next) {
        const char *name = (const char *)l->data;
        if (!ov_parameter_register_callback(g_handle, name, on_change, nullptr, &g_error))
            VX_LOG("Param change callback registering failed for %s: %s (%d)", name, g_error.message, g_error.code);
    }
    g_list_free(names);
}

// The secrets are loaded under the store mutex before the service is opened. A failed open is only
// logged, so this always returns 0.
int param_init(void)
{
    {
        std::lock_guard<std::mutex> hold(g_param_mutex);
        vx_secret_init();
        vx_secret_add_default_names();
    }
    pthread_once(&g_key_once, make_key);
    g_handle = ov_parameter_new("viru", &g_error);
    if (!g_handle)
        VX_LOG("Could not initiate ovparameter: %s (%d)", g_error.message, g_error.code);
    else
        register_callbacks();
    param_clear_errors();
    return 0;
}

// The secrets are saved before they are freed. The flag is raised, and the handle is nulled so
// that later calls see no service instead of a freed one.
void param_cleanup(void)
{
    std::lock_guard<std::mutex> hold(g_param_mutex);
    vx_secret_save();
    vx_secret_free();
    g_changed = 1;
    param_device_cleanup();
    ov_parameter_free(g_handle);
    g_handle = nullptr;
}

/* The value of an already mapped name, into buf; "" when unknown. Caller
 * holds the store mutex. */
static const char *platform_get(const char *mapped, char *buf)
{
    // buf must hold PARAM_BUF_SIZE bytes; a longer value is cut to PARAM_BUF_SIZE - 1 characters.
    buf[0] = 0;
    if (!g_handle)
        return buf;
    char *value = ov_parameter_get(g_handle, mapped, &g_error);
    if (!value)
        return buf;
    strncpy(buf, value, PARAM_BUF_SIZE - 1);
    buf[PARAM_BUF_SIZE - 1] = 0;
    g_free(value);
    return buf;
}

const char *vx_param_get(const char *name)
{
    char *buf = param_thread_buffer();
    if (!buf)
        return "";
    // The lock is taken only after the buffer exists. The buffer belongs to the calling thread, so
    // the returned pointer is not shared with other readers.
    std::lock_guard<std::mutex> hold(g_param_mutex);
    buf[0] = 0;
    if (!name)
        return buf;
    if (vx_secret_is_secret_name(name)) {
        /* Passwords never reach the platform service. */
        const char *secret = vx_secret_get(name);
        if (secret) {
            strncpy(buf, secret, PARAM_BUF_SIZE - 1);
            buf[PARAM_BUF_SIZE - 1] = 0;
        }
        return buf;
    }
    char mapped[512];
    if (param_map_name(name, mapped, sizeof mapped) != 0)
        return buf;
    return platform_get(mapped, buf);
}

static void mark_synchronised(void)
{
    vx_secret_save();
    g_changed = 1;
}

/* A password is on disk before its write is answered, synchronised or not,
 * so a crash right after cannot lose it; a save that fails takes the old
 * value back and fails the write. Caller holds the store mutex. */
static int set_secret(const char *name, const char *value)
{
    const char *old = vx_secret_get(name);
    // Only the first VX_SECRET_FIELD_LEN characters are compared, so values that differ only
    // beyond that point count as unchanged and are not written.
    if (old && strncmp(old, value, VX_SECRET_FIELD_LEN) == 0)
        return PARAM_UNCHANGED;
    std::string before = old ? old : "";
    if (vx_secret_set(name, value) != 0)
        return PARAM_FAILED;
    if (vx_secret_save() != 0) {
        VX_LOG("%s could not be saved", name);
        vx_secret_set(name, before.c_str());
        return PARAM_FAILED;
    }
    return PARAM_OK;
}

int vx_param_set_ex(const char *name, const char *value, int sync)
{
    if (!value)
        value = "";
    std::lock_guard<std::mutex> hold(g_param_mutex);
    // A null name writes nothing; with sync it only saves the secrets and raises the flag.
    if (!name) {
        if (sync)
            mark_synchronised();
        return PARAM_OK;
    }
    // A secret write raises the flag but does not save again, because set_secret has already saved
    // it.
    if (vx_secret_is_secret_name(name)) {
        int rc = set_secret(name, value);
        if (rc == PARAM_UNCHANGED)
            VX_LOG("%s was unchanged", name);
        else if (rc == PARAM_OK && sync)
            g_changed = 1;
        return rc;
    }
    if (!g_handle) {
        VX_LOG("Tried to use vx_param_set_ex without ovparam inited.");
        g_changed = 1;
        return PARAM_FAILED;
    }
    // The pseudo-parameter sync=1, written with sync set, is not stored; it acts like the
    // null-name case.
    if (strcmp(name, "sync") == 0 && strcmp(value, "1") == 0 && sync) {
        mark_synchronised();
        return PARAM_OK;
    }
    char mapped[512];
    if (param_map_name(name, mapped, sizeof mapped) != 0)
        return PARAM_FAILED;
    char *current = (char *)malloc(PARAM_BUF_SIZE);
    if (!current)
        return PARAM_FAILED;
    int rc;
    // When the current value is equal, PARAM_UNCHANGED is returned without writing and without
    // raising the flag.
    if (strcmp(platform_get(mapped, current), value) == 0) {
        VX_LOG("%s was unchanged", name);
        rc = PARAM_UNCHANGED;
    } else {
        VX_LOG("Setting %s", name);
        if (!ov_parameter_set(g_handle, mapped, value, true, &g_error)) {
            VX_LOG("Could not set %s in //ov_parameter_set: %s (%d)", name, g_error.message, g_error.code);
            rc = PARAM_FAILED;
        } else if (strcmp(platform_get(mapped, current), value) == 0) {
            if (sync)
                mark_synchronised();
            rc = PARAM_OK;
        } else {
            VX_LOG("Could not set parameter %s", name);
            rc = PARAM_FAILED;
        }
    }
    free(current);
    return rc;
}

int vx_param_set_many(const param_pair *pairs, size_t count, int *results, int sync)
{
    std::lock_guard<std::mutex> hold(g_param_mutex);
    std::vector<std::string> mapped;
    std::vector<const char *> names, values;
    std::vector<size_t> index; /* pair of each platform write */
    int done = 0;
    for (size_t k = 0; k < count; k++) {
        const char *name = pairs[k].name, *value = pairs[k].value ? pairs[k].value : "";
        // Every result starts as failed, so pairs skipped for a null name, a missing handle or an
        // unmappable name stay failed.
        results[k] = PARAM_FAILED;
        if (!name)
            continue;
        if (vx_secret_is_secret_name(name)) {
            results[k] = set_secret(name, value);
            continue;
        }
        char flat[512];
        if (!g_handle || param_map_name(name, flat, sizeof flat) != 0)
            continue;
        mapped.push_back(flat);
        index.push_back(k);
        values.push_back(value);
    }
    // The c_str pointers are taken only after every push_back, since growing the vector may move
    // the strings and their characters.
    for (const std::string &m : mapped)
        names.push_back(m.c_str());
    if (!names.empty()) {
        std::unique_ptr<bool[]> changed(new bool[names.size()]());
        // Unlike vx_param_set_ex, there is no read-back here; the service's changed flags decide
        // between 0 and 26. If the whole call fails, every platform pair stays failed.
        if (ov_parameter_set_many(g_handle, names.data(), values.data(), names.size(), true, changed.get(),
                                  &g_error)) {
            for (size_t j = 0; j < index.size(); j++)
                results[index[j]] = changed[j] ? PARAM_OK : PARAM_UNCHANGED;
        } else {
            VX_LOG("Could not set %zu parameters in //ov_parameter_set: %s (%d)", names.size(), g_error.message,
                   g_error.code);
        }
    }
    // Secret pairs count too. Example: an unchanged secret, a changed platform pair and an
    // unchanged one give results 26, 0, 26 and return 1.
    for (size_t k = 0; k < count; k++)
        done += results[k] == PARAM_OK;
    if (sync && done > 0)
        mark_synchronised();
    return done;
}

bool vx_param_list(std::vector<std::pair<std::string, std::string>> *out)
{
    // out is cleared first, so a false return leaves it empty. Names whose value cannot be read
    // are left out.
    out->clear();
    std::lock_guard<std::mutex> hold(g_param_mutex);
    GList *names = nullptr;
    if (!g_handle || !ov_parameter_list(g_handle, &names, &g_error))
        return false;
    for (GList *l = names; l; l = l->next) {
        char *value = ov_parameter_get(g_handle, (const char *)l->data, nullptr);
        if (value)
            out->emplace_back((const char *)l->data, value);
        g_free(value);
    }
    g_list_free(names);
    return true;
}

int vx_param_set(const char *name, const char *value)
{
    return vx_param_set_ex(name, value, 1);
}

int param_changed(void)
{
    std::lock_guard<std::mutex> hold(g_param_mutex);
    // exchange reads and clears in one step, so of two callers only one sees 1.
    return g_changed.exchange(0);
}

void param_raise_changed(void)
{
    g_changed = 1;
}
