/* event: the camera's event library. Declarations live in a process-wide
 * table; every declaration and event becomes one JSON line in the event log,
 * and stateful events keep their current value in the shared state file. */
#include "platform/lib/event.h"

#include "platform/lib/camclock.h"
#include "platform/lib/camroot.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

// Each path is resolved through cam_path before use, so all three lie under the camera root. The
// lock is a separate file because the state file is replaced by rename, and an flock taken on the
// old file would not hold off a writer who opens the new one.
#define EVENT_LOG "/var/log/events.log"
#define EVENT_STATE "/tmp/event-state.json"
#define EVENT_STATE_LOCK "/tmp/event-state.json.lock"

// One key of a set. has_ns tells a null namespace from an empty one. The value lives in the field
// its type uses: i for int and bool, d for double, s for string. data marks a key as data rather
// than topic when the set is declared.
struct kv_entry {
    std::string key;
    std::string ns;
    bool has_ns = false;
    int type = 0;
    int i = 0;
    double d = 0;
    std::string s;
    bool data = false;
};

// Keys keep the order they were first added in; adding a key that is already present replaces it
// in place.
struct ov_event_key_value_set {
    std::vector<kv_entry> items;
};

// A copy of a set's entries, plus an optional time stamp in microseconds since the Unix epoch.
// Without one, send_event stamps the event with the camera clock.
struct ov_event {
    std::vector<kv_entry> items;
    bool has_time = false;
    gint64 time_us = 0;
};

// The handle holds nothing. Every declaration lives in the process-wide table, so any non-null
// handler reaches any declaration id.
struct ov_event_handler {
    int unused;
};

// A declared topic: every topic entry holds a string, and name joins them. A stateless declaration
// is only logged and never enters the state file.
struct declaration {
    std::vector<kv_entry> topic;
    std::vector<kv_entry> data; /* default values, then the current ones */
    bool stateless = false;
    std::string name;           /* "ns:value/ns:value" of the topic keys */
};

/* Guards the declaration table and serialises this process's file writes. */
static std::mutex g_lock;
// Ids start at 1 and advance only after a declaration has been recorded, so a failed declare uses
// up no id. Nothing here removes entries.
static std::map<guint, declaration> g_decls;
static guint g_next_id = 1;

// Defines ov_event_error_quark(), the GError domain quark made from this string.
G_DEFINE_QUARK(ov-event-error-quark, ov_event_error)

static void set_error(GError **error, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

static void set_error(GError **error, int code, const char *fmt, ...)
{
    // With a null error pointer the caller wants no details, so no message is formatted.
    if (!error)
        return;
    va_list ap;
    va_start(ap, fmt);
    char *msg = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    g_set_error_literal(error, OV_EVENT_ERROR, code, msg);
    g_free(msg);
}

// Returns null for an unknown type. add_key_value uses this as its validity check, and entry_json
// uses the text as the JSON "type".
static const char *type_name(int type)
{
    switch (type) {
    case OV_EVENT_TYPE_INT: return "int";
    case OV_EVENT_TYPE_BOOL: return "bool";
    case OV_EVENT_TYPE_DOUBLE: return "double";
    case OV_EVENT_TYPE_STRING: return "string";
    default: return nullptr;
    }
}

static bool same_key(const kv_entry &e, const char *key, const char *ns)
{
    if (e.key != key)
        return false;
    // A null ns matches only entries added without a namespace, so ("k", null) and ("k", "") are
    // two different keys.
    return ns ? (e.has_ns && e.ns == ns) : !e.has_ns;
}

ov_event_handler *ov_event_handler_new(void)
{
    return new ov_event_handler{0};
}

void ov_event_handler_free(ov_event_handler *handler)
{
    delete handler;
}

ov_event_key_value_set *ov_event_key_value_set_new(void)
{
    return new ov_event_key_value_set;
}

void ov_event_key_value_set_free(ov_event_key_value_set *set)
{
    delete set;
}

gboolean ov_event_key_value_set_add_key_value(ov_event_key_value_set *set, const char *key, const char *name_space,
                                              gconstpointer value, enum ov_event_value_type type, GError **error)
{
    // value points to an int for int and bool, a double for double, or a NUL-terminated string. It
    // is copied, so the caller's storage need not outlive the call.
    if (!set || !key || !*key || !value) {
        set_error(error, OV_EVENT_ERROR_INVALID_ARGUMENT, "missing set, key or value");
        return FALSE;
    }
    if (!type_name(type)) {
        set_error(error, OV_EVENT_ERROR_INVALID_ARGUMENT, "key %s: unknown value type %d", key, (int)type);
        return FALSE;
    }
    kv_entry e;
    e.key = key;
    e.has_ns = name_space != nullptr;
    e.ns = name_space ? name_space : "";
    e.type = type;
    switch (type) {
    case OV_EVENT_TYPE_INT: e.i = *(const int *)value; break;
    // A bool is stored as 0 or 1: an int of 5 becomes 1.
    case OV_EVENT_TYPE_BOOL: e.i = *(const int *)value != 0; break;
    case OV_EVENT_TYPE_DOUBLE: e.d = *(const double *)value; break;
    case OV_EVENT_TYPE_STRING: e.s = (const char *)value; break;
    }
    for (kv_entry &old : set->items) {
        if (same_key(old, key, name_space)) {
            // Replacing a key keeps its data mark, so marking may come before a later re-add.
            e.data = old.data;
            old = e;
            return TRUE;
        }
    }
    set->items.push_back(e);
    return TRUE;
}

gboolean ov_event_key_value_set_add_key_values(ov_event_key_value_set *set, GError **error, ...)
{
    va_list ap;
    va_start(ap, error);
    gboolean ok = TRUE;
    // Arguments come in fours (key, namespace, value pointer, type), ended by a null key. The type
    // is read as int because the enum is promoted when passed. Keys added before a failing one
    // stay in the set.
    for (;;) {
        const char *key = va_arg(ap, const char *);
        if (!key)
            break;
        const char *ns = va_arg(ap, const char *);
        gconstpointer value = va_arg(ap, gconstpointer);
        int type = va_arg(ap, int);
        if (!ov_event_key_value_set_add_key_value(set, key, ns, value, (enum ov_event_value_type)type, error)) {
            ok = FALSE;
            break;
        }
    }
    va_end(ap);
    return ok;
}

gboolean ov_event_key_value_set_mark_as_data(ov_event_key_value_set *set, const char *key, const char *name_space,
                                             GError **error)
{
    if (!set || !key) {
        set_error(error, OV_EVENT_ERROR_INVALID_ARGUMENT, "missing set or key");
        return FALSE;
    }
    // The key must already be in the set, so it is marked after it is added.
    for (kv_entry &e : set->items) {
        if (same_key(e, key, name_space)) {
            e.data = true;
            return TRUE;
        }
    }
    set_error(error, OV_EVENT_ERROR_NOT_FOUND, "key %s is not in the set", key);
    return FALSE;
}

ov_event *ov_event_new(ov_event_key_value_set *set, GDateTime *time_stamp)
{
    if (!set)
        return nullptr;
    ov_event *ev = new ov_event;
    // The items are copied, so the set may be changed or freed once the event exists.
    ev->items = set->items;
    if (time_stamp) {
        ev->has_time = true;
        // Example: a stamp at Unix second 100 with 250000 µs gives 100250000.
        ev->time_us = g_date_time_to_unix(time_stamp) * G_USEC_PER_SEC + g_date_time_get_microsecond(time_stamp);
    }
    return ev;
}

void ov_event_free(ov_event *event)
{
    delete event;
}

/* ---- JSON records ---- */

static std::string time_text(gint64 us)
{
    // Renders UTC time with milliseconds, truncated rather than rounded: 100250999 µs gives second
    // 100 and millisecond 250.
    time_t sec = (time_t)(us / G_USEC_PER_SEC);
    struct tm tm;
    gmtime_r(&sec, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(us % G_USEC_PER_SEC / 1000));
    return buf;
}

static gint64 camera_now_us(void)
{
    // Uses the camera's clock from cam_clock_now, not the system clock directly.
    struct timeval tv;
    cam_clock_now(&tv);
    return (gint64)tv.tv_sec * G_USEC_PER_SEC + tv.tv_usec;
}

static cJSON *entry_json(const kv_entry &e, bool with_type)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "key", e.key.c_str());
    // A null namespace is written as JSON null, so a reader can tell it from an empty string.
    if (e.has_ns)
        cJSON_AddStringToObject(o, "namespace", e.ns.c_str());
    else
        cJSON_AddNullToObject(o, "namespace");
    // Only data entries carry "type"; topic entries are always strings.
    if (with_type)
        cJSON_AddStringToObject(o, "type", type_name(e.type));
    switch (e.type) {
    case OV_EVENT_TYPE_INT: cJSON_AddNumberToObject(o, "value", e.i); break;
    case OV_EVENT_TYPE_BOOL: cJSON_AddBoolToObject(o, "value", e.i); break;
    case OV_EVENT_TYPE_DOUBLE: cJSON_AddNumberToObject(o, "value", e.d); break;
    default: cJSON_AddStringToObject(o, "value", e.s.c_str()); break;
    }
    return o;
}

static cJSON *record_json(const char *kind, guint id, const declaration &d, const std::vector<kv_entry> &data,
                          gint64 time_us)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "time", time_text(time_us).c_str());
    cJSON_AddNumberToObject(o, "pid", (double)getpid());
    // The state file entries pass a null kind, so they have no "kind" member.
    if (kind)
        cJSON_AddStringToObject(o, "kind", kind);
    cJSON_AddNumberToObject(o, "declaration", id);
    cJSON_AddBoolToObject(o, "stateless", d.stateless);
    cJSON *topic = cJSON_AddArrayToObject(o, "topic");
    for (const kv_entry &e : d.topic)
        cJSON_AddItemToArray(topic, entry_json(e, false));
    cJSON *arr = cJSON_AddArrayToObject(o, "data");
    for (const kv_entry &e : data)
        cJSON_AddItemToArray(arr, entry_json(e, true));
    return o;
}

/* Appends one line with a single write, so lines of several processes never
 * interleave. */
static bool append_line(cJSON *record, GError **error)
{
    // Unformatted printing keeps a record on one line; with O_APPEND, each write lands at the
    // current end of the file.
    char *text = cJSON_PrintUnformatted(record);
    if (!text) {
        set_error(error, OV_EVENT_ERROR_IO, "out of memory");
        return false;
    }
    std::string line = std::string(text) + "\n";
    cJSON_free(text);
    std::string path = cam_path(EVENT_LOG);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        set_error(error, OV_EVENT_ERROR_IO, "cannot open %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    ssize_t n = write(fd, line.data(), line.size());
    // errno is saved before close, which may change it.
    int err = errno;
    close(fd);
    if (n != (ssize_t)line.size()) {
        set_error(error, OV_EVENT_ERROR_IO, "cannot write %s: %s", path.c_str(), n < 0 ? strerror(err) : "short write");
        return false;
    }
    return true;
}

static cJSON *read_state(const std::string &path)
{
    cJSON *state = nullptr;
    if (gchar *text = nullptr; g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) {
        state = cJSON_Parse(text);
        g_free(text);
    }
    // A missing, unparsable or non-object state file starts again as an empty object. The next
    // write then replaces it instead of every event failing.
    if (!cJSON_IsObject(state)) {
        cJSON_Delete(state);
        state = cJSON_CreateObject();
    }
    return state;
}

/* Replaces the declaration's member of the shared state file: under a file
 * lock against other processes, written to a temporary file and renamed so a
 * reader always sees a whole file. */
static bool write_state(guint id, const declaration &d, const std::vector<kv_entry> &data, gint64 time_us,
                        GError **error)
{
    std::string path = cam_path(EVENT_STATE);
    std::string lock_path = cam_path(EVENT_STATE_LOCK);
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // LOCK_EX blocks until any other process releases the lock.
    if (lock_fd < 0 || flock(lock_fd, LOCK_EX) != 0) {
        set_error(error, OV_EVENT_ERROR_IO, "cannot lock %s: %s", lock_path.c_str(), strerror(errno));
        if (lock_fd >= 0)
            close(lock_fd);
        return false;
    }
    cJSON *state = read_state(path);
    cJSON *entry = record_json(nullptr, id, d, data, time_us);
    // The member is keyed by topic name, so declarations with the same topic share one member, and
    // the later write replaces it.
    if (cJSON_HasObjectItem(state, d.name.c_str()))
        cJSON_ReplaceItemInObjectCaseSensitive(state, d.name.c_str(), entry);
    else
        cJSON_AddItemToObject(state, d.name.c_str(), entry);
    char *text = cJSON_Print(state);
    cJSON_Delete(state);
    bool ok = false;
    // The temporary file sits next to the state file, so rename replaces it in one step on the
    // same filesystem.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    if (text) {
        FILE *f = fopen(tmp.c_str(), "w");
        if (f) {
            bool written = fputs(text, f) >= 0 && fputc('\n', f) != EOF;
            // fclose runs even when a put failed, so the FILE is released. Its result counts
            // because buffered text is flushed there.
            written = (fclose(f) == 0) && written;
            ok = written && rename(tmp.c_str(), path.c_str()) == 0;
        }
        cJSON_free(text);
    }
    if (!ok) {
        set_error(error, OV_EVENT_ERROR_IO, "cannot write %s: %s", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
    }
    flock(lock_fd, LOCK_UN);
    close(lock_fd);
    return ok;
}

static std::string topic_name(const std::vector<kv_entry> &topic)
{
    // Joins topic values, not keys. Example: (ns "a", value "x") and (no ns, value "y") give
    // "a:x/y".
    std::string name;
    for (const kv_entry &e : topic) {
        if (!name.empty())
            name += "/";
        if (e.has_ns)
            name += e.ns + ":";
        name += e.s;
    }
    return name;
}

gboolean ov_event_handler_declare(ov_event_handler *handler, ov_event_key_value_set *set, gboolean stateless,
                                  guint *declaration_id, ov_event_declaration_callback callback, gpointer user_data,
                                  GError **error)
{
    // Data-marked entries become data, with their values as defaults. Every other entry must be a
    // string and joins the topic. A set with no topic entry is refused.
    if (!handler || !set || !declaration_id) {
        set_error(error, OV_EVENT_ERROR_INVALID_ARGUMENT, "missing handler, set or declaration id");
        return FALSE;
    }
    declaration d;
    d.stateless = stateless;
    for (const kv_entry &e : set->items) {
        if (e.data) {
            d.data.push_back(e);
        } else if (e.type != OV_EVENT_TYPE_STRING) {
            set_error(error, OV_EVENT_ERROR_INVALID_ARGUMENT, "topic key %s must hold a string", e.key.c_str());
            return FALSE;
        } else {
            d.topic.push_back(e);
        }
    }
    if (d.topic.empty()) {
        set_error(error, OV_EVENT_ERROR_INVALID_ARGUMENT, "the set names no topic");
        return FALSE;
    }
    d.name = topic_name(d.topic);
    guint id;
    {
        // Under the lock the declaration line is logged and, when stateful, its state member is
        // written. The id is taken only if both succeed.
        std::lock_guard<std::mutex> guard(g_lock);
        id = g_next_id;
        gint64 now = camera_now_us();
        cJSON *record = record_json("declaration", id, d, d.data, now);
        bool ok = append_line(record, error);
        cJSON_Delete(record);
        if (ok && !stateless)
            ok = write_state(id, d, d.data, now, error);
        if (!ok)
            return FALSE;
        g_next_id++;
        g_decls[id] = d;
    }
    *declaration_id = id;
    // The callback runs after the lock is released, so it may call send_event without blocking on
    // the non-recursive mutex.
    if (callback)
        callback(id, user_data);
    return TRUE;
}

gboolean ov_event_handler_send_event(ov_event_handler *handler, guint declaration_id, ov_event *event,
                                     GError **error)
{
    if (!handler || !event) {
        set_error(error, OV_EVENT_ERROR_INVALID_ARGUMENT, "missing handler or event");
        return FALSE;
    }
    // The lock covers the lookup, the update of d.data and the file writes, so events of one
    // process reach the files in the order their values are applied.
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_decls.find(declaration_id);
    if (it == g_decls.end()) {
        set_error(error, OV_EVENT_ERROR_NOT_FOUND, "no declaration %u", declaration_id);
        return FALSE;
    }
    declaration &d = it->second;
    // All keys are checked against a copy first, so a rejected event leaves the declaration's
    // values unchanged.
    std::vector<kv_entry> current = d.data;
    for (const kv_entry &e : event->items) {
        kv_entry *slot = nullptr;
        for (kv_entry &c : current)
            if (same_key(c, e.key.c_str(), e.has_ns ? e.ns.c_str() : nullptr))
                slot = &c;
        if (!slot) {
            set_error(error, OV_EVENT_ERROR_NOT_FOUND, "key %s is not data of declaration %u", e.key.c_str(),
                      declaration_id);
            return FALSE;
        }
        if (slot->type != e.type) {
            set_error(error, OV_EVENT_ERROR_INVALID_ARGUMENT, "key %s is declared %s, not %s", e.key.c_str(),
                      type_name(slot->type), type_name(e.type));
            return FALSE;
        }
        *slot = e;
        slot->data = true;
    }
    // The event's own stamp wins; otherwise the camera clock stamps it now.
    gint64 when = event->has_time ? event->time_us : camera_now_us();
    /* The line carries the event's own keys; the state all current values. */
    std::vector<kv_entry> sent = event->items;
    cJSON *record = record_json("event", declaration_id, d, sent, when);
    bool ok = append_line(record, error);
    cJSON_Delete(record);
    if (ok && !d.stateless)
        ok = write_state(declaration_id, d, current, when, error);
    // Values are kept only after every write succeeded, so the next event starts from the last
    // values that were stored.
    if (ok)
        d.data = current;
    return ok ? TRUE : FALSE;
}
