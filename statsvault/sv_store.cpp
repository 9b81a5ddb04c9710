/* sv_store: the connection pool and every query, shared by both backends. */
#include "statsvault/sv_store.h"

#include "statsvault/sv_backend.h"
#include "statsvault/sv_text.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

// Shared state of one opened store. The backend table and location are set once in sv_store_open.
// The idle pool is guarded by lock. writer_conn is read and written only by a lease holding the
// writer turn, and at close.
struct sv_store {
    const sv_backend *be;
    std::string location;
    std::mutex lock;
    // Connections handed back by finished leases, reused from the back. It holds at most
    // k_pool_keep entries and is touched only under lock.
    std::vector<sv_conn *> idle;
    /* Where the database takes one writer at a time (SQLite), write
     * transactions queue here for their turn and all run on one connection:
     * the turn passes at once instead of by polling the file lock with
     * sleeps, and the writer's page cache is never made stale by another
     * connection's commit. A writer waits for its turn as long as SQLite
     * would wait for the file's lock, then fails as busy. */
    std::timed_mutex writer;
    // The one-writer connection, parked here between write transactions. A lease that takes the
    // turn also takes this pointer and sets it to null, so only the turn holder ever uses it.
    sv_conn *writer_conn = nullptr;
};

// Folds areas that share a camera and position into the one with the highest id. Each duplicate's
// name is first copied into the kept area's name history, dated from that area's earliest sample
// or 0. Its samples then move to the kept id, skipping minutes the kept area already has. Only
// after that are the other ids' samples and areas deleted. Every statement picks the kept id the
// same way (MAX(id)), so copies and deletes agree.
const char sv_schema_merge_areas[] =
    "INSERT INTO area_names(area_id, name, since)"
    " SELECT k.keep, a.name, COALESCE((SELECT MIN(s.minute) FROM samples s WHERE s.area_id = a.id), 0)"
    " FROM areas a JOIN (SELECT camera_id, position, MAX(id) AS keep FROM areas GROUP BY camera_id, position) k"
    " ON k.camera_id = a.camera_id AND k.position = a.position;"
    "INSERT INTO samples(area_id, minute, people)"
    " SELECT k.keep, s.minute, s.people FROM samples s JOIN areas a ON a.id = s.area_id"
    " JOIN (SELECT camera_id, position, MAX(id) AS keep FROM areas GROUP BY camera_id, position) k"
    " ON k.camera_id = a.camera_id AND k.position = a.position WHERE a.id <> k.keep"
    " ON CONFLICT(area_id, minute) DO NOTHING;"
    "DELETE FROM samples WHERE area_id NOT IN (SELECT MAX(id) FROM areas GROUP BY camera_id, position);"
    "DELETE FROM areas WHERE id NOT IN (SELECT MAX(id) FROM areas GROUP BY camera_id, position);";

// Builds a per-area, per-local-day summary of the rows in source (aliased s) that match cond; cond
// is spliced in as SQL text. The day is the UTC instant of the camera's local midnight. For
// example, minute 90000 with utc_offset 3600 gives (93600 / 86400) * 86400 - 3600 = 82800.
std::string sv_fold_select(const std::string &source, const std::string &cond)
{
    return "SELECT s.area_id, ((s.minute + c.utc_offset) / 86400) * 86400 - c.utc_offset AS d, COUNT(*) AS n,"
           " SUM(s.people) AS people_minutes, MAX(s.people) AS max_people FROM " +
           source + " s JOIN areas a ON a.id = s.area_id JOIN cameras c ON c.id = a.camera_id WHERE " + cond +
           " GROUP BY s.area_id, d";
}

// Appended after an INSERT INTO daily built on sv_fold_select. When a day row already exists,
// minutes and people-minutes are added and the larger maximum is kept, so folding a day in several
// passes accumulates.
const char sv_fold_upsert[] =
    " ON CONFLICT(area_id, day) DO UPDATE SET minutes = daily.minutes + excluded.minutes,"
    " people_minutes = daily.people_minutes + excluded.people_minutes,"
    " max_people = CASE WHEN excluded.max_people > daily.max_people THEN excluded.max_people ELSE daily.max_people"
    " END";

namespace
{

// Idle connections kept for reuse; a connection returned to a full pool is disconnected.
const size_t k_pool_keep = 16;
const std::chrono::seconds k_turn_wait(10); /* as the SQLite connections' busy timeout */
// Attempts made for a transaction whose backend keeps answering SV_BE_RETRY.
const int k_tries = 5;

// Only WRITE_TRANSACTION on a one-writer backend takes the writer turn; every other lease draws
// from the pool.
enum lease_kind { READ_OR_ONE_STATEMENT, WRITE_TRANSACTION };

/* A connection for the length of one operation: a pooled one, or for a write
 * transaction where the database has one writer, the writer's connection with
 * the turn to write. */
struct lease {
    sv_store *st;
    sv_conn *c = nullptr;
    std::unique_lock<std::timed_mutex> turn;
    // On failure c stays null and why holds the reason, so callers test l.c before use. A failed
    // connect while holding the turn still leaves the turn owned until the lease is destroyed.
    lease(sv_store *s, std::string *why, lease_kind kind = READ_OR_ONE_STATEMENT) : st(s)
    {
        if (kind == WRITE_TRANSACTION && st->be->one_writer) {
            turn = std::unique_lock<std::timed_mutex>(st->writer, k_turn_wait);
            if (!turn.owns_lock()) {
                *why = "the database is busy: another write has held it for " +
                       std::to_string(k_turn_wait.count()) + " s";
                return;
            }
            // The parked writer connection is reused when present, else a new one is made;
            // clearing writer_conn keeps it exclusive to this lease.
            c = st->writer_conn ? st->writer_conn : st->be->connect(st->location, why);
            st->writer_conn = nullptr;
            return;
        }
        {
            // Only the pool pop is under the lock; connecting happens outside it so a slow connect
            // does not stall other leases.
            std::lock_guard<std::mutex> hold(st->lock);
            if (!st->idle.empty()) {
                c = st->idle.back();
                st->idle.pop_back();
            }
        }
        if (!c)
            c = st->be->connect(st->location, why);
    }
    // A writer connection is parked in writer_conn rather than pooled, so write transactions stay
    // on one connection. The turn member is destroyed after this body runs, so the connection is
    // parked before the next writer can take the turn.
    ~lease()
    {
        if (!c)
            return;
        if (turn.owns_lock()) {
            if (st->be->usable(c))
                st->writer_conn = c;
            else
                st->be->disconnect(c);
            return;
        }
        // An unusable connection, or one that finds the pool full, is disconnected instead of
        // pooled.
        if (st->be->usable(c)) {
            std::lock_guard<std::mutex> hold(st->lock);
            if (st->idle.size() < k_pool_keep) {
                st->idle.push_back(c);
                return;
            }
        }
        st->be->disconnect(c);
    }
    // Forwards to the backend on the leased connection; c must be non-null.
    int exec(const char *sql, const std::vector<sv_val> &params, sv_rows *rows, std::string *why)
    {
        return st->be->exec(c, sql, params, rows, why);
    }
};

// A NULL cell reads as 0; text that is not a number makes std::stoll throw.
int64_t num(const std::optional<std::string> &cell)
{
    return cell ? std::stoll(*cell) : 0;
}

// A NULL cell reads as an empty string.
std::string text(const std::optional<std::string> &cell)
{
    return cell ? *cell : std::string();
}

// Every code other than SV_BE_OK, including RETRY and CONFLICT, becomes SV_FAIL. Callers that
// report SV_EXISTS test for CONFLICT before calling this.
int to_store_code(int be_code)
{
    return be_code == SV_BE_OK ? SV_OK : SV_FAIL;
}

// Serialises the weekly schedule as three parallel arrays of SV_DOC_DAYS entries: flags as
// numbers, and open and close times as strings escaped by sv_json_string. A comma goes before
// every element but the first.
std::string schedule_json(const sv_doc &doc)
{
    std::string out = "{\"day_enabled\":[";
    for (int d = 0; d < SV_DOC_DAYS; d++)
        out.append(d ? "," : "").append(std::to_string(doc.day_enabled[d]));
    out += "],\"day_open\":[";
    for (int d = 0; d < SV_DOC_DAYS; d++) {
        if (d)
            out += ',';
        sv_json_string(&out, doc.day_open[d]);
    }
    out += "],\"day_close\":[";
    for (int d = 0; d < SV_DOC_DAYS; d++) {
        if (d)
            out += ',';
        sv_json_string(&out, doc.day_close[d]);
    }
    return out + "]}";
}

/* One try of the document's transaction; SV_BE_* code. */
int add_once(lease &l, int64_t folder_id, const sv_doc &doc, int64_t now, std::string *why)
{
    // make_room is an optional backend hook run before the transaction begins. If it or begin
    // fails, the function returns without a ROLLBACK.
    const sv_backend *be = l.st->be;
    int rc = be->make_room ? be->make_room(l.c, doc, why) : SV_BE_OK;
    if (rc == SV_BE_OK)
        rc = be->begin(l.c, why);
    if (rc != SV_BE_OK)
        return rc;
    sv_rows rows;
    // Upserts the camera by folder and MAC. A document without a schedule binds NULL, which
    // COALESCE turns into keeping the stored schedule. As an example of the interval rule: a
    // stored interval of 60 with a 120 s gap becomes (180 + 120) / 4 = 75, while a 30 s gap sets
    // it to 30.
    rc = l.exec("INSERT INTO cameras(folder_id, mac, name, timezone, utc_offset, product, schedule, updated)"
                " VALUES($1, $2, $3, $4, $5, $6, $7, $8)"
                " ON CONFLICT(folder_id, mac) DO UPDATE SET name = excluded.name, timezone = excluded.timezone,"
                " utc_offset = excluded.utc_offset, product = excluded.product,"
                " schedule = COALESCE(excluded.schedule, cameras.schedule), updated = excluded.updated,"
                /* The camera's upload interval, from the time between its
                 * documents: a shorter gap sets it at once, a longer one moves
                 * it a quarter of the way; the bursts of a catch-up (under 2
                 * s apart) and gaps over a day (a camera away) leave it. */
                " interval_s = CASE WHEN excluded.updated - cameras.updated < 2"
                " OR excluded.updated - cameras.updated > 86400 THEN cameras.interval_s"
                " WHEN cameras.interval_s = 0 OR excluded.updated - cameras.updated < cameras.interval_s"
                " THEN excluded.updated - cameras.updated"
                " ELSE (3 * cameras.interval_s + excluded.updated - cameras.updated) / 4 END"
                " RETURNING id",
                {sv_int(folder_id), sv_text(doc.mac), sv_text(doc.name), sv_text(doc.timezone),
                 sv_int(doc.utc_offset), sv_text(doc.product),
                 doc.has_schedule ? sv_text(schedule_json(doc)) : sv_null(), sv_int(now)},
                &rows, why);
    // Exactly one id row is expected back; anything else fails the attempt.
    if (rc == SV_BE_OK && rows.size() != 1) {
        *why = "camera upsert returned no id";
        rc = SV_BE_FAIL;
    }
    int64_t camera_id = rc == SV_BE_OK ? num(rows[0][0]) : 0;
    // Latest sample minute over all areas of the document; -1 means the document had no samples.
    int64_t last = -1;
    // Stops at the first failing statement, leaving rc for the rollback below.
    for (size_t k = 0; rc == SV_BE_OK && k < doc.areas.size(); k++) {
        const sv_area &a = doc.areas[k];
        /* An area is its camera's region at a position: a new name is the
         * same area renamed, and the name joins its history. */
        rc = l.exec("INSERT INTO areas(camera_id, name, upper_limit, lower_limit, position)"
                    " VALUES($1, $2, $3, $4, $5)"
                    " ON CONFLICT(camera_id, position) DO UPDATE SET name = excluded.name,"
                    " upper_limit = excluded.upper_limit, lower_limit = excluded.lower_limit RETURNING id",
                    {sv_int(camera_id), sv_text(a.name), sv_int(a.upper), sv_int(a.lower), sv_int((int64_t)k)},
                    &rows, why);
        if (rc == SV_BE_OK && rows.size() != 1) {
            *why = "area upsert returned no id";
            rc = SV_BE_FAIL;
        }
        int64_t area_id = rc == SV_BE_OK ? num(rows[0][0]) : 0;
        if (rc == SV_BE_OK)
            rc = l.exec("INSERT INTO area_names(area_id, name, since) VALUES($1, $2, $3)"
                        " ON CONFLICT(area_id, name) DO NOTHING",
                        {sv_int(area_id), sv_text(a.name), sv_int(now)}, nullptr, why);
        if (rc == SV_BE_OK)
            rc = be->put_samples(l.c, area_id, a.samples, why);
        // Floors each sample time to its minute, e.g. 125 becomes 120. This runs even after a
        // failure, but last is then unused.
        for (const sv_sample &s : a.samples)
            if ((int64_t)(s.time - s.time % 60) > last)
                last = s.time - s.time % 60;
    }
    if (rc == SV_BE_OK && last >= 0)
        rc = l.exec("UPDATE cameras SET last_minute = CASE WHEN last_minute IS NULL OR last_minute < $2"
                    " THEN $2 ELSE last_minute END WHERE id = $1",
                    {sv_int(camera_id), sv_int(last)}, nullptr, why);
    if (rc == SV_BE_OK)
        rc = l.exec("COMMIT", {}, nullptr, why);
    // Any failure, including a failed COMMIT, rolls back. The rollback's own error goes to a
    // throwaway string so why keeps the first cause.
    if (rc != SV_BE_OK) {
        std::string ignored;
        l.exec("ROLLBACK", {}, nullptr, &ignored);
    }
    return rc;
}

// Column order here fixes the indexes camera_of reads, 0 to 9.
const char k_camera_columns[] =
    "SELECT id, mac, name, timezone, utc_offset, product, schedule, last_minute, updated, interval_s FROM cameras";

sv_camera camera_of(const std::vector<std::optional<std::string>> &row)
{
    sv_camera cam;
    cam.id = num(row[0]);
    cam.mac = text(row[1]);
    cam.name = text(row[2]);
    cam.timezone = text(row[3]);
    cam.utc_offset = num(row[4]);
    cam.product = text(row[5]);
    cam.schedule = text(row[6]);
    // last_minute is set only when the stored value is not NULL, so "no samples yet" stays
    // distinguishable from minute 0.
    if (row[7])
        cam.last_minute = num(row[7]);
    cam.updated = num(row[8]);
    cam.interval = num(row[9]);
    return cam;
}

/* Brings the database's schema up to the newest version, in one
 * transaction: a database made before versions were kept (the first tables
 * without the version table) is version 1. */
int migrate(lease &l, std::string *why)
{
    const sv_backend *be = l.st->be;
    // An empty lock script means the backend needs none. The lock runs before the transaction
    // begins, and the matching unlock below runs whether migration succeeded or failed, but not
    // when taking the lock failed.
    if (*be->lock && be->script(l.c, be->lock, why) != SV_BE_OK)
        return SV_BE_FAIL;
    int rc = be->begin(l.c, why);
    sv_rows rows;
    if (rc == SV_BE_OK)
        rc = be->script(l.c, "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)", why);
    if (rc == SV_BE_OK)
        rc = l.exec("SELECT version FROM schema_version", {}, &rows, why);
    // No version row yields 0 here; the branch below decides between a fresh database and one made
    // before versions were kept.
    int64_t version = rc == SV_BE_OK && !rows.empty() ? num(rows[0][0]) : 0;
    if (rc == SV_BE_OK && rows.empty()) {
        rc = l.exec(be->has_table, {sv_text("folders")}, &rows, why);
        // A database that already has the folders table counts as version 1. One without it is
        // version 0, so every step runs and builds the schema from nothing.
        version = rc == SV_BE_OK && !rows.empty() ? 1 : 0;
        if (rc == SV_BE_OK)
            rc = l.exec("INSERT INTO schema_version(version) VALUES($1)", {sv_int(version)}, nullptr, why);
    }
    // A database written by a newer program is refused rather than altered.
    if (rc == SV_BE_OK && version > be->step_count) {
        *why = "the database's schema (version " + std::to_string(version) + ") is newer than this program's (" +
               std::to_string(be->step_count) + ")";
        rc = SV_BE_FAIL;
    }
    // steps[v] takes version v to v + 1. For example, version 1 with step_count 3 runs steps[1]
    // and steps[2], all inside the one transaction.
    for (int64_t v = version; rc == SV_BE_OK && v < be->step_count; v++)
        rc = be->script(l.c, be->steps[v], why);
    // The version row is rewritten only when some step ran.
    if (rc == SV_BE_OK && version < be->step_count)
        rc = l.exec("UPDATE schema_version SET version = $1", {sv_int(be->step_count)}, nullptr, why);
    if (rc == SV_BE_OK)
        rc = l.exec("COMMIT", {}, nullptr, why);
    if (rc != SV_BE_OK) {
        std::string ignored;
        l.exec("ROLLBACK", {}, nullptr, &ignored);
    }
    if (*be->unlock) {
        std::string ignored;
        be->script(l.c, be->unlock, &ignored);
    }
    return rc;
}

/* One statement on a pooled connection; an SV_BE_* code. */
int query(sv_store *st, const char *sql, const std::vector<sv_val> &params, sv_rows *rows, std::string *why)
{
    // The lease ends when this function returns, handing the connection back to the pool before
    // the caller reads rows.
    lease l(st, why);
    return l.c ? l.exec(sql, params, rows, why) : SV_BE_FAIL;
}

} // namespace

int sv_store_open(const std::string &location, sv_store **out, std::string *why)
{
    *out = nullptr;
    // Any location that does not start with a PostgreSQL URL scheme is treated as a SQLite
    // location.
    bool pg = location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
    sv_store *st = new sv_store;
    st->be = pg ? &sv_backend_pg : &sv_backend_sqlite;
    st->location = location;
    /* The first connection proves the location works and brings the schema
     * up to date; it is closed after, so no connection keeps statements
     * prepared against tables a migration replaced. */
    {
        // The pool is empty here, so this lease always makes a fresh connection; a failed connect
        // leaves why set and c null.
        lease first(st, why);
        int rc = first.c ? migrate(first, why) : SV_BE_FAIL;
        if (first.c) {
            // c is cleared after disconnecting so the lease destructor does not put the connection
            // in the pool.
            st->be->disconnect(first.c);
            first.c = nullptr;
        }
        if (rc != SV_BE_OK) {
            // On failure no store is returned and *out stays null; why already holds the reason.
            delete st;
            return SV_FAIL;
        }
    }
    *out = st;
    return SV_OK;
}

// Closes only the pooled connections and the parked writer connection; a null store is ignored.
void sv_store_close(sv_store *st)
{
    if (!st)
        return;
    for (sv_conn *c : st->idle)
        st->be->disconnect(c);
    if (st->writer_conn)
        st->be->disconnect(st->writer_conn);
    delete st;
}

const char *sv_store_kind(const sv_store *st)
{
    return st->be->kind;
}

int sv_store_folder_add(sv_store *st, const std::string &name, const std::string &pwhash, std::string *why)
{
    int rc = query(st, "INSERT INTO folders(name, pwhash, created) VALUES($1, $2, $3)",
                   {sv_text(name), sv_text(pwhash), sv_int((int64_t)time(nullptr))}, nullptr, why);
    // A unique-key conflict on insert is reported as SV_EXISTS; every other failure is SV_FAIL.
    return rc == SV_BE_CONFLICT ? SV_EXISTS : to_store_code(rc);
}

int sv_store_folder_set_hash(sv_store *st, const std::string &name, const std::string &pwhash, std::string *why)
{
    sv_rows rows;
    // RETURNING id shows whether any row matched: no rows means no such folder, not an error.
    if (query(st, "UPDATE folders SET pwhash = $2 WHERE name = $1 RETURNING id", {sv_text(name), sv_text(pwhash)},
              &rows, why) != SV_BE_OK)
        return SV_FAIL;
    return rows.empty() ? SV_NOT_FOUND : SV_OK;
}

// Fills id, name and hash in that order; a missing folder is SV_NOT_FOUND rather than a failure.
int sv_store_folder_get(sv_store *st, const std::string &name, sv_folder *out, std::string *why)
{
    /* PostgreSQL refuses text that is not UTF-8; such a name is no folder. */
    if (!sv_utf8_valid(name))
        return SV_NOT_FOUND;
    sv_rows rows;
    if (query(st, "SELECT id, name, pwhash FROM folders WHERE name = $1", {sv_text(name)}, &rows, why) != SV_BE_OK)
        return SV_FAIL;
    if (rows.empty())
        return SV_NOT_FOUND;
    *out = {num(rows[0][0]), text(rows[0][1]), text(rows[0][2])};
    return SV_OK;
}

int sv_store_folder_list(sv_store *st, std::vector<sv_folder> *out, std::string *why)
{
    sv_rows rows;
    if (query(st, "SELECT id, name FROM folders ORDER BY name", {}, &rows, why) != SV_BE_OK)
        return SV_FAIL;
    out->clear();
    for (const auto &row : rows)
        out->push_back({num(row[0]), text(row[1]), ""});
    return SV_OK;
}

int sv_store_account_add(sv_store *st, int64_t folder_id, const std::string &name, const std::string &pwhash,
                         const std::string &role, std::string *why)
{
    int rc = query(st, "INSERT INTO accounts(folder_id, name, pwhash, role, created) VALUES($1, $2, $3, $4, $5)",
                   {sv_int(folder_id), sv_text(name), sv_text(pwhash), sv_text(role), sv_int((int64_t)time(nullptr))},
                   nullptr, why);
    // A conflict, such as the name already being taken in the folder, becomes SV_EXISTS.
    return rc == SV_BE_CONFLICT ? SV_EXISTS : to_store_code(rc);
}

int sv_store_account_set_hash(sv_store *st, int64_t folder_id, const std::string &name, const std::string &pwhash,
                              std::string *why)
{
    sv_rows rows;
    if (query(st, "UPDATE accounts SET pwhash = $3 WHERE folder_id = $1 AND name = $2 RETURNING id",
              {sv_int(folder_id), sv_text(name), sv_text(pwhash)}, &rows, why) != SV_BE_OK)
        return SV_FAIL;
    // No returned row means the account did not exist in that folder.
    return rows.empty() ? SV_NOT_FOUND : SV_OK;
}

int sv_store_account_get(sv_store *st, int64_t folder_id, const std::string &name, sv_account *out,
                         std::string *why)
{
    // A name that is not valid UTF-8 is reported as absent without querying.
    if (!sv_utf8_valid(name))
        return SV_NOT_FOUND;
    sv_rows rows;
    if (query(st, "SELECT id, name, pwhash, role FROM accounts WHERE folder_id = $1 AND name = $2",
              {sv_int(folder_id), sv_text(name)}, &rows, why) != SV_BE_OK)
        return SV_FAIL;
    if (rows.empty())
        return SV_NOT_FOUND;
    *out = {num(rows[0][0]), text(rows[0][1]), text(rows[0][2]), text(rows[0][3])};
    return SV_OK;
}

int sv_store_account_list(sv_store *st, int64_t folder_id, std::vector<sv_account> *out, std::string *why)
{
    sv_rows rows;
    if (query(st, "SELECT id, name, role FROM accounts WHERE folder_id = $1 ORDER BY name", {sv_int(folder_id)},
              &rows, why) != SV_BE_OK)
        return SV_FAIL;
    out->clear();
    for (const auto &row : rows)
        out->push_back({num(row[0]), text(row[1]), "", text(row[2])});
    return SV_OK;
}

int sv_store_add(sv_store *st, int64_t folder_id, const sv_doc &doc, int64_t now, std::string *why)
{
    // On a one-writer backend this waits up to k_turn_wait for the turn, and holds it across every
    // attempt below.
    lease l(st, why, WRITE_TRANSACTION);
    if (!l.c)
        return SV_FAIL;
    int rc = SV_BE_RETRY;
    // Only SV_BE_RETRY repeats the attempt. Each attempt reruns the whole document, since a failed
    // one rolled back, and five RETRY answers in a row end as SV_FAIL.
    for (int attempt = 0; attempt < k_tries && rc == SV_BE_RETRY; attempt++)
        rc = add_once(l, folder_id, doc, now, why);
    return to_store_code(rc);
}

int sv_store_camera_get(sv_store *st, int64_t folder_id, const std::string &mac, sv_camera *out, std::string *why)
{
    if (!sv_utf8_valid(mac))
        return SV_NOT_FOUND;
    sv_rows rows;
    std::string sql = std::string(k_camera_columns) + " WHERE folder_id = $1 AND mac = $2";
    if (query(st, sql.c_str(), {sv_int(folder_id), sv_text(mac)}, &rows, why) != SV_BE_OK)
        return SV_FAIL;
    if (rows.empty())
        return SV_NOT_FOUND;
    *out = camera_of(rows[0]);
    return SV_OK;
}

int sv_store_camera_known(sv_store *st, int64_t folder_id, const std::string &name, bool *found, std::string *why)
{
    *found = false;
    // A name that is not valid UTF-8 simply matches nothing; the call still succeeds.
    if (!sv_utf8_valid(name))
        return SV_OK;
    sv_rows rows;
    // A camera counts as known when the text equals either its name or its MAC.
    if (query(st, "SELECT id FROM cameras WHERE folder_id = $1 AND (name = $2 OR mac = $2) LIMIT 1",
              {sv_int(folder_id), sv_text(name)}, &rows, why) != SV_BE_OK)
        return SV_FAIL;
    *found = !rows.empty();
    return SV_OK;
}

int sv_store_cameras(sv_store *st, int64_t folder_id, std::vector<sv_camera> *out, std::string *why)
{
    sv_rows rows, areas;
    std::string sql = std::string(k_camera_columns) + " WHERE folder_id = $1 ORDER BY name, mac";
    // Each query takes its own lease, so the three reads are not one snapshot.
    if (query(st, sql.c_str(), {sv_int(folder_id)}, &rows, why) != SV_BE_OK ||
        query(st, "SELECT a.camera_id, a.name, a.upper_limit, a.lower_limit, a.position FROM areas a"
               " JOIN cameras c ON c.id = a.camera_id WHERE c.folder_id = $1 ORDER BY a.camera_id, a.position, a.name",
               {sv_int(folder_id)}, &areas, why) != SV_BE_OK)
        return SV_FAIL;
    sv_rows names;
    // Former names are the area's recorded names that differ from its current one, oldest first.
    if (query(st, "SELECT a.camera_id, a.position, n.name FROM area_names n JOIN areas a ON a.id = n.area_id"
               " JOIN cameras c ON c.id = a.camera_id WHERE c.folder_id = $1 AND n.name <> a.name"
               " ORDER BY n.since, n.name",
               {sv_int(folder_id)}, &names, why) != SV_BE_OK)
        return SV_FAIL;
    out->clear();
    // Areas and former names are paired with their camera by nested scans, so the work grows with
    // cameras × areas × names. Since the areas are ordered by position, each camera's list is in
    // position order.
    for (const auto &row : rows) {
        out->push_back(camera_of(row));
        for (const auto &a : areas)
            if (num(a[0]) == out->back().id) {
                out->back().areas.push_back({text(a[1]), num(a[2]), num(a[3]), {}});
                for (const auto &n : names)
                    if (num(n[0]) == num(a[0]) && num(n[1]) == num(a[4]))
                        out->back().areas.back().former_names.push_back(text(n[2]));
            }
    }
    return SV_OK;
}

int sv_store_minutes(sv_store *st, int64_t camera_id, const std::string &area, int64_t from, int64_t to,
                     size_t max, std::vector<sv_minute_row> *out, bool *truncated, std::string *why)
{
    out->clear();
    *truncated = false;
    if (!sv_utf8_valid(area))
        return SV_OK;
    sv_rows rows;
    // An empty area name matches every area. Fetching max + 1 rows shows whether more exist: with
    // max 100, a 101st row sets truncated and only 100 are kept.
    if (query(st, "SELECT a.name, s.minute, s.people FROM samples s JOIN areas a ON a.id = s.area_id"
               " WHERE a.camera_id = $1 AND s.minute >= $2 AND s.minute < $3 AND ($4 = '' OR a.name = $4)"
               " ORDER BY a.position, a.name, s.minute LIMIT $5",
               {sv_int(camera_id), sv_int(from), sv_int(to), sv_text(area), sv_int((int64_t)max + 1)}, &rows,
               why) != SV_BE_OK)
        return SV_FAIL;
    *truncated = rows.size() > max;
    for (size_t k = 0; k < rows.size() && k < max; k++)
        out->push_back({text(rows[k][0]), num(rows[k][1]), num(rows[k][2])});
    return SV_OK;
}

int sv_store_minute_page(sv_store *st, int64_t camera_id, const std::string &area, int64_t from, int64_t to,
                         size_t max, std::vector<sv_minute_row> *out, std::string *why)
{
    out->clear();
    if (!sv_utf8_valid(area))
        return SV_OK;
    sv_rows rows;
    // Ordered by minute first, so a page holds all areas' values for each minute together; there
    // is no truncation flag, and callers page by minute range.
    if (query(st, "SELECT a.name, s.minute, s.people, a.position FROM samples s JOIN areas a ON a.id = s.area_id"
               " WHERE a.camera_id = $1 AND s.minute >= $2 AND s.minute < $3 AND ($4 = '' OR a.name = $4)"
               " ORDER BY s.minute, a.position, a.name LIMIT $5",
               {sv_int(camera_id), sv_int(from), sv_int(to), sv_text(area), sv_int((int64_t)max)}, &rows,
               why) != SV_BE_OK)
        return SV_FAIL;
    out->reserve(rows.size());
    for (const auto &row : rows)
        out->push_back({text(row[0]), num(row[1]), num(row[2]), num(row[3])});
    return SV_OK;
}

int sv_store_daily(sv_store *st, int64_t camera_id, int64_t utc_offset, const std::string &area, int64_t from,
                   int64_t to, std::vector<sv_day_row> *out, std::string *why)
{
    out->clear();
    if (!sv_utf8_valid(area))
        return SV_OK;
    sv_rows rows, kept;
    /* Whole numbers divide as whole numbers in both databases; times and
     * offsets are far from negative, so the division rounds down. */
    if (query(st, "SELECT MIN(a.position), a.name, (s.minute + $2) / 86400 AS d, COUNT(*), SUM(s.people),"
               " MAX(s.people) FROM samples s JOIN areas a ON a.id = s.area_id"
               " WHERE a.camera_id = $1 AND s.minute >= $3 AND s.minute < $4 AND ($5 = '' OR a.name = $5)"
               " GROUP BY a.name, d",
               {sv_int(camera_id), sv_int(utc_offset), sv_int(from), sv_int(to), sv_text(area)}, &rows,
               why) != SV_BE_OK ||
        query(st, "SELECT a.position, a.name, (dl.day + $2) / 86400, dl.minutes, dl.people_minutes, dl.max_people"
               " FROM daily dl JOIN areas a ON a.id = dl.area_id"
               " WHERE a.camera_id = $1 AND dl.day >= $3 AND dl.day < $4 AND ($5 = '' OR a.name = $5)",
               {sv_int(camera_id), sv_int(utc_offset), sv_int(from - 86399), sv_int(to), sv_text(area)}, &kept,
               why) != SV_BE_OK)
        return SV_FAIL;
    /* A day may have both: totals kept and minutes sent again later. */
    std::map<std::tuple<int64_t, std::string, int64_t>, sv_day_row> days;
    // Rows from both sets with the same position, name and day index are merged: minutes and sums
    // add, and the larger maximum wins. Iterating the map then yields rows sorted by position,
    // name and day.
    for (const sv_rows *set : {&rows, &kept})
        for (const auto &row : *set) {
            sv_day_row &d = days[{num(row[0]), text(row[1]), num(row[2])}];
            d.area = text(row[1]);
            // Turns the day index back into the UTC instant of local midnight, e.g. index 1 with
            // offset 3600 gives 82800.
            d.day = num(row[2]) * 86400 - utc_offset;
            d.minutes += num(row[3]);
            d.sum += num(row[4]);
            d.max = std::max(d.max, num(row[5]));
        }
    for (auto &d : days)
        out->push_back(d.second);
    return SV_OK;
}

int sv_store_retain(sv_store *st, int64_t now, int64_t keep_days, int64_t *removed, std::string *why)
{
    if (removed)
        *removed = 0;
    // Retention is a write transaction, so on a one-writer backend it waits for the turn like any
    // document.
    lease l(st, why, WRITE_TRANSACTION);
    if (!l.c)
        return SV_FAIL;
    // limit is the instant keep_days before now; for example, now 1000000 with keep_days 7 gives
    // 395200.
    const int64_t limit = now - keep_days * 86400;
    int rc = SV_BE_RETRY;
    int64_t rows_gone = 0;
    if (st->be->retain) {
        /* Whole months at a time; a month done stays done when a later one
         * has to be tried again. */
        for (int attempt = 0; attempt < k_tries && rc == SV_BE_RETRY; attempt++)
            rc = st->be->retain(l.c, limit, &rows_gone, why);
        // The count is reported even when the last month failed, covering the months that did
        // finish.
        if (removed)
            *removed = rows_gone;
        return to_store_code(rc);
    }
    /* The first minute kept, per camera: the start of the camera's local day
     * keep_days before now. Every such start lies at or before $1, which
     * lets a partitioned table skip its newer parts. */
    static const char cutoff[] = "((($1 + c.utc_offset) / 86400) * 86400 - c.utc_offset)";
    // Folds every sample older than its camera's cutoff into daily totals; the delete below
    // removes those same samples.
    const std::string add =
        std::string("INSERT INTO daily(area_id, day, minutes, people_minutes, max_people) ") +
        sv_fold_select("samples", std::string("s.minute < $1 AND s.minute < ") + cutoff) + sv_fold_upsert;
    const std::string drop = std::string("DELETE FROM samples WHERE minute < $1 AND minute < (SELECT ") + cutoff +
                             " FROM areas a JOIN cameras c ON c.id = a.camera_id WHERE a.id = samples.area_id)"
                             " RETURNING 1";
    sv_rows rows;
    // The fold and the delete commit together, so samples are never dropped without their totals
    // or counted twice; a retry starts over from a rolled-back state.
    for (int attempt = 0; attempt < k_tries && rc == SV_BE_RETRY; attempt++) {
        rc = st->be->begin(l.c, why);
        std::vector<sv_val> at = {sv_int(limit)};
        if (rc == SV_BE_OK)
            rc = l.exec(add.c_str(), at, nullptr, why);
        if (rc == SV_BE_OK)
            rc = l.exec(drop.c_str(), at, &rows, why);
        if (rc == SV_BE_OK)
            rc = l.exec("COMMIT", {}, nullptr, why);
        if (rc != SV_BE_OK) {
            std::string ignored;
            l.exec("ROLLBACK", {}, nullptr, &ignored);
        }
    }
    // The removed count comes from the delete's RETURNING rows and is reported only on success.
    if (rc == SV_BE_OK && removed)
        *removed = (int64_t)rows.size();
    return to_store_code(rc);
}

int sv_store_all_cameras(sv_store *st, std::vector<sv_camera> *out, std::string *why)
{
    sv_rows rows;
    // Every camera in every folder, in whatever order the database returns them.
    if (query(st, k_camera_columns, {}, &rows, why) != SV_BE_OK)
        return SV_FAIL;
    out->clear();
    for (const auto &row : rows)
        out->push_back(camera_of(row));
    return SV_OK;
}

int sv_store_size(sv_store *st, int64_t *bytes, std::string *why)
{
    sv_rows rows;
    // The backend supplies its own size query; its first cell is the byte count, and an empty
    // result is a failure.
    if (query(st, st->be->size, {}, &rows, why) != SV_BE_OK || rows.empty())
        return SV_FAIL;
    *bytes = num(rows[0][0]);
    return SV_OK;
}

int sv_store_schema_version(sv_store *st, int64_t *version, std::string *why)
{
    sv_rows rows;
    // Reads the single version row written by migrate; a missing row is reported as a failure.
    if (query(st, "SELECT version FROM schema_version", {}, &rows, why) != SV_BE_OK || rows.empty())
        return SV_FAIL;
    *version = num(rows[0][0]);
    return SV_OK;
}
