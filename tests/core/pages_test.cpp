/* The page table: every page the service serves reaches exactly the users
 * docs/web.md promises it to, and nothing outside the table is served. The
 * levels below are the promise, written out on their own so that a level
 * changed in the table (an operator page opened to viewers) fails here. */
#include "core/pages.h"
#include "config/device.h"
#include "support/param_root.h"
#include "web/web.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// One promised row: a page name and the lowest level whose users may reach that page.
struct promised_page {
    const char *name;
    web_level level;
};

// Each name here must appear exactly once in the service's table, at the level given here. A row
// added to the table without a matching entry here fails, and so does an entry here that the table
// lacks.
const promised_page k_promised[] = {
    {"reboot", WEB_OPERATOR},
    {"restart", WEB_OPERATOR},
    {"params.json", WEB_VIEWER},
    {"setparams", WEB_OPERATOR},
    {"nosyncsetparams", WEB_OPERATOR},
    {"factory-defaults", WEB_OPERATOR},
    {"errors.json", WEB_VIEWER},
    {"anonymize", WEB_ADMIN},
    {"anonymize_reset", WEB_ADMIN},
    {"lowres.json", WEB_VIEWER},
    {"fgbg.json", WEB_VIEWER},
    {"roi.json", WEB_VIEWER},
    {"rois.json", WEB_VIEWER},
    {"reset-push", WEB_OPERATOR},
    {"fps.json", WEB_VIEWER},
    {"asum.json", WEB_VIEWER},
    {"status.json", WEB_VIEWER},
    {"live-sum-people.json", WEB_VIEWER},
    {"export-csv", WEB_VIEWER},
    {"export-csv-compact", WEB_VIEWER},
    {"export-csv-highres", WEB_VIEWER},
    {"export-csv-compact-highres", WEB_VIEWER},
    {"export-csv-minutes", WEB_VIEWER},
    {"export-csv-compact-minutes", WEB_VIEWER},
    {"export-csv-people", WEB_VIEWER},
    {"export-csv-compact-people", WEB_VIEWER},
    {"list-hmp.json", WEB_VIEWER},
    {"clear-data", WEB_OPERATOR},
    {"heatmap.png", WEB_VIEWER},
    {"export-hmp", WEB_VIEWER},
    {"export-text", WEB_VIEWER},
    {"day.xml", WEB_VIEWER},
    {"week.xml", WEB_VIEWER},
    {"list-cnt.json", WEB_VIEWER},
    {"last7.json", WEB_VIEWER},
    {"show-logs", WEB_OPERATOR},
    {"generate-logs", WEB_OPERATOR},
    {"backup_params", WEB_OPERATOR},
    {"copy_params", WEB_OPERATOR},
    {"ping", WEB_OPERATOR}, /* it makes the camera connect out */
    {"mqtt-test", WEB_OPERATOR}, /* it makes the camera connect out */
    {"whoami.json", WEB_VIEWER},
    {"time.json", WEB_VIEWER},
    {"restarts.json", WEB_VIEWER},
    {"events.json", WEB_VIEWER},
    {"recorded.csv", WEB_VIEWER},
    {"uploads.json", WEB_VIEWER},
    {"metrics", WEB_VIEWER},
    {"accounts.json", WEB_ADMIN},
    {"account-add", WEB_ADMIN},
    {"account-update", WEB_ADMIN},
    {"account-remove", WEB_ADMIN},
};

// Sends one GET through web_dispatch and collects the whole response, status line and headers
// included, in a resizable memory stream. The caller can then match the response text against the
// expected status.
std::string dispatch(const char *path, const char *query)
{
    GOutputStream *mem = g_memory_output_stream_new_resizable();
    web_dispatch(path, "GET", query, nullptr, mem, nullptr);
    g_output_stream_close(mem, nullptr, nullptr);
    GMemoryOutputStream *m = G_MEMORY_OUTPUT_STREAM(mem);
    // The data belongs to the stream, so it is copied into the string before the unref on the next
    // line releases the stream.
    std::string out((const char *)g_memory_output_stream_get_data(m), g_memory_output_stream_get_data_size(m));
    g_object_unref(mem);
    return out;
}

/* The service's table installed on a fresh root (the parameter pages opened
 * by the fixture), then every other group opened as the start-up does, each
 * source with a user data of its own. */
class PageTable : public ParamRootTest {
protected:
    // Each source index k gets its own non-null user data, the address of marks_[k]. WEB_USER_NONE
    // gets null. With distinct addresses, a page registered with another source's data fails the
    // user check in EveryRegisteredPageIsReachedExactlyFromItsLevelUp.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ParamRootTest::SetUp());
        for (int k = 0; k < WEB_USER_COUNT; k++)
            users_[k] = &marks_[k];
        users_[WEB_USER_NONE] = nullptr;
        for (web_group g : {WEB_AT_WEB_INIT, WEB_AT_ANON, WEB_AT_COVERAGE, WEB_AT_PUSH, WEB_AT_SERVICE})
            web_register_group(g, users_);
    }
    // Only the addresses of these ints are used, never their values.
    int marks_[WEB_USER_COUNT] = {};
    void *users_[WEB_USER_COUNT] = {};
};

// Reads the static table alone, with no fixture, so nothing has been registered yet. The set
// collects names so that a second row with the same name is caught.
TEST(PageTableRows, HoldEveryPromisedPageOnceAtItsLevelAndNoOther)
{
    size_t count = 0;
    const web_page *rows = pages_table(&count);
    std::set<std::string> names;
    for (size_t k = 0; k < count; k++) {
        // insert returns false in .second when the name is already in the set, which marks a
        // duplicate row.
        EXPECT_TRUE(names.insert(rows[k].name).second) << rows[k].name << " twice";
        EXPECT_NE(rows[k].handler, nullptr) << rows[k].name;
        bool promised = false;
        for (const promised_page &p : k_promised)
            if (rows[k].name == std::string(p.name)) {
                promised = true;
                EXPECT_EQ(rows[k].level, p.level) << rows[k].name;
            }
        EXPECT_TRUE(promised) << rows[k].name << " is served but nobody was told at which level";
    }
    // This loop checks the other direction, that every promised name is in the table.
    for (const promised_page &p : k_promised)
        EXPECT_TRUE(names.count(p.name)) << p.name << " is missing from the table";
}

// Expected access follows the promised level. A viewer page passes all three paths. An operator
// page such as "ping" fails the viewer path and passes the operator and administrator paths. An
// admin page passes only the administrator path. The operator check uses <=, so it relies on
// WEB_VIEWER sorting before WEB_OPERATOR.
TEST_F(PageTable, EveryRegisteredPageIsReachedExactlyFromItsLevelUp)
{
    for (const promised_page &p : k_promised) {
        SCOPED_TRACE(p.name);
        const api_entry *e = web_find_api(p.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->page, web_page_row(p.name)) << "registered from its row";
        // The page row's user field is a source index, so the entry must carry the data that SetUp
        // gave that source.
        EXPECT_EQ(e->user, users_[e->page->user]) << "the user data of the row's source";
        EXPECT_TRUE(web_access_allowed(e, false, false) == (p.level == WEB_VIEWER)) << "viewer path";
        EXPECT_TRUE(web_access_allowed(e, true, false) == (p.level <= WEB_OPERATOR)) << "operator path";
        EXPECT_TRUE(web_access_allowed(e, false, true)) << "administrator path";
    }
    /* An operator page through the viewer path is refused without running it. */
    EXPECT_EQ(dispatch("/local/viru/api.cgi", "clear-data").rfind("HTTP/1.1 204 No Content", 0), 0u);
}

// A name the table lacks is rejected by web_register_api with -1 and leaves no entry behind. Both
// the viewer CGI and the admin CGI then answer it with a 204 status line, checked with rfind at
// position 0, which means the response starts with that line.
TEST_F(PageTable, APageTheTableLacksIsNeverServed)
{
    EXPECT_EQ(web_register_api("drop-tables", &marks_[0]), -1);
    EXPECT_EQ(web_find_api("drop-tables"), nullptr);
    for (const char *path : {"/local/viru/api.cgi", "/local/viru/apiadmin.cgi"})
        EXPECT_EQ(dispatch(path, "drop-tables").rfind("HTTP/1.1 204 No Content", 0), 0u) << path;
}

// Each expected content type has its '%' replaced with the serial number read from parameters, so
// the attachment file names carry that serial. "heatmap.png" has no '%' and must stay a plain
// "image/png" with no file name.
TEST_F(PageTable, DownloadsNameTheirFileWithTheSerialNumber)
{
    const std::string serial = param_serial();
    // With an empty serial the replacement would leave a bare "queue--params.tar.gz", and the test
    // could not tell whether the serial was inserted.
    ASSERT_FALSE(serial.empty());
    const struct {
        const char *page, *type;
    } cases[] = {
        {"backup_params", "application/octet-stream\r\nContent-Disposition: attachment; filename=\"queue-%-params.tar.gz\""},
        {"copy_params",
         "application/octet-stream\r\nContent-Disposition: attachment; filename=\"queue-%-params-copy.tar.gz\""},
        {"generate-logs", "application/x-tgz\r\nContent-Disposition: attachment; filename=\"queue-%-logs.tgz\""},
        {"export-hmp", "application/octet-stream\r\nContent-Disposition: attachment; filename=\"heatmap-%.hmp\""},
        {"heatmap.png", "image/png"},
    };
    for (const auto &c : cases) {
        std::string want = c.type;
        // Only the first '%' is replaced; each case has at most one.
        size_t at = want.find('%');
        if (at != std::string::npos)
            want.replace(at, 1, serial);
        const api_entry *e = web_find_api(c.page);
        ASSERT_NE(e, nullptr) << c.page;
        EXPECT_EQ(e->content_type, want) << c.page;
    }
}

} // namespace
