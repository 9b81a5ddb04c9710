/* vx_secret: the application's passwords, kept out of the platform parameter
 * service and out of the text backups.
 *
 * A small table of name/value records in memory, persisted in the secrets
 * file "params.meta": the Base64 text of the enciphered (common/vx_cipher.h)
 * concatenation of all records, 256 bytes each in the file (name in bytes
 * 0-127, value in bytes 128-255, zero-padded). The parameter store consults
 * the table first for every read and write, so the rest of the service
 * addresses secrets by their ordinary parameter names.
 *
 * Locking: none here. Every operation on the live table must run under the
 * parameter store's mutex (or on the single API thread during a restore);
 * explicitly given tables belong to their caller.
 *
 * Paths are camera paths; the module maps them with cam_path(). Results: 0
 * success, 1 failure. Failures are logged as "vx_secret: ..." lines and are
 * never fatal. */
#pragma once

#include <cstddef>

struct hashmap;

#define VX_SECRET_FILE "/usr/local/packages/viru/localdata/params.meta"

enum {
    VX_SECRET_FIELD_LEN = 128,  /* longest name or value kept */
    VX_SECRET_RECORD_LEN = 256, /* one record in the file */
    VX_SECRET_NAME_COUNT = 6,
};

/* One record in memory. Each field has a byte more than in the file, so a
 * text of exactly 128 bytes is still zero-terminated here. */
struct secret_record {
    char name[VX_SECRET_FIELD_LEN + 1];
    char value[VX_SECRET_FIELD_LEN + 1];
};

/* "Counter.SlavePass", "WebReportUpload.Pass", "WebReportUpload.ProxyPass",
 * "Environment.SysPwd", "Httppost.Pass", "Mqtt.Pass". */
extern const char *const vx_secret_names[VX_SECRET_NAME_COUNT];

/* 1 when name is one of the secret parameter names, else 0, whatever the
 * table holds. Routing on this keeps a password out of the platform service
 * even when the table is absent (before init, after clear). */
int vx_secret_is_secret_name(const char *name);

/* --- The live table (one per process) --- */

/* Creates the live table when absent and loads the secrets file into it
 * (records of the file overwrite values already held). Result of the load;
 * 1 also when the table cannot be created. A missing file is normal on the
 * very first start. */
int vx_secret_init(void);
/* Adds each of the secret names with the empty value when absent. */
void vx_secret_add_default_names(void);

/* The value, or null when the table does not hold the name. The text lives
 * in the table: copy it before releasing the store mutex; it changes with the
 * next set of the name and is freed by clear/free. */
const char *vx_secret_get(const char *name);
const char *vx_secret_get_default(const char *name, const char *fallback);
/* 1 when the live table holds the name, else 0. */
int vx_secret_is_secret(const char *name);
/* Stores the value (cut at 128 bytes), reusing the name's record when
 * present, so a name never has two records. 1 when there is no table, name
 * or value is null, the name is longer than 128 bytes, or memory runs out. */
int vx_secret_set(const char *name, const char *value);
/* Like set, but only when the name is absent; 1 when present or on failure. */
int vx_secret_add_default(const char *name, const char *value);
/* Writes the live table to VX_SECRET_FILE (see vx_secret_table_save). */
int vx_secret_save(void);
/* Loads another secrets file and sets each of its records into the live
 * table (restore); 1 when there is no live table, the file does not load, or
 * a set fails (records set before stay). */
int vx_secret_merge(const char *path);
/* Factory defaults: frees every record and deletes the secrets file; the
 * live table starts again with the secret names, each empty. */
void vx_secret_clear(void);
/* Shutdown: frees every record and the live table. Save first. */
void vx_secret_free(void);

/* --- Explicit tables, for work on a copy (backup) --- */

/* A new empty table, or null. */
struct hashmap *vx_secret_table_new(void);
/* Frees every record and the table; null is ignored. */
void vx_secret_table_free(struct hashmap *table);
/* Loads a secrets file into table. The file is rejected as a whole when it is
 * empty, not Base64, or decodes to a length that is not a multiple of 256. */
int vx_secret_table_load(struct hashmap *table, const char *path);
/* Writes table to path (mode 0600). The text goes to "<path>.tmp" first and
 * replaces path only when completely written, so a failed save keeps the old
 * file. */
int vx_secret_table_save(const struct hashmap *table, const char *path);
const char *vx_secret_table_get(const struct hashmap *table, const char *name);
int vx_secret_table_set(struct hashmap *table, const char *name, const char *value);
