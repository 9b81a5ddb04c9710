/* Robustness of the interval exports' request arguments: generated queries
 * ("date=" lists, "res=" values, mixed with random bytes, truncations and
 * huge numbers) must always get one of the allowed answers, and a well-formed
 * answer lists each day once, inside the stored history. Fixed seeds. */
#include "export/export_support.h"
#include "export/hval_export.h"
#include "support/test_rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

/* A date item and whether it is a legal "date=" item. */
struct Piece {
    const char *text;
    bool legal;
};

const Piece k_dates[] = {
    {"today", true},       {"yesterday", true},   {"20240305", true},  {"20240304", true},   {"20240303", true},
    {"20240301", true},    {"20240229", true},    {"20230229", false}, {"20240230", false},  {"20241301", false},
    {"20240001", false},   {"20240100", false},   {"19000101", true},  {"20991231", true},   {"00000101", true},
    {"2024030", false},    {"0", false},          {"tod", false},      {"Today", false},     {"yesterda", false},
    {"20240302-20240305", true}, {"20240305-20240301", true}, {"19700101-20240305", true}, {"-", true},
    {",", true},           {"20240303-", true},   {"-20240304", true}, {"x", false},         {" ", false},
};

/* "res=" values for the 5-minute ring (300 s per slot, 31 days of history). */
const Piece k_res[] = {
    {"300", true},   {"300s", true},   {"300S", true},  {"5m", true},     {"5M", true},     {"15m", true},
    {"1h", true},    {"1H", true},     {"24h", true},   {"86400", true},  {"0", true},      {"744h", true},
    {"745h", false}, {"301", false},   {"5x", false},   {"5mh", false},   {"m", false},     {"", false},
    {"-5m", false},  {"5 m", false},   {"5m5", true},   {"1d", false},    {"99999999999999999999h", false},
    {"2678400", true}, {"2678700", false}, {"44640m", true}, {"15m&", true},
};

/* The current day list and resolution of one generated query, and whether
 * its grammar alone makes it legal. */
struct Query {
    std::string text;
    bool legal = true;
    bool mutated = false;
    bool today = false;
    bool all = false;
};

/* Damages a text: random bytes, a cut, a long digit run, separators, or a
 * NUL byte that ends the text early. */
void mutate(Rng &r, std::string &text)
{
    switch (r.below(5)) {
    case 0:
        for (size_t n = 1 + r.below(4); n > 0; n--)
            text.insert(r.below(text.size() + 1), 1, (char)(1 + r.below(255)));
        break;
    case 1:
        text.resize(r.below(text.size() + 1));
        break;
    case 2:
        text.insert(r.below(text.size() + 1), std::string(5 + r.below(400), (char)('0' + r.below(10))));
        break;
    case 3:
        text.insert(r.below(text.size() + 1), std::string(1 + r.below(3), "-,"[r.below(2)]));
        break;
    default:
        text.insert(r.below(text.size() + 1), 1, '\0');
        text = text.c_str();
        break;
    }
}

Query generate(Rng &r)
{
    Query q;
    std::string date, res;
    bool has_date = !r.chance(2), has_res = r.chance(70);
    if (has_date) {
        if (r.chance(2)) {
            date = "all";
            q.all = true;
        } else {
            size_t n = 1 + r.below(4);
            for (size_t i = 0; i < n; i++) {
                const Piece &p = r.pick(k_dates);
                if (i)
                    date += ",";
                date += p.text;
                q.legal = q.legal && p.legal;
                q.today = q.today || strcmp(p.text, "today") == 0;
            }
        }
        if (r.chance(20)) {
            mutate(r, date);
            q.mutated = true;
            q.all = q.all || date.compare(0, 3, "all") == 0;
        }
    } else {
        q.all = true;
    }
    if (has_res) {
        const Piece &p = r.pick(k_res);
        res = p.text;
        q.legal = q.legal && p.legal;
        /* Intervals longer than a day end in no day: a header alone. */
        q.today = q.today && strcmp(p.text, "744h") != 0 && strcmp(p.text, "2678400") != 0 &&
                  strcmp(p.text, "44640m") != 0;
        if (r.chance(20)) {
            mutate(r, res);
            q.mutated = true;
        }
    }
    std::vector<std::string> args;
    if (has_date)
        args.push_back("date=" + date);
    if (has_res)
        args.push_back("res=" + res);
    if (r.chance(20))
        args.push_back("x=" + std::to_string(r.below(1000)));
    if (args.size() > 1 && r.chance(50))
        std::swap(args[0], args[1]);
    for (const std::string &a : args)
        q.text += "&" + a;
    /* Rarely the whole query, whose "date=" may then be lost (all days). */
    if (r.chance(3)) {
        mutate(r, q.text);
        q.mutated = true;
        q.all = true;
    }
    return q;
}

class RobustExport : public ExportStoreTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ExportStoreTest::SetUp());
        ASSERT_EQ(export_hval_init(c_.get()), 0);
        ASSERT_EQ(export_hval_superres_init(c_.get()), 0);
        ASSERT_EQ(export_hval_min_init(c_.get()), 0);
        /* The earliest sample: two days before now, so that named days cost
         * little to walk. */
        uint32_t *rec = c_->hval + (size_t)hmpdata_index((uint32_t)local(2024, 3, 3, 12), 300, HVAL_SAMPLES) * 5;
        rec[0] = (uint32_t)local(2024, 3, 3, 12);
        rec[2] = 7;
    }
    void TearDown() override
    {
        export_hval_close();
        export_hval_superres_close();
        export_hval_min_close();
        ExportStoreTest::TearDown();
    }
};

/* Checks a well-formed answer: a header, then rows whose days come in blocks,
 * each day once, within [first, last]; returns the days. */
std::vector<std::string> check_rows(const std::string &body, const std::string &header, const std::string &first,
                                    const std::string &last, const std::string &q)
{
    std::vector<std::string> days;
    std::vector<std::string> rows = lines(body);
    EXPECT_FALSE(rows.empty()) << q;
    if (rows.empty())
        return days;
    EXPECT_EQ(rows[0], header) << q;
    size_t commas = (size_t)std::count(header.begin(), header.end(), ',');
    std::set<std::string> seen;
    for (size_t i = 1; i < rows.size(); i++) {
        const std::string &row = rows[i];
        std::string day = row.substr(0, 10);
        bool fresh = days.empty() || days.back() != day;
        if (fresh)
            days.push_back(day);
        bool ok = (size_t)std::count(row.begin(), row.end(), ',') == commas && row.size() >= 19 && day >= first &&
                  day <= last && (!fresh || seen.insert(day).second);
        if (!ok) {
            ADD_FAILURE() << "row " << i << " '" << row << "' of " << q;
            break;
        }
    }
    EXPECT_EQ(body.back(), '\n') << q;
    return days;
}

TEST_F(RobustExport, GeneratedQueriesGetAnAllowedAnswer)
{
    const std::string full_header =
        "Interval start,Interval stop,Camera serial number,Heatmap name,Kasse 1,Kasse 2,Info";
    const std::string compact_header = "Interval start,Kasse 1,Kasse 2,Info";
    Rng r(20240305);
    int legal = 0, illegal = 0, empty = 0;
    for (int i = 0; i < 3000; i++) {
        Query q = generate(r);
        bool compact = r.chance(50);
        std::string body = call(compact ? export_csv_compact_page : export_csv_page, q.text);
        if (body == "illegal argument") {
            illegal++;
            EXPECT_TRUE(q.mutated || !q.legal) << "refused: " << q.text;
            continue;
        }
        EXPECT_TRUE(q.mutated || q.legal) << "accepted: " << q.text;
        EXPECT_NE(body, "out of memory") << q.text;
        if (body.empty()) {
            empty++;
            EXPECT_TRUE(q.mutated || !q.today) << "today missing for " << q.text;
            continue;
        }
        legal++;
        std::vector<std::string> days =
            check_rows(body, compact ? compact_header : full_header, q.all ? "2024-02-03" : "2024-03-03",
                       "2024-03-05", q.text);
        if (!q.mutated && q.today && !q.all) {
            EXPECT_NE(std::find(days.begin(), days.end(), "2024-03-05"), days.end()) << q.text;
        }
    }
    /* The grammar reaches every kind of answer. */
    EXPECT_GT(legal, 100);
    EXPECT_GT(illegal, 100);
    EXPECT_GT(empty, 10);
}

TEST_F(RobustExport, OtherExportsNeverFailOnGeneratedQueries)
{
    const api_handler pages[] = {export_csv_highres_page, export_csv_compact_highres_page, export_csv_minutes_page,
                                 export_csv_compact_minutes_page};
    Rng r(7);
    for (int i = 0; i < 1500; i++) {
        Query q = generate(r);
        if (q.all) /* a whole history of minutes is slow to walk and says nothing new */
            continue;
        std::string body = call(pages[r.below(4)], q.text);
        if (body.empty() || body == "illegal argument")
            continue;
        ASSERT_NE(body, "out of memory") << q.text;
        EXPECT_EQ(body.rfind("Interval start", 0), 0u) << q.text;
        EXPECT_EQ(body.back(), '\n') << q.text;
    }
}

TEST_F(RobustExport, HugeAndUnterminatedArgumentsAreRefusedOrIgnored)
{
    struct Case {
        std::string query;
        bool illegal;
    } cases[] = {
        {"&date=" + std::string(5000, '9'), true},
        {"&date=" + std::string(5000, '0'), true},
        {"&date=20240305" + std::string(3000, ','), false},
        {"&date=20240305" + std::string(3000, '-'), false},
        {"&date=today&res=" + std::string(4000, '9'), true},
        {"&date=today&res=" + std::string(4000, '0'), false},
        {"&date=today&res=3" + std::string(60, '0') + "h", true},
        {"&date=", false},
        {"&res=", true},
        {"&date=today&res", false},
        {"date=today", false},
        {"&date=today,", false},
        {"&date=today-", false},
        {"&date=-today", false},
    };
    for (const Case &c : cases) {
        std::string body = call(export_csv_page, c.query);
        EXPECT_EQ(body == "illegal argument", c.illegal) << c.query.substr(0, 40) << ": " << body.substr(0, 40);
        EXPECT_NE(body, "out of memory");
    }
}

} // namespace
