/* sv_store_pg: the PostgreSQL backend, for fleets: several server processes
 * share one database, each with its own connections. Statements are prepared
 * once per connection; samples go in with one statement per area (arrays
 * unnested server-side) instead of one round trip per row.
 *
 * The minute table is partitioned by month (UTC) of the minute, one table
 * samples_YYYYMM per month, so retention drops a month whole instead of
 * deleting its rows one by one. A month's table is made before the first
 * document that needs it, outside the document's transaction (making one
 * locks the whole minute table for a moment); there is no default partition,
 * so a row can only fail to go in, never go astray: its document is then
 * tried again, or refused and sent again by the camera. */
#include "statsvault/sv_backend.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

struct sv_conn {
    PGconn *pg = nullptr;
    std::map<std::string, std::string> statements; /* SQL text -> prepared name */
    std::set<int64_t> months;                      /* months (year * 12 + month - 1) seen to have their table */
};

namespace
{

/* The first tables, as the first release made them. */
const char k_schema_v1[] =
    "CREATE TABLE IF NOT EXISTS folders("
    " id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE, pwhash TEXT NOT NULL, created BIGINT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cameras("
    " id BIGSERIAL PRIMARY KEY, folder_id BIGINT NOT NULL REFERENCES folders(id), mac TEXT NOT NULL,"
    " name TEXT NOT NULL, timezone TEXT NOT NULL, utc_offset BIGINT NOT NULL, product TEXT NOT NULL,"
    " schedule TEXT, last_minute BIGINT, updated BIGINT NOT NULL, UNIQUE(folder_id, mac));"
    "CREATE TABLE IF NOT EXISTS areas("
    " id BIGSERIAL PRIMARY KEY, camera_id BIGINT NOT NULL REFERENCES cameras(id), name TEXT NOT NULL,"
    " upper_limit BIGINT NOT NULL, lower_limit BIGINT NOT NULL, position INTEGER NOT NULL,"
    " UNIQUE(camera_id, name));"
    "CREATE TABLE IF NOT EXISTS samples("
    " area_id BIGINT NOT NULL, minute BIGINT NOT NULL, people INTEGER NOT NULL,"
    " PRIMARY KEY(area_id, minute));";

/* Version 2: areas known by position with their name history, daily totals
 * that outlive the minute rows. */
const char k_schema_v2_before[] =
    "CREATE TABLE area_names(area_id BIGINT NOT NULL, name TEXT NOT NULL, since BIGINT NOT NULL,"
    " PRIMARY KEY(area_id, name));"
    "CREATE TABLE daily(area_id BIGINT NOT NULL, day BIGINT NOT NULL, minutes BIGINT NOT NULL,"
    " people_minutes BIGINT NOT NULL, max_people BIGINT NOT NULL, PRIMARY KEY(area_id, day));";
const char k_schema_v2_after[] =
    "ALTER TABLE areas DROP CONSTRAINT IF EXISTS areas_camera_id_name_key;"
    "ALTER TABLE areas ADD CONSTRAINT areas_camera_id_position_key UNIQUE(camera_id, position);";
const std::string k_schema_v2 = std::string(k_schema_v2_before) + sv_schema_merge_areas + k_schema_v2_after;
/* Version 3: read-only accounts of a folder, apart from its upload password. */
const char k_schema_v3[] =
    "CREATE TABLE accounts(id BIGSERIAL PRIMARY KEY, folder_id BIGINT NOT NULL REFERENCES folders(id),"
    " name TEXT NOT NULL, pwhash TEXT NOT NULL, role TEXT NOT NULL, created BIGINT NOT NULL,"
    " UNIQUE(folder_id, name));";
/* Version 4: the upload interval each camera is seen to keep. */
const char k_schema_v4[] = "ALTER TABLE cameras ADD COLUMN interval_s BIGINT NOT NULL DEFAULT 0;";
/* Version 5: the minute table partitioned by month of the minute (UTC). The
 * function makes a month's table when missing, under a lock of its own so
 * processes that need the same month together take turns; the existing rows
 * move into the tables of their months. The key (area_id, minute) holds the
 * partition key, as a partitioned table's unique key must. */
const char k_schema_v5[] =
    "CREATE FUNCTION samples_partition_for(m BIGINT) RETURNS void LANGUAGE plpgsql AS $f$"
    " DECLARE lo TIMESTAMP := date_trunc('month', to_timestamp(m) AT TIME ZONE 'UTC');"
    " part TEXT := 'samples_' || to_char(lo, 'YYYYMM');"
    " BEGIN"
    " PERFORM pg_advisory_xact_lock(735103);"
    " IF to_regclass(part) IS NULL THEN"
    " EXECUTE format('CREATE TABLE %I PARTITION OF samples FOR VALUES FROM (%s) TO (%s)', part,"
    " extract(epoch FROM lo)::BIGINT, extract(epoch FROM lo + INTERVAL '1 month')::BIGINT);"
    " END IF;"
    " END $f$;"
    "ALTER TABLE samples RENAME TO samples_v4;"
    "ALTER INDEX samples_pkey RENAME TO samples_v4_pkey;"
    "CREATE TABLE samples(area_id BIGINT NOT NULL, minute BIGINT NOT NULL, people INTEGER NOT NULL,"
    " PRIMARY KEY(area_id, minute)) PARTITION BY RANGE(minute);"
    "SELECT samples_partition_for(MIN(minute)) FROM samples_v4"
    " GROUP BY date_trunc('month', to_timestamp(minute) AT TIME ZONE 'UTC');"
    "INSERT INTO samples(area_id, minute, people) SELECT area_id, minute, people FROM samples_v4;"
    "DROP TABLE samples_v4;";
const char *const k_steps[] = {k_schema_v1, k_schema_v2.c_str(), k_schema_v3, k_schema_v4, k_schema_v5};

/* Any number: the schema is migrated under this advisory lock, so processes
 * starting together do not race on it. */
const char k_schema_lock[] = "SELECT pg_advisory_lock(735102)";
const char k_schema_unlock[] = "SELECT pg_advisory_unlock(735102)";

struct result_deleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using result_ptr = std::unique_ptr<PGresult, result_deleter>;

void quiet_notices(void *, const char *) {}

int code_of(const PGresult *res)
{
    const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (!state)
        return SV_BE_FAIL;
    if (strcmp(state, "23505") == 0)
        return SV_BE_CONFLICT;
    if (strcmp(state, "40001") == 0 || strcmp(state, "40P01") == 0)
        return SV_BE_RETRY;
    /* A row of a month without its table: retention dropped the month after
     * this connection saw it; the next try makes it again. */
    if (strcmp(state, "23514") == 0)
        return SV_BE_RETRY;
    return SV_BE_FAIL;
}

int check(sv_conn *c, PGresult *res, std::string *why)
{
    ExecStatusType s = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK)
        return SV_BE_OK;
    *why = std::string("postgresql: ") + PQerrorMessage(c->pg);
    while (!why->empty() && why->back() == '\n')
        why->pop_back();
    return code_of(res);
}

int run_plain(sv_conn *c, const char *sql, std::string *why)
{
    result_ptr res(PQexec(c->pg, sql));
    return check(c, res.get(), why);
}

void pg_disconnect(sv_conn *c)
{
    if (!c)
        return;
    PQfinish(c->pg);
    delete c;
}

sv_conn *pg_connect(const std::string &location, std::string *why)
{
    sv_conn *c = new sv_conn;
    c->pg = PQconnectdb(location.c_str());
    if (!c->pg || PQstatus(c->pg) != CONNECTION_OK) {
        *why = std::string("postgresql: ") + (c->pg ? PQerrorMessage(c->pg) : "out of memory");
        while (!why->empty() && why->back() == '\n')
            why->pop_back();
        pg_disconnect(c);
        return nullptr;
    }
    PQsetNoticeProcessor(c->pg, quiet_notices, nullptr);
    return c;
}

bool pg_usable(sv_conn *c)
{
    return c && c->pg && PQstatus(c->pg) == CONNECTION_OK && PQtransactionStatus(c->pg) == PQTRANS_IDLE;
}

int pg_exec(sv_conn *c, const char *sql, const std::vector<sv_val> &params, sv_rows *rows, std::string *why)
{
    auto it = c->statements.find(sql);
    if (it == c->statements.end()) {
        std::string name = "sv" + std::to_string(c->statements.size());
        result_ptr prep(PQprepare(c->pg, name.c_str(), sql, 0, nullptr));
        int rc = check(c, prep.get(), why);
        if (rc != SV_BE_OK)
            return rc;
        it = c->statements.emplace(sql, name).first;
    }
    std::vector<std::string> texts(params.size());
    std::vector<const char *> values(params.size());
    for (size_t k = 0; k < params.size(); k++) {
        const sv_val &v = params[k];
        if (v.kind == sv_val::NUL)
            continue;
        texts[k] = v.kind == sv_val::INT ? std::to_string(v.i) : v.s;
        values[k] = texts[k].c_str();
    }
    result_ptr res(PQexecPrepared(c->pg, it->second.c_str(), (int)params.size(), values.data(), nullptr, nullptr, 0));
    int rc = check(c, res.get(), why);
    if (rc != SV_BE_OK || !rows)
        return rc;
    rows->clear();
    int n = PQntuples(res.get()), cols = PQnfields(res.get());
    rows->reserve((size_t)n);
    for (int r = 0; r < n; r++) {
        std::vector<std::optional<std::string>> row((size_t)cols);
        for (int k = 0; k < cols; k++)
            if (!PQgetisnull(res.get(), r, k))
                row[(size_t)k] = std::string(PQgetvalue(res.get(), r, k), (size_t)PQgetlength(res.get(), r, k));
        rows->push_back(std::move(row));
    }
    return SV_BE_OK;
}

int pg_begin(sv_conn *c, std::string *why)
{
    return run_plain(c, "BEGIN", why);
}

/* Month number (year * 12 + month - 1) of a time, in UTC. */
int64_t month_of(int64_t t)
{
    /* Days to civil date, for days since 1970-01-01 (never negative here). */
    int64_t z = t / 86400 + 719468, era = z / 146097, doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    int64_t m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2);
    return y * 12 + m - 1;
}

/* The time its month starts, in UTC. */
int64_t month_start(int64_t month)
{
    int64_t y = month / 12, m = month % 12 + 1;
    y -= m <= 2;
    int64_t era = y / 400, yoe = y - era * 400;
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5, doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return (era * 146097 + doe - 719468) * 86400;
}

/* The month's table name, made from the month's number alone. */
std::string partition_name(int64_t month)
{
    char name[32];
    snprintf(name, sizeof name, "samples_%04d%02d", (int)(month / 12), (int)(month % 12 + 1));
    return name;
}

int pg_make_room(sv_conn *c, const sv_doc &doc, std::string *why)
{
    int64_t last = -1;
    for (const sv_area &a : doc.areas)
        for (const sv_sample &s : a.samples) {
            int64_t month = month_of(s.time);
            if (month == last || c->months.count(month))
                continue;
            int rc = pg_exec(c, "SELECT samples_partition_for($1)", {sv_int(s.time)}, nullptr, why);
            if (rc != SV_BE_OK)
                return rc;
            c->months.insert(month);
            last = month;
        }
    return SV_BE_OK;
}

int pg_put_samples(sv_conn *c, int64_t area_id, const std::vector<sv_sample> &samples, std::string *why)
{
    static const char sql[] =
        "INSERT INTO samples(area_id, minute, people)"
        " SELECT $1, m, p FROM unnest($2::bigint[], $3::integer[]) AS t(m, p)"
        " ON CONFLICT (area_id, minute) DO UPDATE SET people = EXCLUDED.people";
    if (samples.empty())
        return SV_BE_OK;
    std::string minutes = "{", people = "{";
    for (size_t k = 0; k < samples.size(); k++) {
        if (k) {
            minutes += ',';
            people += ',';
        }
        minutes += std::to_string(samples[k].time - samples[k].time % 60);
        people += std::to_string(samples[k].people);
    }
    minutes += '}';
    people += '}';
    int rc = pg_exec(c, sql, {sv_int(area_id), sv_text(minutes), sv_text(people)}, nullptr, why);
    if (rc != SV_BE_OK)
        c->months.clear(); /* one may have gone: ask again on the next try */
    return rc;
}

/* One month's retention, in one transaction: its table is locked against
 * writes first, so no row comes in between the fold and the drop. */
int fold_and_drop(sv_conn *c, int64_t month, int64_t *removed, std::string *why)
{
    const std::string part = partition_name(month);
    const std::string lock = "LOCK TABLE " + part + " IN EXCLUSIVE MODE";
    const std::string fold = "WITH f AS (" + sv_fold_select(part, "TRUE") +
                             "), up AS (INSERT INTO daily(area_id, day, minutes, people_minutes, max_people)"
                             " SELECT area_id, d, n, people_minutes, max_people FROM f" +
                             sv_fold_upsert + ") SELECT COALESCE(SUM(n), 0) FROM f";
    const std::string drop = "DROP TABLE " + part;
    int rc = run_plain(c, "BEGIN", why);
    if (rc == SV_BE_OK)
        rc = run_plain(c, lock.c_str(), why);
    int64_t folded = 0;
    if (rc == SV_BE_OK) {
        result_ptr res(PQexec(c->pg, fold.c_str()));
        rc = check(c, res.get(), why);
        if (rc == SV_BE_OK && PQntuples(res.get()) == 1)
            folded = std::stoll(PQgetvalue(res.get(), 0, 0));
    }
    if (rc == SV_BE_OK)
        rc = run_plain(c, drop.c_str(), why);
    if (rc == SV_BE_OK)
        rc = run_plain(c, "COMMIT", why);
    if (rc != SV_BE_OK) {
        std::string ignored;
        run_plain(c, "ROLLBACK", &ignored);
        return rc;
    }
    c->months.erase(month);
    *removed += folded;
    return SV_BE_OK;
}

int pg_retain(sv_conn *c, int64_t limit, int64_t *removed, std::string *why)
{
    result_ptr list(PQexec(c->pg, "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
                                  " WHERE i.inhparent = 'samples'::regclass ORDER BY c.relname"));
    int rc = check(c, list.get(), why);
    for (int r = 0; rc == SV_BE_OK && r < PQntuples(list.get()); r++) {
        /* Only tables named as months are; the name used is made anew from
         * the month read, never taken from the catalogue as it stands. */
        const char *name = PQgetvalue(list.get(), r, 0);
        int y = 0, m = 0, end = 0;
        if (strlen(name) != 14 || sscanf(name, "samples_%4d%2d%n", &y, &m, &end) != 2 || end != 14 || m < 1 ||
            m > 12 || y < 1970)
            continue;
        int64_t month = (int64_t)y * 12 + m - 1;
        if (partition_name(month) != name || month_start(month + 1) > limit)
            continue;
        rc = fold_and_drop(c, month, removed, why);
    }
    return rc;
}

} // namespace

const sv_backend sv_backend_pg = {
    "postgresql",
    pg_connect,
    pg_disconnect,
    pg_usable,
    pg_exec,
    pg_begin,
    pg_make_room,
    pg_put_samples,
    pg_retain,
    run_plain,
    k_steps,
    (int)(sizeof k_steps / sizeof k_steps[0]),
    "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = $1",
    k_schema_lock,
    k_schema_unlock,
    "SELECT pg_database_size(current_database())",
    false,
};
