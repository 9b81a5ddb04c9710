/* The storage suite, run against SQLite and against PostgreSQL: folders,
 * documents stored once however often they come, headers kept per camera,
 * last-saved time, listings, minute rows and daily totals. */
#include "statsvault/sv_client.h"
#include "statsvault/sv_fixture.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

namespace
{

const uint32_t T0 = 1700006400; /* midnight UTC, 2023-11-15; 01:00 for a camera at UTC+1 */
const int64_t NOW = T0 + 10 * 86400;

sv_doc parsed(const svc_camera &cam, const svc_series &data)
{
    sv_doc doc;
    std::string why;
    EXPECT_EQ(sv_doc_parse(svc_report_document(cam, data), SV_DOC_REPORT, NOW, &doc, &why), 0) << why;
    return doc;
}

class SvStore : public SvStoreTest
{
  protected:
    int64_t folder(const std::string &name = "shop")
    {
        sv_folder f;
        std::string why;
        if (sv_store_folder_get(st, name, &f, &why) == SV_NOT_FOUND) {
            EXPECT_EQ(sv_store_folder_add(st, name, "hash-of-" + name, &why), SV_OK) << why;
        }
        EXPECT_EQ(sv_store_folder_get(st, name, &f, &why), SV_OK) << why;
        return f.id;
    }
    void add(int64_t folder_id, const svc_camera &cam, const svc_series &data)
    {
        std::string why;
        ASSERT_EQ(sv_store_add(st, folder_id, parsed(cam, data), NOW, &why), SV_OK) << why;
    }
    std::vector<sv_minute_row> minutes(int64_t folder_id, const std::string &mac, const std::string &area = "")
    {
        sv_camera cam;
        std::string why;
        std::vector<sv_minute_row> rows;
        bool truncated = false;
        EXPECT_EQ(sv_store_camera_get(st, folder_id, mac, &cam, &why), SV_OK) << why;
        EXPECT_EQ(sv_store_minutes(st, cam.id, area, 0, NOW, 100000, &rows, &truncated, &why), SV_OK) << why;
        EXPECT_FALSE(truncated);
        return rows;
    }
};

TEST_P(SvStore, FoldersAreUniqueByNameAndKeepTheirHash)
{
    std::string why;
    ASSERT_EQ(sv_store_folder_add(st, "shop", "h1", &why), SV_OK) << why;
    EXPECT_EQ(sv_store_folder_add(st, "shop", "h2", &why), SV_EXISTS);
    ASSERT_EQ(sv_store_folder_add(st, "K\xc3\xa4sse 'A'; DROP TABLE folders", "h3", &why), SV_OK) << why;
    sv_folder f;
    ASSERT_EQ(sv_store_folder_get(st, "shop", &f, &why), SV_OK);
    EXPECT_EQ(f.pwhash, "h1");
    ASSERT_EQ(sv_store_folder_set_hash(st, "shop", "h4", &why), SV_OK);
    ASSERT_EQ(sv_store_folder_get(st, "shop", &f, &why), SV_OK);
    EXPECT_EQ(f.pwhash, "h4");
    EXPECT_EQ(sv_store_folder_set_hash(st, "none", "h", &why), SV_NOT_FOUND);
    EXPECT_EQ(sv_store_folder_get(st, "none", &f, &why), SV_NOT_FOUND);
    EXPECT_EQ(sv_store_folder_get(st, "caf\xe9", &f, &why), SV_NOT_FOUND) << "bytes that are not UTF-8";
    std::vector<sv_folder> list;
    ASSERT_EQ(sv_store_folder_list(st, &list, &why), SV_OK);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "K\xc3\xa4sse 'A'; DROP TABLE folders");
}

TEST_P(SvStore, ADocumentSentTwiceStoresNothingTwiceAndNewerCountsWin)
{
    int64_t f = folder();
    svc_camera cam;
    svc_series data = {{{T0, 1}, {T0 + 60, 2}}, {{T0, 5}}, {}};
    add(f, cam, data);
    add(f, cam, data);
    EXPECT_EQ(minutes(f, cam.mac).size(), 3u);
    /* The same minute again with another count, and a new minute. */
    add(f, cam, {{{T0 + 60, 7}, {T0 + 120, 3}}, {}, {}});
    std::vector<sv_minute_row> rows = minutes(f, cam.mac, "Queue 1");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].minute, T0 + 60);
    EXPECT_EQ(rows[1].people, 7);
    EXPECT_EQ(rows[2].people, 3);
    /* A time inside a minute is stored at the minute's start. */
    add(f, cam, {{{T0 + 185, 9}}, {}, {}});
    rows = minutes(f, cam.mac, "Queue 1");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].minute, T0 + 180);
}

TEST_P(SvStore, HeaderAndLastSavedMinuteAreKeptPerCamera)
{
    int64_t f = folder(), other = folder("other");
    svc_camera a, b;
    b.mac = "ACCC8E000002";
    b.name = "Checkout 2";
    add(f, a, {{{T0, 1}, {T0 + 600, 1}}, {}, {}});
    add(f, a, {{{T0 + 300, 1}}, {}, {}}); /* an older minute does not move the last one back */
    add(f, b, {{}, {}, {}});
    add(other, a, {{{T0 + 900, 2}}, {}, {}}); /* same device in another folder is another camera */

    sv_camera got;
    std::string why;
    ASSERT_EQ(sv_store_camera_get(st, f, a.mac, &got, &why), SV_OK);
    ASSERT_TRUE(got.last_minute.has_value());
    EXPECT_EQ(*got.last_minute, T0 + 600);
    EXPECT_EQ(got.name, "Checkout 1");
    EXPECT_EQ(got.timezone, a.timezone);
    EXPECT_EQ(got.utc_offset, 3600);
    EXPECT_NE(got.schedule.find("\"day_open\":[\"09:00\""), std::string::npos);
    ASSERT_EQ(sv_store_camera_get(st, f, b.mac, &got, &why), SV_OK);
    EXPECT_FALSE(got.last_minute.has_value()) << "no samples yet";
    ASSERT_EQ(sv_store_camera_get(st, other, a.mac, &got, &why), SV_OK);
    EXPECT_EQ(*got.last_minute, T0 + 900);
    EXPECT_EQ(sv_store_camera_get(st, f, "nobody", &got, &why), SV_NOT_FOUND);

    /* A renamed camera with new limits and an area renamed: the header
     * follows; the area is the same region, its earlier rows now under its
     * new name and the old name in its history. */
    add(f, a, {{}, {}, {{T0 + 600, 3}}});
    a.name = "Kasse \"1\"";
    a.areas[2] = "Express";
    a.upper = {10, 9, 4};
    add(f, a, {{}, {}, {{T0 + 660, 2}}});
    std::vector<sv_camera> list;
    ASSERT_EQ(sv_store_cameras(st, f, &list, &why), SV_OK);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Checkout 2");
    EXPECT_EQ(list[1].name, "Kasse \"1\"");
    ASSERT_EQ(list[1].areas.size(), 3u);
    EXPECT_EQ(list[1].areas[0].upper, 10);
    EXPECT_EQ(list[1].areas[2].name, "Express");
    EXPECT_EQ(list[1].areas[2].former_names, (std::vector<std::string>{"Queue 3"}));
    EXPECT_EQ(minutes(f, a.mac, "Express").size(), 2u);

    bool known = false;
    ASSERT_EQ(sv_store_camera_known(st, f, "Kasse \"1\"", &known, &why), SV_OK);
    EXPECT_TRUE(known);
    ASSERT_EQ(sv_store_camera_known(st, f, "ACCC8E000002", &known, &why), SV_OK);
    EXPECT_TRUE(known);
    ASSERT_EQ(sv_store_camera_known(st, other, "Checkout 2", &known, &why), SV_OK);
    EXPECT_FALSE(known);
}

TEST_P(SvStore, MinuteRowsAndDailyTotalsOfARange)
{
    int64_t f = folder();
    svc_camera cam;
    svc_series data(3);
    /* Days of the camera's time (UTC+1): minutes 0..9 after T0 with count k
     * fall on the first day; 23:59 UTC is 00:59 of the next local day. */
    for (int k = 0; k < 10; k++)
        data[0].push_back({T0 + 60 * k, k});
    data[0].push_back({T0 + 86400 - 60, 4});
    data[1].push_back({T0 + 86400, 6});
    add(f, cam, data);

    sv_camera got;
    std::string why;
    ASSERT_EQ(sv_store_camera_get(st, f, cam.mac, &got, &why), SV_OK);
    std::vector<sv_minute_row> rows;
    bool truncated = false;
    ASSERT_EQ(sv_store_minutes(st, got.id, "", T0 + 120, T0 + 300, 100, &rows, &truncated, &why), SV_OK);
    ASSERT_EQ(rows.size(), 3u) << "from is inside, to is outside";
    EXPECT_EQ(rows[0].minute, T0 + 120);
    ASSERT_EQ(sv_store_minutes(st, got.id, "", 0, NOW, 5, &rows, &truncated, &why), SV_OK);
    EXPECT_EQ(rows.size(), 5u);
    EXPECT_TRUE(truncated);
    ASSERT_EQ(sv_store_minutes(st, got.id, "", 0, NOW, 100, &rows, &truncated, &why), SV_OK);
    ASSERT_EQ(rows.size(), 12u);
    EXPECT_EQ(rows.back().area, "Queue 2") << "areas in the camera's order";

    std::vector<sv_day_row> days;
    ASSERT_EQ(sv_store_daily(st, got.id, got.utc_offset, "", 0, NOW, &days, &why), SV_OK);
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[0].area, "Queue 1");
    EXPECT_EQ(days[0].day, T0 - 3600);
    EXPECT_EQ(days[0].minutes, 10);
    EXPECT_EQ(days[0].sum, 45);
    EXPECT_EQ(days[0].max, 9);
    EXPECT_EQ(days[1].day, T0 + 86400 - 3600);
    EXPECT_EQ(days[1].minutes, 1);
    EXPECT_EQ(days[1].sum, 4);
    EXPECT_EQ(days[2].area, "Queue 2");
    EXPECT_EQ(days[2].day, T0 + 86400 - 3600);
    ASSERT_EQ(sv_store_daily(st, got.id, got.utc_offset, "Queue 2", 0, NOW, &days, &why), SV_OK);
    EXPECT_EQ(days.size(), 1u);
}

TEST_P(SvStore, ConcurrentDocumentsOfOneCameraAllLand)
{
    int64_t f = folder();
    svc_camera cam;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(4);
    for (int w = 0; w < 4; w++)
        threads.emplace_back([&, w] {
            for (int d = 0; d < 10; d++) {
                svc_series data(3);
                for (int k = 0; k < 30; k++)
                    data[k % 3].push_back({T0 + 60 * (uint32_t)(w * 1000 + d * 30 + k), w});
                sv_doc doc;
                std::string why;
                sv_doc_parse(svc_report_document(cam, data), SV_DOC_REPORT, NOW, &doc, &why);
                if (sv_store_add(st, f, doc, NOW, &why) != SV_OK)
                    errors[w] = why;
            }
        });
    for (auto &t : threads)
        t.join();
    for (const std::string &e : errors)
        EXPECT_EQ(e, "");
    EXPECT_EQ(minutes(f, cam.mac).size(), 4u * 10 * 30);
    std::vector<sv_camera> list;
    std::string why;
    ASSERT_EQ(sv_store_cameras(st, f, &list, &why), SV_OK);
    EXPECT_EQ(list.size(), 1u);
}

/* A database made by the first schema (before versions were kept), with a
 * renamed area that left two rows at one position, is brought up to date at
 * open: its rows all kept, the area merged with its name history, and new
 * documents stored into it. Opening it again changes nothing. */
TEST_P(SvStore, ADatabaseOfTheFirstSchemaIsMigratedAtOpen)
{
    std::string location = sv_fresh_db(GetParam()), why;
    std::ifstream in(std::string(VIRU_SOURCE_DIR) + "/tests/statsvault/schema_v1_" + GetParam() + ".sql");
    std::stringstream sql;
    sql << in.rdbuf();
    ASSERT_FALSE(sql.str().empty());
    if (GetParam() == "sqlite") {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(location.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    } else {
        PGconn *pg = PQconnectdb(location.c_str());
        PGresult *res = PQexec(pg, sql.str().c_str());
        EXPECT_TRUE(PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK)
            << PQerrorMessage(pg);
        PQclear(res);
        PQfinish(pg);
    }
    for (int open = 0; open < 2; open++) {
        sv_store *old = nullptr;
        ASSERT_EQ(sv_store_open(location, &old, &why), SV_OK) << why;
        int64_t version = 0;
        EXPECT_EQ(sv_store_schema_version(old, &version, &why), SV_OK) << why;
        EXPECT_EQ(version, 5);
        sv_folder f;
        ASSERT_EQ(sv_store_folder_get(old, "shop", &f, &why), SV_OK) << why;
        std::vector<sv_camera> list;
        ASSERT_EQ(sv_store_cameras(old, f.id, &list, &why), SV_OK) << why;
        ASSERT_EQ(list.size(), 1u);
        ASSERT_EQ(list[0].areas.size(), 3u) << "one area per position";
        EXPECT_EQ(list[0].areas[2].name, open ? "Lane 3" : "Express");
        std::vector<std::string> former = {"Queue 3"};
        if (open)
            former.push_back("Express");
        EXPECT_EQ(list[0].areas[2].former_names, former);
        std::vector<sv_minute_row> rows;
        bool truncated;
        ASSERT_EQ(sv_store_minutes(old, list[0].id, "", 0, NOW, 100, &rows, &truncated, &why), SV_OK);
        EXPECT_EQ(rows.size(), open ? 6u : 5u);
        if (!open) {
            /* Renamed again, and a new minute: the same area. */
            svc_camera cam;
            cam.areas[2] = "Lane 3";
            ASSERT_EQ(sv_store_add(old, f.id, parsed(cam, {{}, {}, {{T0 + 180, 6}}}), NOW, &why), SV_OK) << why;
            ASSERT_EQ(sv_store_minutes(old, list[0].id, "Lane 3", 0, NOW, 100, &rows, &truncated, &why), SV_OK);
            ASSERT_EQ(rows.size(), 4u) << "the rows of both earlier names and the new one";
            EXPECT_EQ(rows[0].people, 3) << "Queue 3's row";
            EXPECT_EQ(rows[1].people, 7) << "where both rows had a minute, the newer area's count";
        }
        sv_store_close(old);
    }
}

/* Retention: minute rows of days past the kept days go, their daily totals
 * stay exactly as they were read before, and a late minute of such a day is
 * added to its totals. SQLite removes whole local days, PostgreSQL whole
 * months: the days here are the last two of October and the first two of
 * November, so both remove October. */
TEST_P(SvStore, RetentionKeepsDailyTotalsOfTheMinutesItRemoves)
{
    const uint32_t oct30 = T0 - 16 * 86400;
    int64_t f = folder();
    svc_camera cam;
    svc_series data(3);
    for (uint32_t day = 0; day < 4; day++)
        for (uint32_t m = 0; m < 30; m++) {
            data[0].push_back({oct30 + day * 86400 + 3600 * 12 + 60 * m, (int)(m % 5)});
            data[1].push_back({oct30 + day * 86400 + 3600 * 12 + 60 * m, (int)day});
        }
    add(f, cam, data);
    sv_camera got;
    std::string why;
    ASSERT_EQ(sv_store_camera_get(st, f, cam.mac, &got, &why), SV_OK);
    auto daily = [&] {
        std::vector<sv_day_row> days;
        EXPECT_EQ(sv_store_daily(st, got.id, got.utc_offset, "", 0, NOW, &days, &why), SV_OK) << why;
        std::vector<std::tuple<std::string, int64_t, int64_t, int64_t, int64_t>> out;
        for (const sv_day_row &d : days)
            out.push_back({d.area, d.day, d.minutes, d.sum, d.max});
        return out;
    };
    auto before = daily();
    ASSERT_EQ(before.size(), 8u);
    int64_t removed = 0;
    /* Keep 2 days before November 3: the first two days go. */
    const int64_t now = oct30 + 4 * 86400;
    ASSERT_EQ(sv_store_retain(st, now, 2, &removed, &why), SV_OK) << why;
    EXPECT_EQ(removed, 2 * 60);
    EXPECT_EQ(minutes(f, cam.mac).size(), 2u * 60);
    EXPECT_EQ(daily(), before);
    ASSERT_EQ(sv_store_retain(st, now, 2, &removed, &why), SV_OK) << why;
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(daily(), before) << "a second run changes nothing";

    add(f, cam, {{}, {{oct30 + 3600 * 20, 9}}, {}});
    auto after = daily();
    ASSERT_EQ(after.size(), 8u);
    EXPECT_EQ(std::get<2>(after[4]), 31) << "Queue 2's first day: 30 kept minutes and one late";
    EXPECT_EQ(std::get<4>(after[4]), 9);
    ASSERT_EQ(sv_store_retain(st, now, 2, &removed, &why), SV_OK) << why;
    EXPECT_EQ(removed, 1) << "the late minute";
    EXPECT_EQ(daily(), after);
}

SV_BOTH_BACKENDS(SvStore);

} // namespace
