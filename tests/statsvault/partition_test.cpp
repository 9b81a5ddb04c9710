/* The minute table on PostgreSQL, partitioned by month: rows land in the
 * table of their month (UTC), a database of schema version 4 moves into the
 * partitioned table keeping every row, and retention drops whole old months
 * while daily totals and the reads of what is kept stay as they were. */
#include "statsvault/sv_api.h"
#include "statsvault/sv_auth.h"
#include "statsvault/sv_client.h"
#include "statsvault/sv_fixture.h"

#include "common/vx_base64.h"

#include <cjson/cJSON.h>
#include <libpq-fe.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace
{

const uint32_t OCT31 = 1698710400; /* 2023-10-31 00:00 UTC */
const uint32_t NOV1 = 1698796800, DEC1 = 1701388800, JAN1 = 1704067200;
const int64_t NOW = JAN1 + 9 * 86400;
int64_t fixed_now(void)
{
    return NOW;
}

/* Rows of a query as text, straight from the database. */
std::vector<std::vector<std::string>> pg_rows(const std::string &location, const std::string &sql)
{
    std::vector<std::vector<std::string>> out;
    PGconn *pg = PQconnectdb(location.c_str());
    PGresult *res = PQexec(pg, sql.c_str());
    EXPECT_TRUE(PQresultStatus(res) == PGRES_TUPLES_OK || PQresultStatus(res) == PGRES_COMMAND_OK)
        << PQerrorMessage(pg) << sql;
    for (int r = 0; r < PQntuples(res); r++) {
        out.emplace_back();
        for (int k = 0; k < PQnfields(res); k++)
            out.back().push_back(PQgetvalue(res, r, k));
    }
    PQclear(res);
    PQfinish(pg);
    return out;
}

/* Rows per table that holds them: where each row really went. */
std::map<std::string, int> rows_per_partition(const std::string &location)
{
    std::map<std::string, int> out;
    for (const auto &row : pg_rows(location, "SELECT tableoid::regclass::text, count(*) FROM samples GROUP BY 1"))
        out[row[0]] = std::stoi(row[1]);
    return out;
}

/* The month tables the minute table has. */
std::vector<std::string> partitions(const std::string &location)
{
    std::vector<std::string> out;
    for (const auto &row : pg_rows(location, "SELECT c.relname FROM pg_inherits i JOIN pg_class c"
                                             " ON c.oid = i.inhrelid WHERE i.inhparent = 'samples'::regclass"
                                             " ORDER BY 1"))
        out.push_back(row[0]);
    return out;
}

class SvPartitions : public testing::Test
{
  protected:
    void SetUp() override
    {
        sv_auth_forget();
        location = sv_fresh_db("postgresql");
    }
    void TearDown() override { sv_store_close(api.store); }
    void open(void)
    {
        std::string why;
        ASSERT_EQ(sv_store_open(location, &api.store, &why), SV_OK) << why;
        svc_key(api.key);
        api.quiet = true;
        api.now = fixed_now;
    }
    int64_t folder(void)
    {
        sv_folder f;
        std::string why;
        if (sv_store_folder_get(api.store, "shop", &f, &why) == SV_NOT_FOUND) {
            EXPECT_EQ(sv_store_folder_add(api.store, "shop", sv_auth_hash("pw"), &why), SV_OK) << why;
        }
        EXPECT_EQ(sv_store_folder_get(api.store, "shop", &f, &why), SV_OK) << why;
        return f.id;
    }
    void add(int64_t folder_id, const svc_series &data, std::string *error = nullptr)
    {
        sv_doc doc;
        std::string why;
        ASSERT_EQ(sv_doc_parse(svc_report_document(cam, data), SV_DOC_REPORT, NOW, &doc, &why), 0) << why;
        int rc = sv_store_add(api.store, folder_id, doc, NOW, &why);
        if (error)
            *error = rc == SV_OK ? "" : why;
        else
            ASSERT_EQ(rc, SV_OK) << why;
    }
    /* Every page of a read, as the replies' bodies one after another. */
    std::string read_all(const std::string &page, int64_t from, int64_t to, bool csv)
    {
        std::string all;
        for (int pages = 0; pages < 100 && from >= 0; pages++) {
            sv_request req;
            req.method = "GET";
            req.path = page;
            req.args = {{"camera", cam.mac}, {"from", std::to_string(from)}, {"to", std::to_string(to)}};
            if (csv)
                req.args["format"] = "csv";
            char b64[64];
            size_t len = 0;
            vx_base64_encode((const unsigned char *)"shop:pw", 7, b64, sizeof b64, &len);
            req.authorization = "Basic " + std::string(b64, len);
            sv_response resp;
            sv_api_handle(&api, req, &resp);
            EXPECT_EQ(resp.status, 200) << resp.body;
            all += resp.body;
            from = -1;
            for (const auto &h : resp.headers)
                if (h.first == "X-Next-From")
                    from = std::stoll(h.second);
            if (!csv) {
                cJSON *j = cJSON_Parse(resp.body.c_str());
                cJSON *next = cJSON_GetObjectItem(j, "next_from");
                if (cJSON_IsNumber(next))
                    from = (int64_t)next->valuedouble;
                cJSON_Delete(j);
            }
        }
        return all;
    }

    std::string location;
    sv_api api{};
    svc_camera cam;
};

/* Each row goes to its month's table, the minutes either side of a month's
 * end included; a document sent again changes counts, not rows. */
TEST_F(SvPartitions, RowsLandInTheTableOfTheirMonth)
{
    open();
    int64_t f = folder();
    svc_series data = {{{NOV1 - 60, 1}, {NOV1, 2}, {NOV1 + 14 * 86400, 3}},
                       {{DEC1 - 60, 4}, {JAN1 - 60, 5}, {JAN1, 6}},
                       {{JAN1 + 86400 + 37, 7}}};
    add(f, data);
    add(f, data);
    std::map<std::string, int> want = {
        {"samples_202310", 1}, {"samples_202311", 3}, {"samples_202312", 1}, {"samples_202401", 2}};
    EXPECT_EQ(rows_per_partition(location), want);
    EXPECT_EQ(partitions(location),
              (std::vector<std::string>{"samples_202310", "samples_202311", "samples_202312", "samples_202401"}));
    EXPECT_EQ(pg_rows(location, "SELECT pg_get_expr(relpartbound, oid) FROM pg_class WHERE relname = "
                                "'samples_202311'")[0][0],
              "FOR VALUES FROM ('1698796800') TO ('1701388800')");
    EXPECT_EQ(pg_rows(location, "SELECT relkind FROM pg_class WHERE relname = 'samples'")[0][0], "p");

    data[0][1].second = 9;
    add(f, data);
    EXPECT_EQ(rows_per_partition(location), want);
    EXPECT_EQ(pg_rows(location, "SELECT people FROM samples_202311 WHERE minute = 1698796800")[0][0], "9");
}

/* Documents that each need months nobody made yet, sent together from
 * several connections, all land: the month tables are made once each. */
TEST_F(SvPartitions, DocumentsOpeningNewMonthsTogetherAllLand)
{
    open();
    int64_t f = folder();
    std::vector<std::string> errors(6);
    std::vector<std::thread> threads;
    for (int w = 0; w < 6; w++)
        threads.emplace_back([&, w] {
            for (int d = 0; d < 4; d++) {
                /* Months d .. d + 2 after 2023-01, one minute per worker and month. */
                svc_series data(3);
                for (int k = 0; k < 3; k++)
                    data[k].push_back({1672531200 + (uint32_t)((d + k) * 31 * 86400 + 3600 + 60 * (w * 10 + d)), w});
                add(f, data, &errors[w]);
                if (!errors[w].empty())
                    return;
            }
        });
    for (auto &t : threads)
        t.join();
    for (const std::string &e : errors)
        EXPECT_EQ(e, "");
    int total = 0;
    for (const auto &p : rows_per_partition(location))
        total += p.second;
    EXPECT_EQ(total, 6 * 4 * 3);
    EXPECT_EQ(partitions(location).size(), 6u) << "January to June 2023";
}

/* A database of version 4 (one plain minute table) is moved into the
 * partitioned table at open: every row kept, in its month's table, and
 * the reads give those rows; the daily totals kept stay; new documents go
 * in, and opening it again changes nothing. */
TEST_F(SvPartitions, MigrationFromVersion4KeepsEveryRow)
{
    std::ifstream in(std::string(VIRU_SOURCE_DIR) + "/tests/statsvault/schema_v4_postgresql.sql");
    std::stringstream sql;
    sql << in.rdbuf();
    ASSERT_FALSE(sql.str().empty());
    pg_rows(location, sql.str());
    const auto rows = pg_rows(location, "SELECT area_id, minute, people FROM samples ORDER BY 1, 2");
    const auto kept = pg_rows(location, "SELECT * FROM daily ORDER BY 1, 2");
    ASSERT_EQ(rows.size(), 7u);

    open();
    int64_t version = 0;
    std::string why;
    ASSERT_EQ(sv_store_schema_version(api.store, &version, &why), SV_OK) << why;
    EXPECT_EQ(version, 5);
    EXPECT_EQ(pg_rows(location, "SELECT area_id, minute, people FROM samples ORDER BY 1, 2"), rows);
    EXPECT_EQ(pg_rows(location, "SELECT * FROM daily ORDER BY 1, 2"), kept);
    std::map<std::string, int> want = {
        {"samples_202310", 3}, {"samples_202311", 2}, {"samples_202312", 1}, {"samples_202401", 1}};
    EXPECT_EQ(rows_per_partition(location), want);
    EXPECT_EQ(pg_rows(location, "SELECT count(*) FROM pg_class WHERE relname = 'samples_v4'")[0][0], "0");

    /* The read side gives the old rows (31 days a read), and the daily
     * totals both kinds. */
    ASSERT_EQ(sv_store_folder_set_hash(api.store, "shop", sv_auth_hash("pw"), &why), SV_OK) << why;
    std::string csv;
    for (int64_t from = OCT31; from <= JAN1; from += 31 * 86400)
        csv += read_all("/read/minutes", from, from + 31 * 86400, true);
    for (const auto &row : rows)
        EXPECT_NE(csv.find("," + row[1] + ","), std::string::npos) << row[1];
    std::string days = read_all("/read/daily", OCT31 - 45 * 86400, JAN1 + 86400, false);
    EXPECT_NE(days.find("\"day_start\":1695164400,\"minutes\":30,\"people_minutes\":45"), std::string::npos) << days;

    int64_t f = folder();
    add(f, {{{JAN1 + 60, 8}}, {{JAN1, 9}}, {}});
    want["samples_202401"] = 2;
    EXPECT_EQ(rows_per_partition(location), want) << "a new minute, and one sent again";
    sv_store_close(api.store);
    api.store = nullptr;
    open();
    EXPECT_EQ(rows_per_partition(location), want);
}

/* Retention on PostgreSQL drops the months that ended before the kept days,
 * whole, after folding them into daily totals; the month still partly
 * inside the kept days stays whole. The daily reads and the paged minute
 * reads of what is kept give the same answers before and after. */
TEST_F(SvPartitions, RetentionDropsWholeOldMonths)
{
    open();
    int64_t f = folder();
    const uint32_t sep20 = 1695168000, nov21 = NOV1 + 20 * 86400;
    /* Queue 3's 23:00 UTC minutes fall on the camera's next day (UTC+1): its
     * November 1 is half in October's table, half in November's. */
    svc_series data(3);
    for (uint32_t day = sep20; day < nov21; day += 86400)
        for (uint32_t m = 0; m < 10; m++) {
            data[0].push_back({day + 3600 * 10 + 60 * m, (int)(m % 4)});
            data[2].push_back({day + 3600 * 12 + 60 * m, (int)(m % 3)});
            data[2].push_back({day + 3600 * 23 + 60 * m, (int)((day / 86400) % 7)});
        }
    add(f, data);
    ASSERT_EQ(partitions(location), (std::vector<std::string>{"samples_202309", "samples_202310", "samples_202311"}));
    api.read_cap = 3000;
    auto reads = [&] {
        std::vector<std::string> out;
        for (bool csv : {false, true}) {
            out.push_back(read_all("/read/daily", sep20 - 86400, nov21, csv));
            out.push_back(read_all("/read/minutes", NOV1, nov21, csv));
        }
        return out;
    };
    const auto before = reads();
    EXPECT_NE(before[3].find("," + std::to_string(NOV1 + 3600 * 10) + ","), std::string::npos)
        << "November's first minute, read in pages";

    /* Keep 10 days before November 21: September and October go, all of
     * November stays, its first ten days included. */
    int64_t removed = 0;
    std::string why;
    ASSERT_EQ(sv_store_retain(api.store, nov21, 10, &removed, &why), SV_OK) << why;
    EXPECT_EQ(removed, (11 + 31) * 30);
    EXPECT_EQ(partitions(location), (std::vector<std::string>{"samples_202311"}));
    EXPECT_EQ(rows_per_partition(location), (std::map<std::string, int>{{"samples_202311", 20 * 30}}));
    EXPECT_EQ(reads(), before);
    EXPECT_EQ(read_all("/read/minutes", NOV1 - 30 * 86400, NOV1, true), "camera,area,time,time_utc,people\r\n");

    /* A late minute of a dropped month comes back into a table of its own,
     * counts in its day, and goes at the next run. */
    add(f, {{{sep20 + 3600 * 12, 50}}, {}, {}});
    EXPECT_EQ(rows_per_partition(location)["samples_202309"], 1);
    const auto late = reads();
    EXPECT_NE(late[0], before[0]);
    ASSERT_EQ(sv_store_retain(api.store, nov21, 10, &removed, &why), SV_OK) << why;
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(partitions(location), (std::vector<std::string>{"samples_202311"}));
    EXPECT_EQ(reads(), late);
}

} // namespace
