/* sv_store_pg: the PostgreSQL backend, for fleets: several server processes
 * share one database, each with its own connections. Statements are prepared
 * once per connection; samples go in with one statement per area (arrays
 * unnested server-side) instead of one round trip per row. */
#include "statsvault/sv_backend.h"

#include <libpq-fe.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

struct sv_conn {
    PGconn *pg = nullptr;
    std::map<std::string, std::string> statements; /* SQL text -> prepared name */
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
const char *const k_steps[] = {k_schema_v1, k_schema_v2.c_str(), k_schema_v3, k_schema_v4};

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
    return pg_exec(c, sql, {sv_int(area_id), sv_text(minutes), sv_text(people)}, nullptr, why);
}

} // namespace

const sv_backend sv_backend_pg = {
    "postgresql",
    pg_connect,
    pg_disconnect,
    pg_usable,
    pg_exec,
    pg_begin,
    pg_put_samples,
    run_plain,
    k_steps,
    (int)(sizeof k_steps / sizeof k_steps[0]),
    "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = $1",
    k_schema_lock,
    k_schema_unlock,
    "SELECT pg_database_size(current_database())",
};
