/* The API dispatcher: names and their arguments, the access levels, refusals,
 * reply headers and bodies, and the restore upload's checks. */
#include "support/testroot.h"
#include "web/web.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <initializer_list>
#include <string>
#include <utility>

namespace {

// The last query echo_page received; tests set it to "unset" first, so a page that never ran shows
// up as a mismatch.
std::string g_seen_query;

// Records the arguments the dispatcher hands over and replies "ok"; the body is static, so the
// pointer it returns stays valid after the call.
const char *echo_page(void *, const char *query, size_t *outlen)
{
    g_seen_query = query;
    static const char body[] = "ok";
    *outlen = 2;
    return body;
}

// Six bytes with embedded NULs and a length taken from sizeof, so the reply can only come out
// right if it is written by length rather than up to the first NUL.
const char *binary_page(void *, const char *, size_t *outlen)
{
    static const char body[] = {'a', 0, 'b', 0, 0, 'c'};
    *outlen = sizeof body;
    return body;
}

// Runs one request through web_dispatch into a growable memory stream and returns everything
// written, headers included; params may be null when no headers are needed.
std::string dispatch(const char *path, const char *query, GHashTable *params = nullptr, const char *method = "GET")
{
    GOutputStream *mem = g_memory_output_stream_new_resizable();
    web_dispatch(path, method, query, params, mem, nullptr);
    g_output_stream_close(mem, nullptr, nullptr);
    GMemoryOutputStream *m = G_MEMORY_OUTPUT_STREAM(mem);
    // Copied by size so NUL bytes in bodies survive.
    std::string out((const char *)g_memory_output_stream_get_data(m), g_memory_output_stream_get_data_size(m));
    g_object_unref(mem);
    return out;
}

/* One page of each level; "rawparams" gets its arguments undecoded. */
const web_page k_dispatch_pages[] = {
    {"fps.json", echo_page, WEB_VIEWER, "text/plain", nullptr, false, WEB_USER_NONE, WEB_AT_SERVICE},
    {"setparams", echo_page, WEB_OPERATOR, "text/plain", nullptr, false, WEB_USER_NONE, WEB_AT_SERVICE},
    {"rawparams", echo_page, WEB_OPERATOR, "text/plain", nullptr, true, WEB_USER_NONE, WEB_AT_SERVICE},
    {"anonymize", echo_page, WEB_ADMIN, "text/plain", nullptr, false, WEB_USER_NONE, WEB_AT_SERVICE},
    {"restart", echo_page, WEB_OPERATOR, "text/plain", nullptr, false, WEB_USER_NONE, WEB_AT_SERVICE},
    {"export-hmp", binary_page, WEB_VIEWER,
     "application/octet-stream\r\nContent-Disposition: attachment; filename=\"heatmap-X.hmp\"", nullptr, false,
     WEB_USER_NONE, WEB_AT_SERVICE},
};

// Each test starts from an empty registry holding only this file's table, with its service group
// registered; TearDown clears it so no pages leak into other suites.
class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        web_cleanup();
        web_set_page_table(k_dispatch_pages, sizeof k_dispatch_pages / sizeof k_dispatch_pages[0]);
        web_register_group(WEB_AT_SERVICE, nullptr);
    }
    void TearDown() override { web_cleanup(); }
};

// The name ends at the first "&" or "=" and the handler gets the rest, decoded: "fps%2Ejson&v=%26"
// decodes to the name fps.json and the argument "&v=&".
TEST_F(Dispatch, NameAndArgumentsComeFromTheUnescapedQuery)
{
    struct Case {
        const char *query, *handler_query;
    } cases[] = {
        {"fps.json", ""},
        {"fps.json=&a=1&b=2", "&a=1&b=2"},
        {"fps.json&a=%20x", "&a= x"},
        {"fps%2Ejson&v=%26", "&v=&"},
    };
    for (const Case &c : cases) {
        // Reset for each case so a stale value from the previous case cannot pass.
        g_seen_query = "unset";
        EXPECT_EQ(dispatch("/local/viru/api.cgi", c.query), "Content-Type: text/plain\r\n\r\nok") << c.query;
        EXPECT_EQ(g_seen_query, c.handler_query) << c.query;
    }
}

// A path admits pages up to its own level: the viewer path runs only viewer pages, the operator
// path adds operator pages, and the admin path runs everything.
TEST_F(Dispatch, AccessLevelsFollowThePath)
{
    struct Case {
        const char *path, *name;
        bool runs;
    } cases[] = {
        {"/local/viru/api.cgi", "setparams", false},  {"/local/viru/apioperator.cgi", "setparams", true},
        {"/local/viru/apiadmin.cgi", "setparams", true}, {"/local/viru/apioperator.cgi", "anonymize", false},
        {"/local/viru/apiadmin.cgi", "anonymize", true}, {"/local/viru/api.cgi", "restart", false},
        {"/local/viru/api.cgi", "fps.json", true},
    };
    for (const Case &c : cases) {
        std::string out = dispatch(c.path, c.name);
        if (c.runs) {
            EXPECT_EQ(out, "Content-Type: text/plain\r\n\r\nok") << c.path << " " << c.name;
        } else {
            // A refusal is a 204 whose text names the page, the decoded query, the path and the
            // method.
            EXPECT_EQ(out, std::string(WEB_204_HEADER) + "Request failed! api name is " + c.name +
                               " \n query_decoded:" + c.name + " \n path: " + c.path + " \n method: GET \n")
                << c.path << " " << c.name;
        }
    }
    /* No page, no access, whatever the path. */
    EXPECT_FALSE(web_access_allowed(nullptr, true, true));
}

// An unknown name gets the same 204 text even on the admin path, while an escape that cannot be
// decoded (%zz, or %00 for a NUL) gets "Invalid API data.".
TEST_F(Dispatch, UnknownNamesAndBadEscapesAreRefusedWith204)
{
    EXPECT_EQ(dispatch("/local/viru/apiadmin.cgi", "nope.json&x=1"),
              std::string(WEB_204_HEADER) +
                  "Request failed! api name is nope.json \n query_decoded:nope.json&x=1 \n path: "
                  "/local/viru/apiadmin.cgi \n method: GET \n");
    for (const char *bad : {"fps.json&x=%zz", "fps.json%00"})
        EXPECT_EQ(dispatch("/local/viru/api.cgi", bad), std::string(WEB_204_HEADER) + "Request failed! Invalid API data.")
            << bad;
}

// The page's content type is written as given, so its embedded CRLF adds a Content-Disposition
// header, and the six body bytes follow unchanged.
TEST_F(Dispatch, BodiesAreByteExactBehindTheirContentType)
{
    std::string out = dispatch("/local/viru/api.cgi", "export-hmp");
    std::string header = "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                         "filename=\"heatmap-X.hmp\"\r\n\r\n";
    EXPECT_EQ(out, header + std::string("a\0b\0\0c", 6));
}

/* Request headers as the web server hands them over. */
GHashTable *headers(std::initializer_list<std::pair<const char *, const char *>> list)
{
    // The table borrows the pointers from the list; callers release it with g_hash_table_unref.
    GHashTable *t = g_hash_table_new(g_str_hash, g_str_equal);
    for (const auto &[k, v] : list)
        g_hash_table_insert(t, (gpointer)k, (gpointer)v);
    return t;
}

// The operator and admin pages and the restore upload are refused with a 403 when the request
// looks cross-site; the viewer page is always served.
TEST_F(Dispatch, StateChangingRequestsFromAnotherSiteAreRefused)
{
    const char *refused = WEB_403_HEADER "Request refused: sent from another site.\n";
    struct Case {
        std::initializer_list<std::pair<const char *, const char *>> headers;
        bool cross;
    } cases[] = {
        {{}, false}, /* a script: no browser headers */
        {{{"HTTP_HOST", "127.0.0.1:8080"}, {"HTTP_ORIGIN", "http://127.0.0.1:8080"}}, false},
        {{{"HTTP_HOST", "127.0.0.1:8080"}, {"HTTP_REFERER", "http://127.0.0.1:8080/local/viru/index.html"}}, false},
        {{{"HTTP_HOST", "cam"}, {"HTTP_SEC_FETCH_SITE", "same-origin"}}, false},
        {{{"HTTP_HOST", "cam"}, {"HTTP_SEC_FETCH_SITE", "none"}}, false},
        {{{"HTTP_HOST", "127.0.0.1:8080"}, {"HTTP_ORIGIN", "http://evil.invalid"}}, true},
        {{{"HTTP_HOST", "127.0.0.1:8080"}, {"HTTP_ORIGIN", "null"}}, true},
        {{{"HTTP_HOST", "127.0.0.1:8080"}, {"HTTP_ORIGIN", "http://127.0.0.1:8081"}}, true},
        {{{"HTTP_HOST", "127.0.0.1:8080"}, {"HTTP_REFERER", "http://evil.invalid/127.0.0.1:8080"}}, true},
        {{{"HTTP_HOST", "cam"}, {"HTTP_SEC_FETCH_SITE", "cross-site"}}, true},
        {{{"HTTP_HOST", "cam"}, {"HTTP_SEC_FETCH_SITE", "same-site"}}, true},
        {{{"HTTP_ORIGIN", "http://cam"}}, true}, /* nothing to compare with */
    };
    // A request counts as same-site with no browser headers, with an Origin or Referer on the same
    // host and port as Host, or with Sec-Fetch-Site set to same-origin or none. A different port,
    // an Origin of "null", a foreign Referer whose path merely contains the host, a same-site or
    // cross-site value, or an Origin with no Host all count as cross-site.
    for (const Case &c : cases) {
        GHashTable *h = headers(c.headers);
        EXPECT_EQ(web_cross_site(h), c.cross);
        EXPECT_EQ(dispatch("/local/viru/apioperator.cgi", "setparams&a=1", h),
                  c.cross ? refused : "Content-Type: text/plain\r\n\r\nok");
        EXPECT_EQ(dispatch("/local/viru/apiadmin.cgi", "restart", h), c.cross ? refused : "Content-Type: text/plain\r\n\r\nok");
        /* Reading pages stay open to links from elsewhere. */
        EXPECT_EQ(dispatch("/local/viru/api.cgi", "fps.json", h), "Content-Type: text/plain\r\n\r\nok");
        // Only compared with the refusal, since a same-site upload of "x" fails later on its own
        // checks.
        std::string upload = dispatch("/local/viru/restore_backup.cgi", "x", h);
        EXPECT_EQ(upload == refused, c.cross) << upload;
        g_hash_table_unref(h);
    }
}

// For a posted form the page name comes from QUERY_STRING and the pairs from the body: "+" becomes
// a space and "%2B" a plus.
TEST_F(Dispatch, FormsPostedToTheApiCarryTheirPairsInTheBody)
{
    GHashTable *h = headers({{"QUERY_STRING", "setparams"},
                             {"CONTENT_TYPE", "application/x-www-form-urlencoded; charset=UTF-8"}});
    g_seen_query = "unset";
    EXPECT_EQ(dispatch("/local/viru/apioperator.cgi", "a=x+y&b=%2B", h, "POST"), "Content-Type: text/plain\r\n\r\nok");
    EXPECT_EQ(g_seen_query, "&a=x y&b=+");
    g_hash_table_unref(h);
    h = headers({{"QUERY_STRING", "rawparams"},
                 {"CONTENT_TYPE", "application/x-www-form-urlencoded; charset=UTF-8"}});
    // A raw page receives its pairs split but still escaped, with "+" rewritten as "%20", so "%26"
    // reaches it as "%26" rather than as a separator.
    EXPECT_EQ(dispatch("/local/viru/apioperator.cgi", "a=x+y&b=%26", h, "POST"), "Content-Type: text/plain\r\n\r\nok");
    EXPECT_EQ(g_seen_query, "&a=x%20y&b=%26") << "a raw page splits before decoding";
    g_hash_table_unref(h);
}

TEST_F(Dispatch, AStoppingServiceAsksToComeBackLater)
{
    // Pages are reopened before the checks, so a failing expectation cannot leave later tests with
    // closed pages.
    web_close_pages();
    std::string out = dispatch("/local/viru/api.cgi", "fps.json");
    web_open_pages();
    EXPECT_EQ(out, WEB_503_HEADER "Restarting, try again shortly.\n");
    EXPECT_NE(out.find("Retry-After: 5\r\n"), std::string::npos);
    EXPECT_EQ(dispatch("/local/viru/api.cgi", "fps.json"), "Content-Type: text/plain\r\n\r\nok");
}

/* A multipart upload of one file part holding data. */
std::string upload(const std::string &data, const std::string &preamble = "")
{
    // Builds a one-file multipart body; anything in preamble goes before the first boundary line.
    std::string b = "------WebKitFormBoundaryQ1";
    return preamble + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.tar.gz\"\r\n" +
           "Content-Type: application/gzip\r\n\r\n" + data + "\r\n" + b + "--\r\n";
}

// Restore step used in this test; its text becomes the reply, so "restored" shows that the upload
// passed every check.
const char *fake_restore(void)
{
    return "restored";
}

// Every outcome is a 200 text/html reply carrying the message, and the archive is stored only when
// it passes.
TEST_F(Dispatch, RestoreUploadChecksAndStoresTheArchive)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    test_use_root(root);
    web_set_restore_step(fake_restore);
    // Eleven bytes including NULs and a "\r\n--" run, so the stored file must match byte for byte
    // and a dash pair inside the data must not end the part.
    std::string gz("\x1f\x8b\x08\x00\x00\r\n--x\x00\xff", 11);
    struct Case {
        std::string body, reply;
    } cases[] = {
        {upload(gz), "restored"},
        {upload("PK\x03\x04 zip"), "File must be of format tar.gz"},
        {upload(gz, std::string(4100, 'x') + "\r\n"), "Could not extract a boundary string!"},
        {"no boundary at all", "Could not extract a boundary string!"},
        {"--b\r\nContent-Type: x\r\n" + std::string(4100, 'h'), "Failed to extract data frame!"},
        {"--b\r\n\r\n" + gz + "and no end", "Frame was not finished..."},
    };
    for (const Case &c : cases) {
        // Removed first so each case shows whether that case alone stored a file.
        unlink((root + WEB_RESTORE_FILE).c_str());
        GHashTable *params = g_hash_table_new(g_str_hash, g_str_equal);
        // The length string must outlive the dispatch call, since the table only borrows it.
        std::string len = std::to_string(c.body.size());
        g_hash_table_insert(params, (gpointer) "CONTENT_LENGTH", (gpointer)len.c_str());
        /* The access table is not consulted for the restore path. */
        std::string out = dispatch("/local/viru/restore_backup.cgi", c.body.c_str(), params);
        g_hash_table_unref(params);
        EXPECT_EQ(out, "Content-Type: text/html\r\nStatus: 200 OK\r\n\r\n" + c.reply) << c.reply;
        // The stored file must equal the archive after a success and read back empty after any
        // refusal.
        EXPECT_EQ(test_read_file(root + WEB_RESTORE_FILE), c.reply == "restored" ? gz : "") << c.reply;
    }
    // Clears the installed step so it does not carry over into later tests.
    web_set_restore_step(nullptr);
}

} // namespace
