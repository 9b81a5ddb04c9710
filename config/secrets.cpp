/* vx_secret: the secrets table, its file format and the live table. */
#include "config/secrets.h"

#include "common/vx_base64.h"
#include "common/vx_cipher.h"
#include "common/vx_log.h"
#include "platform/lib/camroot.h"
#include "common/hashmap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/* Log lines carry the module name "vx_secret". */
#define SECRET_LOG(...) vx_log("vx_secret", __VA_ARGS__)

// 10 is the capacity handed to hashmap_init for every new table; 2000 is the size of the stack
// buffer the secrets file is read through, chunk by chunk.
enum { SECRET_TABLE_CAPACITY = 10, SECRET_READ_CHUNK = 2000 };

// vx_secret_is_secret_name matches against this list, and vx_secret_add_default_names seeds the
// live table with each of these names.
const char *const vx_secret_names[VX_SECRET_NAME_COUNT] = {
    "Counter.SlavePass", "WebReportUpload.Pass", "WebReportUpload.ProxyPass", "Environment.SysPwd", "Httppost.Pass",
    "Mqtt.Pass",
};

// The live table: null before vx_secret_init and after vx_secret_free. While it is null, get
// returns null and set, add_default, save and merge return 1. vx_secret_clear builds it anew.
static struct hashmap *g_live;

int vx_secret_is_secret_name(const char *name)
{
    if (!name)
        return 0;
    // An exact, case-sensitive comparison against each of the six names.
    for (const char *s : vx_secret_names)
        if (strcmp(s, name) == 0)
            return 1;
    return 0;
}

/* Copies text into a field: at most 128 bytes, zero-padded. */
static void secret_copy_field(char field[VX_SECRET_FIELD_LEN + 1], const char *text, size_t len)
{
    // Zeroing the whole field first pads the bytes after the text. Byte 128 is never written by
    // the copy, so the field stays terminated: a 200-byte text keeps its first 128 bytes, and
    // field[128] is 0.
    memset(field, 0, VX_SECRET_FIELD_LEN + 1);
    memcpy(field, text, len < (size_t)VX_SECRET_FIELD_LEN ? len : (size_t)VX_SECRET_FIELD_LEN);
}

struct hashmap *vx_secret_table_new(void)
{
    struct hashmap *t = (struct hashmap *)calloc(1, sizeof *t);
    if (!t)
        return nullptr;
    if (hashmap_init(t, hashmap_hash_string, hashmap_compare_string, SECRET_TABLE_CAPACITY) != 0) {
        free(t);
        return nullptr;
    }
    return t;
}

void vx_secret_table_free(struct hashmap *table)
{
    if (!table)
        return;
    /* The records own the keys (their name fields): free them after the walk. */
    for (struct hashmap_entry *e = hashmap_iter(table); e; e = hashmap_iter_next(table, e))
        free(hashmap_iter_get_data(e));
    hashmap_destroy(table);
    free(table);
}

const char *vx_secret_table_get(const struct hashmap *table, const char *name)
{
    if (!table || !name)
        return nullptr;
    struct secret_record *r = (struct secret_record *)hashmap_get(table, name);
    return r ? r->value : nullptr;
}

/* Set with the value given as bytes (records of the file are not terminated). */
static int secret_set_bytes(struct hashmap *table, const char *name, size_t name_len, const char *value,
                            size_t value_len)
{
    if (name_len > VX_SECRET_FIELD_LEN)
        return 1; /* would be stored under another (cut) name */
    // The name may come unterminated from a file record, so it is first copied into a padded,
    // terminated field. The lookup then uses exactly the key that gets stored.
    struct secret_record probe;
    secret_copy_field(probe.name, name, name_len);
    struct secret_record *r = (struct secret_record *)hashmap_get(table, probe.name);
    if (r) {
        // An existing record is overwritten in place. A pointer returned earlier by a get for this
        // name then shows the new value.
        secret_copy_field(r->value, value, value_len);
        return 0;
    }
    r = (struct secret_record *)malloc(sizeof *r);
    if (!r)
        return 1;
    // The key points into the record itself, so the record has to live as long as its entry does;
    // vx_secret_table_free releases the records only for that reason.
    memcpy(r->name, probe.name, sizeof r->name);
    secret_copy_field(r->value, value, value_len);
    // Any result other than r itself counts as a failure, and the new record is released.
    if (hashmap_put(table, r->name, r) != r) {
        free(r);
        return 1;
    }
    return 0;
}

int vx_secret_table_set(struct hashmap *table, const char *name, const char *value)
{
    if (!table || !name || !value)
        return 1;
    return secret_set_bytes(table, name, strlen(name), value, strlen(value));
}

/* Whole file content; false when it cannot be opened. */
static bool secret_read_file(const std::string &host_path, std::string *out)
{
    FILE *f = fopen(host_path.c_str(), "rb");
    if (!f)
        return false;
    char buf[SECRET_READ_CHUNK];
    size_t n;
    // An empty file reads as success with empty text; the caller rejects that case separately.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

int vx_secret_table_load(struct hashmap *table, const char *path)
{
    if (!table || !path)
        return 1;
    std::string text;
    if (!secret_read_file(cam_path(path), &text)) {
        SECRET_LOG("Failed to load %s\n", path);
        return 1;
    }
    if (text.empty())
        return 1;

    // Base64 yields at most 3 bytes per 4 characters, so this buffer is large enough. One record
    // of 256 bytes is 344 characters, which gives 258 bytes of room. The decoder reports the real
    // length in len.
    std::string data(text.size() / 4 * 3, '\0');
    size_t len = 0;
    int rc = vx_base64_decode(text.data(), text.size(), (unsigned char *)data.data(), data.size(), &len);
    if (rc != VX_OK) {
        SECRET_LOG("Could not decode: %d", rc);
        return 1;
    }
    // Only whole records are accepted: 512 decoded bytes are two records, 500 bytes reject the
    // entire file.
    if (len % VX_SECRET_RECORD_LEN != 0) {
        printf("Wrong length of decoded content\n");
        return 1;
    }
    unsigned char *bytes = (unsigned char *)data.data();
    // This is the same call that save applies before encoding, so here it turns the file bytes
    // back into plain records, in place.
    vx_cipher_apply(bytes, len, bytes, len);

    int rc_load = 0;
    for (size_t off = 0; off < len && rc_load == 0; off += VX_SECRET_RECORD_LEN) {
        const char *name = (const char *)bytes + off;
        const char *value = name + VX_SECRET_FIELD_LEN;
        // strnlen stops at 128, because a field that is filled completely has no terminating zero
        // inside the record.
        if (secret_set_bytes(table, name, strnlen(name, VX_SECRET_FIELD_LEN), value,
                             strnlen(value, VX_SECRET_FIELD_LEN)) != 0) {
            SECRET_LOG("Failed to load file %s\n", path);
            rc_load = 1; /* records set before stay */
        }
    }
    memset(bytes, 0, len); /* no deciphered passwords left in freed memory */
    return rc_load;
}

int vx_secret_table_save(const struct hashmap *table, const char *path)
{
    if (!table || !path)
        return 1;
    // One record per entry, so the buffer fits the table exactly.
    size_t len = (size_t)hashmap_size(table) * VX_SECRET_RECORD_LEN;
    std::string data(len, '\0');
    size_t off = 0;
    for (struct hashmap_entry *e = hashmap_iter(table); e; e = hashmap_iter_next(table, e)) {
        const struct secret_record *r = (const struct secret_record *)hashmap_iter_get_data(e);
        // Only the 128 bytes of each field go to the file; the extra terminator byte of the
        // in-memory record is dropped.
        memcpy(&data[off], r->name, VX_SECRET_FIELD_LEN);
        memcpy(&data[off + VX_SECRET_FIELD_LEN], r->value, VX_SECRET_FIELD_LEN);
        off += VX_SECRET_RECORD_LEN;
    }
    unsigned char *bytes = (unsigned char *)data.data();
    vx_cipher_apply(bytes, len, bytes, len);
    char *b64 = nullptr;
    size_t b64_len = 0;
    int rc = vx_base64_encode_alloc(bytes, len, &b64, &b64_len);
    // The plain records are wiped whether or not the encoding succeeded.
    memset(bytes, 0, len);
    if (rc != VX_OK) {
        SECRET_LOG("Failed to save %s\n", path);
        return 1;
    }

    /* Write aside and rename, so that a failed or interrupted save never
     * leaves a truncated secrets file behind. */
    std::string host = cam_path(path), tmp = host + ".tmp";
    /* Readable by the service alone, whatever the process's umask. */
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The open mode applies only when the file is created. fchmod also narrows a leftover
    // "<path>.tmp" that may still carry an older, wider mode.
    FILE *f = fd >= 0 && fchmod(fd, 0600) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        if (fd >= 0)
            close(fd);
        free(b64);
        SECRET_LOG("Failed to save %s\n", path);
        return 1;
    }
    // Every step runs even after an earlier one has failed, and ok collects the results. fsync
    // puts the text on disk before the rename lets the real name point at it.
    bool ok = fwrite(b64, 1, b64_len, f) == b64_len;
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    free(b64);
    // The temporary file is removed on any failure, so the next save starts from nothing.
    if (!ok || rename(tmp.c_str(), host.c_str()) != 0) {
        unlink(tmp.c_str());
        SECRET_LOG("Failed to save %s\n", path);
        return 1;
    }
    return 0;
}

int vx_secret_init(void)
{
    // The table is created only once. A second call loads the file again into the same table, so
    // the file's values overwrite the ones already held.
    if (!g_live)
        g_live = vx_secret_table_new();
    if (!g_live)
        return 1;
    // The table stays even when the load fails, for example when no file exists yet, so later sets
    // still have a table to land in.
    return vx_secret_table_load(g_live, VX_SECRET_FILE);
}

void vx_secret_add_default_names(void)
{
    // add_default skips names already present, so passwords just loaded from the file are never
    // blanked. For that to hold, this must run after vx_secret_init.
    for (const char *name : vx_secret_names)
        vx_secret_add_default(name, "");
}

const char *vx_secret_get(const char *name)
{
    return vx_secret_table_get(g_live, name);
}

const char *vx_secret_get_default(const char *name, const char *fallback)
{
    const char *v = vx_secret_get(name);
    // The fallback is also used when there is no live table at all.
    return v ? v : fallback;
}

int vx_secret_is_secret(const char *name)
{
    // This depends on what the table holds, unlike vx_secret_is_secret_name. Before init, or for a
    // name that was never set, the result is 0.
    return vx_secret_get(name) ? 1 : 0;
}

int vx_secret_set(const char *name, const char *value)
{
    return vx_secret_table_set(g_live, name, value);
}

int vx_secret_add_default(const char *name, const char *value)
{
    // The result is 1 both for a name that is already present and for a real failure; callers
    // cannot tell the two apart.
    if (!g_live || !name || vx_secret_get(name))
        return 1;
    return vx_secret_set(name, value);
}

int vx_secret_save(void)
{
    return vx_secret_table_save(g_live, VX_SECRET_FILE);
}

int vx_secret_merge(const char *path)
{
    if (!g_live)
        return 1;
    // The file goes into a separate table first, so a file that fails to load leaves the live
    // table untouched.
    struct hashmap *t = vx_secret_table_new();
    if (!t)
        return 1;
    int rc = vx_secret_table_load(t, path);
    // The loop stops at the first failed set; records merged before that one stay in the live
    // table.
    for (struct hashmap_entry *e = hashmap_iter(t); rc == 0 && e; e = hashmap_iter_next(t, e)) {
        const struct secret_record *r = (const struct secret_record *)hashmap_iter_get_data(e);
        rc = vx_secret_set(r->name, r->value);
    }
    vx_secret_table_free(t);
    return rc;
}

void vx_secret_clear(void)
{
    vx_secret_free();
    // The file is deleted after the table is gone, so neither of them outlives the reset. If
    // table_new fails, g_live stays null and each add_default below returns 1.
    unlink(cam_path(VX_SECRET_FILE).c_str());
    /* The service goes on running: a password set right after the reset
     * must find a table to land in, as after a fresh start. */
    g_live = vx_secret_table_new();
    vx_secret_add_default_names();
}

void vx_secret_free(void)
{
    vx_secret_table_free(g_live);
    // Clearing the pointer makes later calls see "no table" rather than freed memory.
    g_live = nullptr;
}
