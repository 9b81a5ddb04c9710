/* sv_backend: what a storage backend provides to sv_store: connections, SQL
 * with numbered parameters ($1, $2, ... in order of first use, which both
 * SQLite and PostgreSQL accept), transactions, and the bulk upsert of samples
 * (the hot path, written the fastest way each database allows). Internal to
 * the statistics server's storage. */
#pragma once

#include "statsvault/sv_doc.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum {
    SV_BE_OK = 0,
    SV_BE_FAIL = 1,
    SV_BE_RETRY = 2,    /* busy, deadlock, serialization: run the transaction again */
    SV_BE_CONFLICT = 3, /* a unique key already exists */
};

struct sv_conn;

/* A parameter: a whole number, a text, or NULL. */
struct sv_val {
    enum { INT, TEXT, NUL } kind;
    int64_t i = 0;
    std::string s;
};
inline sv_val sv_int(int64_t v) { return {sv_val::INT, v, {}}; }
inline sv_val sv_text(std::string v) { return {sv_val::TEXT, 0, std::move(v)}; }
inline sv_val sv_null(void) { return {sv_val::NUL, 0, {}}; }

/* Result rows: every column as text (whole numbers in decimal), none for NULL. */
using sv_rows = std::vector<std::vector<std::optional<std::string>>>;

struct sv_backend {
    const char *kind;
    /* Connects (the schema is brought up to date by sv_store, once). */
    sv_conn *(*connect)(const std::string &location, std::string *why);
    void (*disconnect)(sv_conn *c);
    /* false when the connection broke and must not go back to the pool. */
    bool (*usable)(sv_conn *c);
    int (*exec)(sv_conn *c, const char *sql, const std::vector<sv_val> &params, sv_rows *rows, std::string *why);
    /* Starts a write transaction. */
    int (*begin)(sv_conn *c, std::string *why);
    /* Readies the database for a document's samples, before its transaction
     * (PostgreSQL: creates the month partitions they fall in); null where
     * nothing is needed. */
    int (*make_room)(sv_conn *c, const sv_doc &doc, std::string *why);
    /* Upserts (area, minute of time, people) for every sample. */
    int (*put_samples)(sv_conn *c, int64_t area_id, const std::vector<sv_sample> &samples, std::string *why);
    /* Retention by whole partitions (PostgreSQL): folds the minute rows of
     * every month that ended at or before limit into daily totals and drops
     * the month, each month in a transaction of its own; adds the rows
     * folded to *removed. Null where retention deletes rows one by one. */
    int (*retain)(sv_conn *c, int64_t limit, int64_t *removed, std::string *why);
    /* Runs SQL text of several statements without parameters. */
    int (*script)(sv_conn *c, const char *sql, std::string *why);
    /* The schema's migrations in this database's dialect: steps[k] brings a
     * database of version k to k + 1 (steps[0] creates the first tables). */
    const char *const *steps;
    int step_count;
    /* A query with a row when the table named $1 exists. */
    const char *has_table;
    /* Taken around a migration so processes starting together take turns
     * ("" where the write transaction does that). */
    const char *lock, *unlock;
    /* A query of one row: the database's size in bytes. */
    const char *size;
    /* true where the database runs one write transaction at a time (SQLite):
     * sv_store then queues its own writers on a mutex, which hands the turn
     * over at once, instead of letting them poll the file lock with sleeps. */
    bool one_writer;
};

/* Schema step shared by both dialects: the areas of a camera are known by
 * their position, so the rows a renamed area left behind are merged into the
 * newest row of that position, their names kept as the area's history. */
extern const char sv_schema_merge_areas[];

/* Retention's fold, shared by both dialects: the SELECT of the daily totals
 * (area_id, d, n, people_minutes, max_people) of the minute rows of source
 * (a table, as s) that match cond, in each camera's local days; and the
 * conflict clause that adds such totals to the ones kept. */
std::string sv_fold_select(const std::string &source, const std::string &cond);
extern const char sv_fold_upsert[];

extern const sv_backend sv_backend_sqlite;
extern const sv_backend sv_backend_pg;
