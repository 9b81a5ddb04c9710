/* sv_store_sqlite: the SQLite backend. One database file in WAL mode, so
 * readers never wait for the writer; writers take the file's write lock at
 * the start of their transaction (BEGIN IMMEDIATE) and wait for each other up
 * to the busy timeout. Statements are prepared once per connection. */
#include "statsvault/sv_backend.h"

#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <string_view>
#include <string>

/* A prepared statement and, for each parameter the store passes ($1, $2,
 * ...), its index in the statement (0 where the statement does not use it). */
struct lite_stmt {
    sqlite3_stmt *st = nullptr;
    std::vector<int> index;
};

struct sv_conn {
    sqlite3 *db = nullptr;
    std::map<std::string, lite_stmt, std::less<>> statements;
};

/* The first tables, as the first release made them. */
static const char k_schema_v1[] =
    "CREATE TABLE IF NOT EXISTS folders("
    " id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, pwhash TEXT NOT NULL, created INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cameras("
    " id INTEGER PRIMARY KEY, folder_id INTEGER NOT NULL REFERENCES folders(id), mac TEXT NOT NULL,"
    " name TEXT NOT NULL, timezone TEXT NOT NULL, utc_offset INTEGER NOT NULL, product TEXT NOT NULL,"
    " schedule TEXT, last_minute INTEGER, updated INTEGER NOT NULL, UNIQUE(folder_id, mac));"
    "CREATE TABLE IF NOT EXISTS areas("
    " id INTEGER PRIMARY KEY, camera_id INTEGER NOT NULL REFERENCES cameras(id), name TEXT NOT NULL,"
    " upper_limit INTEGER NOT NULL, lower_limit INTEGER NOT NULL, position INTEGER NOT NULL,"
    " UNIQUE(camera_id, name));"
    "CREATE TABLE IF NOT EXISTS samples("
    " area_id INTEGER NOT NULL, minute INTEGER NOT NULL, people INTEGER NOT NULL,"
    " PRIMARY KEY(area_id, minute)) WITHOUT ROWID;";

/* Version 2: areas known by position with their name history, daily totals
 * that outlive the minute rows. SQLite cannot drop a constraint, so the
 * areas table is made anew (nothing refers to it by a foreign key). */
static const char k_schema_v2_before[] =
    "CREATE TABLE area_names(area_id INTEGER NOT NULL, name TEXT NOT NULL, since INTEGER NOT NULL,"
    " PRIMARY KEY(area_id, name)) WITHOUT ROWID;"
    "CREATE TABLE daily(area_id INTEGER NOT NULL, day INTEGER NOT NULL, minutes INTEGER NOT NULL,"
    " people_minutes INTEGER NOT NULL, max_people INTEGER NOT NULL, PRIMARY KEY(area_id, day)) WITHOUT ROWID;";
static const char k_schema_v2_after[] =
    "CREATE TABLE areas_v2("
    " id INTEGER PRIMARY KEY, camera_id INTEGER NOT NULL REFERENCES cameras(id), name TEXT NOT NULL,"
    " upper_limit INTEGER NOT NULL, lower_limit INTEGER NOT NULL, position INTEGER NOT NULL,"
    " UNIQUE(camera_id, position));"
    "INSERT INTO areas_v2 SELECT id, camera_id, name, upper_limit, lower_limit, position FROM areas;"
    "DROP TABLE areas;"
    "ALTER TABLE areas_v2 RENAME TO areas;";
static const std::string k_schema_v2 =
    std::string(k_schema_v2_before) + sv_schema_merge_areas + k_schema_v2_after;
/* Version 3: read-only accounts of a folder, apart from its upload password. */
static const char k_schema_v3[] =
    "CREATE TABLE accounts(id INTEGER PRIMARY KEY, folder_id INTEGER NOT NULL REFERENCES folders(id),"
    " name TEXT NOT NULL, pwhash TEXT NOT NULL, role TEXT NOT NULL, created INTEGER NOT NULL,"
    " UNIQUE(folder_id, name));";
/* Version 4: the upload interval each camera is seen to keep. */
static const char k_schema_v4[] = "ALTER TABLE cameras ADD COLUMN interval_s INTEGER NOT NULL DEFAULT 0;";
/* Version 5 partitions PostgreSQL's minute table; SQLite's stays as it is. */
static const char k_schema_v5[] = "";
static const char *const k_steps[] = {k_schema_v1, k_schema_v2.c_str(), k_schema_v3, k_schema_v4, k_schema_v5};

static int code_of(int rc)
{
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return SV_BE_RETRY;
    case SQLITE_CONSTRAINT:
        return SV_BE_CONFLICT;
    default:
        return SV_BE_FAIL;
    }
}

static void lite_disconnect(sv_conn *c)
{
    if (!c)
        return;
    for (auto &s : c->statements)
        sqlite3_finalize(s.second.st);
    sqlite3_close(c->db);
    delete c;
}

static sv_conn *lite_connect(const std::string &location, std::string *why)
{
    sv_conn *c = new sv_conn;
    int rc = sqlite3_open_v2(location.c_str(), &c->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    char *err = nullptr;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(c->db, 10000);
        /* NORMAL is safe against a killed process in WAL mode; only a power
         * loss can take back the last commits, and the cameras then send
         * those minutes again because they ask how far the server holds. */
        rc = sqlite3_exec(c->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, &err);
    }
    if (rc != SQLITE_OK) {
        *why = "sqlite " + location + ": " + (err ? err : c->db ? sqlite3_errmsg(c->db) : "cannot open");
        sqlite3_free(err);
        lite_disconnect(c);
        return nullptr;
    }
    return c;
}

static bool lite_usable(sv_conn *c)
{
    return c && c->db;
}

static lite_stmt *prepared(sv_conn *c, const char *sql, std::string *why)
{
    auto it = c->statements.find(std::string_view(sql));
    if (it != c->statements.end()) {
        sqlite3_reset(it->second.st);
        sqlite3_clear_bindings(it->second.st);
        return &it->second;
    }
    lite_stmt ls;
    if (sqlite3_prepare_v2(c->db, sql, -1, &ls.st, nullptr) != SQLITE_OK) {
        *why = std::string("sqlite prepare: ") + sqlite3_errmsg(c->db);
        return nullptr;
    }
    return &c->statements.emplace(sql, ls).first->second;
}

static int bind_all(sv_conn *c, lite_stmt &ls, const std::vector<sv_val> &params, std::string *why)
{
    /* Each parameter's index is looked up by name once per statement. */
    while (ls.index.size() < params.size()) {
        char name[24];
        snprintf(name, sizeof name, "$%zu", ls.index.size() + 1);
        ls.index.push_back(sqlite3_bind_parameter_index(ls.st, name));
    }
    for (size_t k = 0; k < params.size(); k++) {
        int idx = ls.index[k];
        if (idx == 0)
            continue;
        const sv_val &v = params[k];
        int rc = v.kind == sv_val::INT ? sqlite3_bind_int64(ls.st, idx, v.i)
                 : v.kind == sv_val::TEXT
                     ? sqlite3_bind_text(ls.st, idx, v.s.data(), (int)v.s.size(), SQLITE_TRANSIENT)
                     : sqlite3_bind_null(ls.st, idx);
        if (rc != SQLITE_OK) {
            *why = std::string("sqlite bind: ") + sqlite3_errmsg(c->db);
            return SV_BE_FAIL;
        }
    }
    return SV_BE_OK;
}

static int lite_exec(sv_conn *c, const char *sql, const std::vector<sv_val> &params, sv_rows *rows, std::string *why)
{
    lite_stmt *ls = prepared(c, sql, why);
    if (!ls)
        return SV_BE_FAIL;
    if (bind_all(c, *ls, params, why) != SV_BE_OK)
        return SV_BE_FAIL;
    sqlite3_stmt *st = ls->st;
    if (rows)
        rows->clear();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (!rows)
            continue;
        int n = sqlite3_column_count(st);
        std::vector<std::optional<std::string>> row(n);
        for (int k = 0; k < n; k++) {
            int type = sqlite3_column_type(st, k);
            if (type == SQLITE_NULL)
                continue;
            if (type == SQLITE_INTEGER) {
                row[k] = std::to_string(sqlite3_column_int64(st, k));
            } else {
                const unsigned char *text = sqlite3_column_text(st, k);
                row[k] = std::string((const char *)text, (size_t)sqlite3_column_bytes(st, k));
            }
        }
        rows->push_back(std::move(row));
    }
    int result = rc == SQLITE_DONE ? SV_BE_OK : code_of(rc);
    if (result != SV_BE_OK)
        *why = std::string("sqlite: ") + sqlite3_errmsg(c->db);
    sqlite3_reset(st);
    return result;
}

static int lite_begin(sv_conn *c, std::string *why)
{
    return lite_exec(c, "BEGIN IMMEDIATE", {}, nullptr, why);
}

static int lite_put_samples(sv_conn *c, int64_t area_id, const std::vector<sv_sample> &samples, std::string *why)
{
    static const char sql[] = "INSERT INTO samples(area_id, minute, people) VALUES(?1, ?2, ?3)"
                              " ON CONFLICT(area_id, minute) DO UPDATE SET people = excluded.people";
    /* The hot path: one statement stepped once a sample, bound directly. */
    lite_stmt *ls = prepared(c, sql, why);
    if (!ls)
        return SV_BE_FAIL;
    for (const sv_sample &s : samples) {
        sqlite3_bind_int64(ls->st, 1, area_id);
        sqlite3_bind_int64(ls->st, 2, (int64_t)(s.time - s.time % 60));
        sqlite3_bind_int64(ls->st, 3, (int64_t)s.people);
        int rc = sqlite3_step(ls->st);
        sqlite3_reset(ls->st);
        if (rc != SQLITE_DONE) {
            *why = std::string("sqlite: ") + sqlite3_errmsg(c->db);
            return code_of(rc);
        }
    }
    return SV_BE_OK;
}

static int lite_script(sv_conn *c, const char *sql, std::string *why)
{
    char *err = nullptr;
    int rc = sqlite3_exec(c->db, sql, nullptr, nullptr, &err);
    if (rc == SQLITE_OK)
        return SV_BE_OK;
    *why = std::string("sqlite: ") + (err ? err : sqlite3_errmsg(c->db));
    sqlite3_free(err);
    return code_of(rc);
}

const sv_backend sv_backend_sqlite = {
    "sqlite",
    lite_connect,
    lite_disconnect,
    lite_usable,
    lite_exec,
    lite_begin,
    nullptr,
    lite_put_samples,
    nullptr,
    lite_script,
    k_steps,
    (int)(sizeof k_steps / sizeof k_steps[0]),
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = $1",
    "",
    "",
    "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()",
    true,
};
