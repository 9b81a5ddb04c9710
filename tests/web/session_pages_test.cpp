/* The pages behind the interface's roles and its accounts section:
 * "whoami.json" (the signed-in account's level) and the administrator's
 * account pages, run through the dispatcher on a fresh camera root with its
 * real account program. */
#include "support/param_root.h"
#include "web/accounts.h"
#include "web/whoami.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <string>

namespace {

// Fixture that runs each page through the dispatcher on a fresh root; SetUp stops at the first
// failure, so a root that failed to build never gets pages registered.
class SessionPages : public ParamRootTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ParamRootTest::SetUp());
        // Registers each accounts-section page with a null argument; the streamed name shows which
        // page refused to register.
        for (const char *name : {"whoami.json", "accounts.json", "account-add", "account-update", "account-remove"})
            ASSERT_EQ(web_register_api(name, nullptr), 0) << name;
    }
    /* The body of a request by user through path (a form posted when body
     * is given). */
    std::string ask(const char *path, const std::string &user, const std::string &query, const char *body = nullptr)
    {
        // The table borrows its keys and values, so user and query must outlive the dispatch call;
        // both do, since the table is destroyed before ask returns.
        GHashTable *params = g_hash_table_new(g_str_hash, g_str_equal);
        // The signed-in account name, as the web server hands it over.
        g_hash_table_insert(params, (gpointer) "REMOTE_USER", (gpointer)user.c_str());
        // A posted form is marked by its content type, so the dispatcher takes the pairs from the
        // body.
        if (body)
            g_hash_table_insert(params, (gpointer) "CONTENT_TYPE", (gpointer) "application/x-www-form-urlencoded");
        // For a post the page name travels in QUERY_STRING, because the body holds only the pairs;
        // a GET passes the query itself as the dispatch argument.
        if (body)
            g_hash_table_insert(params, (gpointer) "QUERY_STRING", (gpointer)query.c_str());
        GOutputStream *mem = g_memory_output_stream_new_resizable();
        web_dispatch(path, body ? "POST" : "GET", body ? body : query.c_str(), params, mem, nullptr);
        g_output_stream_close(mem, nullptr, nullptr);
        GMemoryOutputStream *m = G_MEMORY_OUTPUT_STREAM(mem);
        // Copied by size rather than as a C string, so a reply is kept whole up to its last byte.
        std::string out((const char *)g_memory_output_stream_get_data(m), g_memory_output_stream_get_data_size(m));
        g_object_unref(mem);
        g_hash_table_destroy(params);
        // Drops the headers: "Content-Type: text/plain\r\n\r\nOK" gives "OK", and a reply with no
        // blank line comes back as it is.
        size_t at = out.find("\r\n\r\n");
        return at == std::string::npos ? out : out.substr(at + 4);
    }
    // Always asks as "boss" on the administrator path; the query is the page name followed by the
    // form, so "account-add" and "&user=x" give "account-add&user=x".
    std::string admin(const std::string &page, const std::string &form)
    {
        return ask("/local/viru/apiadmin.cgi", "boss", page + form);
    }
};

// The level shown is the account's own, raised to the path's level when that is higher: "nobody"
// on the operator path reads operator, while the empty user on the viewer path stays viewer.
TEST_F(SessionPages, WhoamiGivesTheAccountsHighestLevelNeverBelowThePath)
{
    // "boss" is added by a request made as "boss", so the first account-add must succeed before
    // that account exists.
    ASSERT_EQ(admin("account-add", "&user=boss&pwd=Boss-pass.1&level=admin"), "OK");
    ASSERT_EQ(admin("account-add", "&user=clerk&pwd=Clerk-pass.1&level=operator"), "OK");
    ASSERT_EQ(admin("account-add", "&user=guest&pwd=Guest-pass.1&level=viewer"), "OK");
    struct Case {
        const char *path, *user, *reply;
    } cases[] = {
        {"/local/viru/api.cgi", "boss", R"({"user":"boss","level":"admin"})"},
        {"/local/viru/api.cgi", "clerk", R"({"user":"clerk","level":"operator"})"},
        {"/local/viru/api.cgi", "guest", R"({"user":"guest","level":"viewer"})"},
        {"/local/viru/api.cgi", "", R"({"user":"","level":"viewer"})"},
        {"/local/viru/apioperator.cgi", "nobody", R"({"user":"nobody","level":"operator"})"},
        {"/local/viru/api.cgi", "gu\"est", R"({"user":"gu\"est","level":"viewer"})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ask(c.path, c.user, "whoami.json"), c.reply) << c.path << " " << c.user;
    /* Group lines name members between commas only: "guest" is not "guest2". */
    EXPECT_EQ(whoami_level_of("admin:x:3:guest2,sdk\noperator:x:2:xguest\n", "guest"), WEB_VIEWER);
    // "b" is listed only in the operator line, so it reads operator; "a" would meet viewer first.
    EXPECT_EQ(whoami_level_of("viewer:x:1:a\noperator:x:2:a,b\n", "b"), WEB_OPERATOR);
}

TEST_F(SessionPages, AnAdministratorAddsChangesAndRemovesAccounts)
{
    ASSERT_EQ(admin("account-add", "&user=boss&pwd=Boss-pass.1&level=admin"), "OK");
    // The form decodes the password to a b;c"d%e, with a space, semicolon, quote and percent that
    // must reach the account program undamaged.
    EXPECT_EQ(admin("account-add", "&user=new.one&pwd=a%20b%3Bc%22d%25e&level=operator"), "OK");
    // Accounts are listed in file order, and "you" is true only for the account making the
    // request.
    EXPECT_EQ(admin("accounts.json", ""),
              R"({"accounts":[{"user":"boss","level":"admin","you":true},{"user":"new.one","level":"operator","you":false}]})");
    EXPECT_EQ(ask("/local/viru/api.cgi", "new.one", "whoami.json"), R"({"user":"new.one","level":"operator"})");
    // An update without pwd changes only the level, and whoami reflects the change on the next
    // request.
    EXPECT_EQ(admin("account-update", "&user=new.one&level=viewer"), "OK");
    EXPECT_EQ(ask("/local/viru/api.cgi", "new.one", "whoami.json"), R"({"user":"new.one","level":"viewer"})");
    /* The password reached the account program whole: the file holds a hash of it. */
    std::string accounts = test_read_file(root_ + "/etc/accounts");
    EXPECT_EQ(accounts.find("a b;c"), std::string::npos);
    // The stored entry is a "$6$" crypt hash rather than the password text.
    EXPECT_NE(accounts.find("new.one:$6$"), std::string::npos);
    EXPECT_EQ(admin("account-remove", "&user=new.one"), "OK");
    EXPECT_EQ(test_read_file(root_ + "/etc/accounts").find("new.one"), std::string::npos);
}

// Each refusal begins "Error: " and names its reason, and none of them may change the accounts
// file.
TEST_F(SessionPages, AccountChangesAreRefusedWithAReason)
{
    ASSERT_EQ(admin("account-add", "&user=boss&pwd=Boss-pass.1&level=admin"), "OK");
    // Snapshot after the one allowed add; it is compared once every refused case has run.
    std::string before = test_read_file(root_ + "/etc/accounts");
    struct Case {
        const char *page, *form, *reason;
    } cases[] = {
        {"account-add", "&user=a:b&pwd=Long-enough&level=viewer", "user name"},
        {"account-add", "&user=x&pwd=short&level=viewer", "8 to 128"},
        {"account-add", "&user=x&pwd=Long-enough&level=root", "level"},
        {"account-add", "&user=x&pwd=Long-enough%26level=admin&level=viewer", "\"&\""},
        {"account-add", "&user=x&pwd=Long%0Aenough&level=viewer", "control"},
        {"account-add", "&user=boss&pwd=Long-enough&level=viewer", "already exists"},
        {"account-remove", "&user=boss", "signed in"},
        {"account-update", "&user=boss&level=viewer", "signed in"},
        {"account-remove", "&user=sdk", "belongs to the camera"},
        {"account-update", "&user=wwwa&pwd=Long-enough", "belongs to the camera"},
        {"account-remove", "&user=nobody", "Error"},
    };
    for (const Case &c : cases) {
        std::string reply = admin(c.page, c.form);
        // rfind from position 0 returns 0 only when the reply starts with "Error: ".
        EXPECT_EQ(reply.rfind("Error: ", 0), 0u) << c.form << ": " << reply;
        EXPECT_NE(reply.find(c.reason), std::string::npos) << c.form << ": " << reply;
    }
    // None of the refused adds, updates or removes wrote to the file.
    EXPECT_EQ(test_read_file(root_ + "/etc/accounts"), before);
    /* Only administrators reach the pages at all. */
    EXPECT_EQ(ask("/local/viru/apioperator.cgi", "boss", "accounts.json").rfind("Request failed!", 0), 0u);
}

} // namespace
