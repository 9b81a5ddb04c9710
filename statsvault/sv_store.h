/* sv_store: where the statistics server keeps folders, cameras, areas and
 * one people count per (camera, area, minute).
 *
 * Two backends share every query and this interface: SQLite (one file, WAL,
 * the default, no set-up) and PostgreSQL (a "postgresql://" or "postgres://"
 * connection text, for fleets served by several processes). The store keeps
 * a small pool of connections and is safe to use from many threads; it keeps
 * no state of its own beyond the database, so any number of processes may
 * serve the same PostgreSQL database.
 *
 * The schema carries a version; sv_store_open applies the migrations a
 * database lacks, in one transaction. An area is its camera's region at a
 * position, whatever it is called: a renamed area keeps its rows, and its
 * names are kept as its history.
 *
 * Rows are written with an upsert: a document delivered twice stores nothing
 * twice, and a minute sent again with another count keeps the newer count.
 * A whole document is one transaction.
 *
 * Results: SV_OK, or one of the other codes below; *why (when given) then
 * says what failed, for the server's log, never for a reply. */
#pragma once

#include "statsvault/sv_doc.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum {
    SV_OK = 0,
    SV_FAIL = 1,      /* the database failed */
    SV_NOT_FOUND = 2, /* no such folder or camera */
    SV_EXISTS = 3,    /* a folder of that name exists */
};

struct sv_store;

struct sv_folder {
    int64_t id = 0;
    std::string name;
    std::string pwhash; /* sv_auth.h text */
};

/* A folder's account: a manager reads the folder's statistics; an admin
 * also adds and changes the folder's accounts. Neither uploads. */
struct sv_account {
    int64_t id = 0;
    std::string name;
    std::string pwhash;
    std::string role; /* "manager" or "admin" */
};

struct sv_area_info {
    std::string name;
    int64_t upper = 0, lower = 0;
    std::vector<std::string> former_names; /* earlier names of this position, oldest first */
};

struct sv_camera {
    int64_t id = 0;
    std::string mac, name, timezone, product;
    int64_t utc_offset = 0;
    std::string schedule;                  /* JSON object text, "" when never sent */
    std::optional<int64_t> last_minute;    /* latest minute held, none before the first sample */
    int64_t updated = 0;                   /* server time of the last document */
    int64_t interval = 0;                  /* seconds between its uploads, as seen; 0 unknown */
    std::vector<sv_area_info> areas;       /* in the camera's order */
};

struct sv_minute_row {
    std::string area;
    int64_t minute;
    int64_t people;
    int64_t position = 0; /* the area's place in the camera's order */
};

struct sv_day_row {
    std::string area;
    int64_t day;     /* UTC time of the local midnight that starts the day */
    int64_t minutes; /* minutes with a count */
    int64_t sum;     /* people-minutes */
    int64_t max;
};

/* Opens the database named by location (a PostgreSQL connection text, or a file
 * path for SQLite), creating the tables when missing. */
int sv_store_open(const std::string &location, sv_store **out, std::string *why);
void sv_store_close(sv_store *st);
/* "sqlite" or "postgresql". */
const char *sv_store_kind(const sv_store *st);

int sv_store_folder_add(sv_store *st, const std::string &name, const std::string &pwhash, std::string *why);
int sv_store_folder_set_hash(sv_store *st, const std::string &name, const std::string &pwhash, std::string *why);
int sv_store_folder_get(sv_store *st, const std::string &name, sv_folder *out, std::string *why);
int sv_store_folder_list(sv_store *st, std::vector<sv_folder> *out, std::string *why);

/* Accounts of a folder, by name within it. */
int sv_store_account_add(sv_store *st, int64_t folder_id, const std::string &name, const std::string &pwhash,
                         const std::string &role, std::string *why);
int sv_store_account_set_hash(sv_store *st, int64_t folder_id, const std::string &name, const std::string &pwhash,
                              std::string *why);
int sv_store_account_get(sv_store *st, int64_t folder_id, const std::string &name, sv_account *out,
                         std::string *why);
int sv_store_account_list(sv_store *st, int64_t folder_id, std::vector<sv_account> *out, std::string *why);

/* Stores a document's header (camera, areas, schedule) and its samples, each
 * at the start of its minute, in one transaction. now is the server's clock. */
int sv_store_add(sv_store *st, int64_t folder_id, const sv_doc &doc, int64_t now, std::string *why);

/* The camera of a folder by its device text; SV_NOT_FOUND when unknown. */
int sv_store_camera_get(sv_store *st, int64_t folder_id, const std::string &mac, sv_camera *out, std::string *why);
/* 1 in *found when the folder has a camera of that reporter name or device text. */
int sv_store_camera_known(sv_store *st, int64_t folder_id, const std::string &text, bool *found, std::string *why);
/* Every camera of a folder with its areas, by name. */
int sv_store_cameras(sv_store *st, int64_t folder_id, std::vector<sv_camera> *out, std::string *why);

/* Minute rows of one camera in [from, to), of one area or (area empty) all,
 * in area order then time; at most max rows (more gives *truncated). */
int sv_store_minutes(sv_store *st, int64_t camera_id, const std::string &area, int64_t from, int64_t to,
                     size_t max, std::vector<sv_minute_row> *out, bool *truncated, std::string *why);
/* As sv_store_minutes, in time order then area order: a page that ends at
 * a minute boundary continues from that minute. At most max rows. */
int sv_store_minute_page(sv_store *st, int64_t camera_id, const std::string &area, int64_t from, int64_t to,
                         size_t max, std::vector<sv_minute_row> *out, std::string *why);
/* Daily totals of one camera in [from, to), days of the camera's local
 * standard time (utc_offset seconds east of UTC): of the minute rows held,
 * added to the totals kept of the minute rows retention removed. */
int sv_store_daily(sv_store *st, int64_t camera_id, int64_t utc_offset, const std::string &area, int64_t from,
                   int64_t to, std::vector<sv_day_row> *out, std::string *why);

/* Retention: the minute rows of every local day that ended more than
 * keep_days before now are added to the daily totals and removed; daily
 * totals are kept. On PostgreSQL whole months go instead: a month's rows
 * once the month ended more than keep_days before now, its table dropped.
 * *removed (when given) receives the rows removed. */
int sv_store_retain(sv_store *st, int64_t now, int64_t keep_days, int64_t *removed, std::string *why);

/* Every camera of every folder, without areas. */
int sv_store_all_cameras(sv_store *st, std::vector<sv_camera> *out, std::string *why);
/* The database's size in bytes. */
int sv_store_size(sv_store *st, int64_t *bytes, std::string *why);

/* The schema version of the database (tests). */
int sv_store_schema_version(sv_store *st, int64_t *version, std::string *why);
