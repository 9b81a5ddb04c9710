/* Tests of the outbound HTTP client against the loopback test server:
 * request checks, what reaches the server (and only that, whatever a field
 * holds), failures as the transfer's own message, the per-thread reply and
 * the private diagnostic files. */
#include "reporting/http_fixture.h"
#include "reporting/web_client.h"
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class WebClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = new std::string(test_make_root());
        test_use_root(*root_);
    }
    static void TearDownTestSuite()
    {
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_FALSE(root_->empty());
        ASSERT_NE(server_.port(), 0);
    }
    /* Runs a request; the reply as a string. */
    static std::string run(web_request req, int timeout = 5)
    {
        req.timeout = timeout;
        size_t len = 0;
        const char *reply = web_client_send(&req, &len);
        return std::string(reply, len);
    }
    static std::string get(const std::string &url, int timeout = 5)
    {
        web_request req = {};
        req.url = url.c_str();
        return run(req, timeout);
    }
    std::string url(const std::string &path) const { return server_.base() + path; }

    static std::string *root_;
    http_fixture server_;
};

std::string *WebClientTest::root_ = nullptr;

TEST_F(WebClientTest, RefusesBrokenRequestsWithoutAnyTransfer)
{
    const std::string good = url("/x");
    struct {
        web_request req;
        const char *reply;
    } cases[] = {
        {{nullptr, nullptr, nullptr, "abc", 3}, "Syntax error! (no url)"},
        {{good.c_str(), nullptr, nullptr, nullptr, 0, "127.0.0.1"}, "Incomplete proxy settings!"},
        {{good.c_str(), nullptr, nullptr, nullptr, 0, "127.0.0.1", 3128, nullptr, "p"}, "Incomplete proxy settings!"},
        {{good.c_str(), nullptr, nullptr, nullptr, 0, "127.0.0.1", 3128, "u", nullptr}, "Incomplete proxy settings!"},
        {{"ftp://127.0.0.1/", nullptr, nullptr, "x", 1}, "Bad url!"},
        {{"file:///etc/passwd"}, "Bad url!"},
        {{" http://127.0.0.1/"}, "Bad url!"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.req), c.reply) << (c.req.url ? c.req.url : "(no url)");
    EXPECT_EQ(web_client_send(nullptr, nullptr), std::string("Syntax error! (no url)"));
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(WebClientTest, PostsTheBodyWithLoginAndReturnsTheReply)
{
    server_.set_handler([](const http_request &req) {
        if (req.authorization.empty())
            return http_reply{401, "login first"};
        return http_reply{200, "ok stored " + req.body};
    });
    std::string target = url("/api/?m=1");
    EXPECT_EQ(run({target.c_str(), "cam", "s3cr%t", "QUJD+/=", 7}), "ok stored QUJD+/=");
    auto reqs = server_.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().target, "/api/?m=1");
    EXPECT_EQ(reqs.back().authorization, "Basic Y2FtOnMzY3IldA=="); /* cam:s3cr%t */
}

/* What a user types into one field stays in that field: a password that
 * holds another field's old marker neither replaces the body nor moves the
 * request to another address. */
TEST_F(WebClientTest, TextInAFieldNeverMovesAnotherField)
{
    http_fixture elsewhere;
    server_.set_handler([](const http_request &req) { return http_reply{200, "ok " + req.body}; });
    std::string target = url("/api/");
    std::string hijack = "pw&url=" + elsewhere.base() + "/hijack";
    for (const char *pass : {"ab&data=HIJACK", hijack.c_str(), "x&cmethod=GET&insecure=1"}) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(run({target.c_str(), "cam", pass, "DOC", 3}), "ok DOC");
        auto reqs = server_.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().body, "DOC");
        EXPECT_EQ(reqs.back().target, "/api/");
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(WebClientTest, GetWithoutBodyAndNoLoginWhenHalfOfItIsMissing)
{
    EXPECT_EQ(run({url("/plain").c_str(), "cam"}), "ok");
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].authorization, "");
}

TEST_F(WebClientTest, FailuresReturnTheTransferMessage)
{
    server_.set_handler([](const http_request &req) {
        if (req.target == "/old")
            return http_reply{302, "", "/new"};
        if (req.target == "/new")
            return http_reply{200, "ok moved"};
        if (req.target == "/big")
            return http_reply{200, std::string(WEB_CLIENT_MAX_REPLY + 1, 'x')};
        return http_reply{404, "ok but not found"};
    });
    EXPECT_EQ(get(url("/old")), "ok moved");
    std::string missing = get(url("/missing"));
    EXPECT_EQ(missing.rfind("curl: (22)", 0), 0u) << missing;
    EXPECT_NE(missing.find("404"), std::string::npos) << missing;
    std::string big = get(url("/big"));
    EXPECT_EQ(big.rfind("curl: (23) Reply larger", 0), 0u) << big.substr(0, 80);
    /* A port nobody listens on. */
    std::string refused = get("http://127.0.0.1:1/");
    EXPECT_EQ(refused.rfind("curl: (7)", 0), 0u) << refused;
    std::string unknown = get("http://no-such-host.invalid/");
    EXPECT_EQ(unknown.rfind("curl: (6)", 0), 0u) << unknown;
}

TEST_F(WebClientTest, ReplyStaysValidUntilTheSameThreadCallsAgain)
{
    server_.set_handler([](const http_request &req) { return http_reply{200, "ok " + req.target}; });
    std::string mine_url = url("/mine");
    web_request mine_req = {mine_url.c_str()};
    size_t len = 0;
    const char *mine = web_client_send(&mine_req, &len);
    std::string other;
    std::thread t([&] { other = get(url("/other")); });
    t.join();
    EXPECT_EQ(other, "ok /other");
    EXPECT_EQ(std::string(mine, len), "ok /mine");
}

TEST_F(WebClientTest, DiagnosticFilesArePrivateMaskedAndNeverFollowLinks)
{
    const std::string latest = *root_ + WEB_CLIENT_LATEST, message = *root_ + WEB_CLIENT_MESSAGE;
    std::string with_login = "http://cam:urlsecret@127.0.0.1:" + std::to_string(server_.port()) + "/x";
    run({with_login.c_str(), "cam", "topsecret", "abc", 3});
    std::string text = test_read_file(latest);
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
    EXPECT_EQ(text.find("urlsecret"), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(stat(latest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    /* A link planted in /tmp is not written through. */
    std::string victim = test_temp_dir() + "/victim";
    FILE *f = fopen(victim.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("untouched", f);
    fclose(f);
    unlink(message.c_str());
    ASSERT_EQ(symlink(victim.c_str(), message.c_str()), 0);
    get("http://127.0.0.1:1/");
    EXPECT_EQ(test_read_file(victim), "untouched");
    unlink(message.c_str());
}

TEST_F(WebClientTest, AbortEndsATransferInProgress)
{
    server_.set_handler([](const http_request &) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return http_reply{};
    });
    std::string reply;
    std::thread t([&] { reply = get(url("/slow"), 30); });
    while (server_.request_count() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    web_client_abort(1);
    t.join();
    web_client_abort(0);
    EXPECT_EQ(reply.rfind("curl: (42)", 0), 0u) << reply;
}

} // namespace
