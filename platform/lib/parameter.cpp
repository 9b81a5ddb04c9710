/* parameter: application handles on the camera's parameter store, with a
 * watcher thread that reports changes made by any process. */
#include "platform/lib/parameter.h"

#include "platform/lib/param_store.h"
#include "platform/lib/param_text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

#define WATCH_PERIOD_MS 200

struct registration {
    std::string full;   /* full name in the store */
    std::string name;   /* name as registered, handed to the callback */
    ov_parameter_callback callback;
    void *user_data;
};

struct ov_parameter {
    param_store store;
    std::string prefix;               /* "root.<application>." */
    std::mutex lock;                  /* guards the members below */
    std::set<std::string> names;      /* interned names handed out by list */
    std::vector<registration> regs;
    param_map seen;                   /* committed values the watcher knows */
    std::thread watcher;
    int stop_fd = -1;                 /* eventfd that ends the watcher */
};

static void set_error(ov_parameter_error *error, int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

static void set_error(ov_parameter_error *error, int code, const char *fmt, ...)
{
    if (!error)
        return;
    error->code = code;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(error->message, sizeof error->message, fmt, ap);
    va_end(ap);
}

static int store_code(int rc)
{
    switch (rc) {
    case PARAM_STORE_INVALID: return OV_PARAMETER_ERROR_INVALID_ARGUMENT;
    case PARAM_STORE_NOT_FOUND: return OV_PARAMETER_ERROR_NOT_FOUND;
    default: return OV_PARAMETER_ERROR_IO;
    }
}

/* Full store name of a name given by the application; false when it cannot
 * be mapped. */
static bool full_name(const ov_parameter *h, const char *name, std::string *full)
{
    if (!name)
        return false;
    std::string_view n(name);
    if (n.substr(0, 5) == "root.")
        *full = n;
    else if (param_text_valid_part(n))
        *full = h->prefix + std::string(n);
    else
        return false;
    return param_text_valid_name(*full);
}

/* What an application may change, as on a camera: its own group; the
 * camera's time settings, which a configuration restore carries; and the
 * sensor capture mode, which the service corrects on models that need it.
 * Every other camera parameter belongs to the camera. */
static bool writable(const ov_parameter *h, const std::string &full)
{
    return full.compare(0, h->prefix.size(), h->prefix) == 0 || full.compare(0, 10, "root.Time.") == 0 ||
           full == "root.ImageSource.I0.Sensor.CaptureMode";
}

/* Full name of a name the application may write; fills error otherwise. */
static bool write_name(const ov_parameter *h, const char *name, std::string *full, ov_parameter_error *error)
{
    if (!full_name(h, name, full)) {
        set_error(error, OV_PARAMETER_ERROR_INVALID_ARGUMENT, "invalid parameter name: %s", name ? name : "(null)");
        return false;
    }
    if (!writable(h, *full)) {
        set_error(error, OV_PARAMETER_ERROR_DENIED, "%s belongs to the camera", name);
        return false;
    }
    return true;
}

static bool check_handle(ov_parameter *h, ov_parameter_error *error)
{
    if (h)
        return true;
    set_error(error, OV_PARAMETER_ERROR_INVALID_ARGUMENT, "no parameter handle");
    return false;
}

ov_parameter *ov_parameter_new(const char *app_name, ov_parameter_error *error)
{
    if (!app_name || !param_text_valid_part(app_name)) {
        set_error(error, OV_PARAMETER_ERROR_INVALID_ARGUMENT, "invalid application name");
        return nullptr;
    }
    ov_parameter *h = new (std::nothrow) ov_parameter;
    if (!h) {
        set_error(error, OV_PARAMETER_ERROR_INTERNAL, "out of memory");
        return nullptr;
    }
    std::string why;
    int rc = param_store_open(&h->store, &why);
    if (rc != PARAM_STORE_OK) {
        set_error(error, store_code(rc), "%s", why.c_str());
        delete h;
        return nullptr;
    }
    h->prefix = std::string("root.") + app_name + ".";
    return h;
}

bool ov_parameter_list(ov_parameter *h, GList **names, ov_parameter_error *error)
{
    if (!check_handle(h, error))
        return false;
    if (!names) {
        set_error(error, OV_PARAMETER_ERROR_INVALID_ARGUMENT, "no list to fill");
        return false;
    }
    *names = nullptr;
    param_map map;
    std::string why;
    int rc = param_store_load(&h->store, &map, &why);
    if (rc != PARAM_STORE_OK) {
        set_error(error, store_code(rc), "%s", why.c_str());
        return false;
    }
    std::lock_guard<std::mutex> hold(h->lock);
    GList *list = nullptr;
    for (auto it = map.lower_bound(h->prefix); it != map.end(); ++it) {
        const std::string &full = it->first;
        if (full.compare(0, h->prefix.size(), h->prefix) != 0)
            break;
        std::string flat = full.substr(h->prefix.size());
        if (flat.find('.') != std::string::npos)
            continue; /* deeper names are no application parameters */
        const std::string &interned = *h->names.insert(flat).first;
        list = g_list_prepend(list, (gpointer)interned.c_str());
    }
    *names = g_list_reverse(list);
    return true;
}

char *ov_parameter_get(ov_parameter *h, const char *name, ov_parameter_error *error)
{
    if (!check_handle(h, error))
        return nullptr;
    std::string full, value, why;
    if (!full_name(h, name, &full)) {
        set_error(error, OV_PARAMETER_ERROR_INVALID_ARGUMENT, "invalid parameter name: %s", name ? name : "(null)");
        return nullptr;
    }
    int rc = param_store_get(&h->store, full, &value, &why);
    if (rc != PARAM_STORE_OK) {
        set_error(error, store_code(rc), "%s", why.c_str());
        return nullptr;
    }
    return g_strdup(value.c_str());
}

bool ov_parameter_set(ov_parameter *h, const char *name, const char *value, bool sync, ov_parameter_error *error)
{
    if (!check_handle(h, error))
        return false;
    return ov_parameter_set_many(h, &name, &value, 1, sync, nullptr, error);
}

bool ov_parameter_set_many(ov_parameter *h, const char *const *names, const char *const *values, size_t count,
                           bool sync, bool *changed, ov_parameter_error *error)
{
    if (!check_handle(h, error))
        return false;
    param_map changes;
    std::vector<std::string> fulls(count);
    for (size_t k = 0; k < count; k++) {
        if (!write_name(h, names[k], &fulls[k], error))
            return false;
        if (!values || !values[k]) {
            set_error(error, OV_PARAMETER_ERROR_INVALID_ARGUMENT, "no value for %s", names[k]);
            return false;
        }
        changes[fulls[k]] = values[k]; /* the last of a repeated name wins */
    }
    std::string why;
    param_map before;
    if (changed && param_store_load(&h->store, &before, &why) != PARAM_STORE_OK) {
        set_error(error, OV_PARAMETER_ERROR_IO, "%s", why.c_str());
        return false;
    }
    int rc = param_store_set(&h->store, changes, sync, &why);
    if (rc != PARAM_STORE_OK) {
        set_error(error, store_code(rc), "%s", why.c_str());
        return false;
    }
    for (size_t k = 0; changed && k < count; k++) {
        auto it = before.find(fulls[k]);
        changed[k] = it == before.end() || it->second != changes[fulls[k]];
    }
    return true;
}

/* Compares the committed store with what the watcher saw last and calls the
 * callbacks of every registered name whose value changed. Callbacks run
 * without the handle's lock, so they may use the handle. False when the
 * store could not be read. */
static bool watch_diff(ov_parameter *h)
{
    param_map now;
    if (param_store_load(&h->store, &now, nullptr) != PARAM_STORE_OK)
        return false;
    struct call {
        registration reg;
        std::string value;
    };
    std::vector<call> calls;
    {
        std::lock_guard<std::mutex> hold(h->lock);
        for (const registration &r : h->regs) {
            auto cur = now.find(r.full);
            if (cur == now.end())
                continue; /* a parameter is never removed through the library */
            auto old = h->seen.find(r.full);
            if (old == h->seen.end() || old->second != cur->second)
                calls.push_back({r, cur->second});
        }
        h->seen.swap(now);
    }
    for (const call &c : calls)
        c.reg.callback(c.reg.name.c_str(), c.value.c_str(), c.reg.user_data);
    return true;
}

/* True when an inotify read names the committed file. */
static bool drain_events(int fd, const std::string &file_name)
{
    alignas(struct inotify_event) char buf[4096];
    bool hit = false;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return hit;
        for (ssize_t off = 0; off < n;) {
            const struct inotify_event *ev = (const struct inotify_event *)(buf + off);
            if (ev->mask & IN_Q_OVERFLOW)
                hit = true;
            if (ev->len && file_name == ev->name)
                hit = true;
            off += (ssize_t)sizeof(struct inotify_event) + ev->len;
        }
    }
}

static void watch_loop(ov_parameter *h)
{
    int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ino >= 0 && inotify_add_watch(ino, h->store.dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) < 0) {
        close(ino);
        ino = -1; /* polling alone still notices every commit */
    }
    const std::string file_name = h->store.file.substr(h->store.file.rfind('/') + 1);
    param_store_stamp last = param_store_stamp_of(&h->store);
    /* A commit between the first registration's snapshot and the watch
     * above would otherwise go unnoticed. */
    bool retry = !watch_diff(h);
    for (;;) {
        struct pollfd fds[2] = {{h->stop_fd, POLLIN, 0}, {ino, POLLIN, 0}};
        int n = poll(fds, ino >= 0 ? 2 : 1, WATCH_PERIOD_MS);
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        bool changed = retry;
        if (ino >= 0 && (fds[1].revents & POLLIN) && drain_events(ino, file_name))
            changed = true;
        param_store_stamp now = param_store_stamp_of(&h->store);
        if (!param_store_stamp_equal(now, last))
            changed = true;
        last = now;
        /* A store that could not be read is read again at the next tick. */
        retry = changed && !watch_diff(h);
    }
    if (ino >= 0)
        close(ino);
}

bool ov_parameter_register_callback(ov_parameter *h, const char *name, ov_parameter_callback callback,
                                    void *user_data, ov_parameter_error *error)
{
    if (!check_handle(h, error))
        return false;
    std::string full;
    if (!full_name(h, name, &full)) {
        set_error(error, OV_PARAMETER_ERROR_INVALID_ARGUMENT, "invalid parameter name: %s", name ? name : "(null)");
        return false;
    }
    if (!callback) {
        set_error(error, OV_PARAMETER_ERROR_INVALID_ARGUMENT, "no callback for %s", name);
        return false;
    }
    std::lock_guard<std::mutex> hold(h->lock);
    if (!h->watcher.joinable()) {
        /* The values as they stand now are the base the first change is
         * measured against. */
        std::string why;
        int rc = param_store_load(&h->store, &h->seen, &why);
        if (rc != PARAM_STORE_OK) {
            set_error(error, store_code(rc), "%s", why.c_str());
            return false;
        }
        h->stop_fd = eventfd(0, EFD_CLOEXEC);
        if (h->stop_fd < 0) {
            set_error(error, OV_PARAMETER_ERROR_INTERNAL, "eventfd: %s", strerror(errno));
            return false;
        }
        try {
            h->watcher = std::thread(watch_loop, h);
        } catch (...) {
            close(h->stop_fd);
            h->stop_fd = -1;
            set_error(error, OV_PARAMETER_ERROR_INTERNAL, "cannot start the watcher thread");
            return false;
        }
    }
    h->regs.push_back({full, name, callback, user_data});
    return true;
}

void ov_parameter_free(ov_parameter *h)
{
    if (!h)
        return;
    if (h->watcher.joinable()) {
        uint64_t one = 1;
        while (write(h->stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        h->watcher.join();
    }
    if (h->stop_fd >= 0)
        close(h->stop_fd);
    delete h;
}
