/* Tests of the outbound HTTP client against the loopback test server:
 * request syntax, what reaches the server, failures as the transfer's own
 * message, the per-thread reply and the private diagnostic files. */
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
    /* Runs a request description; the reply as a string. */
    static std::string run(const std::string &description, int timeout = 5)
    {
        std::string text = description;
        size_t len = 0;
        const char *reply = web_client_ext(0, text.data(), &len, timeout);
        return std::string(reply, len);
    }
    std::string url(const std::string &path) const { return server_.base() + path; }

    static std::string *root_;
    http_fixture server_;
};

std::string *WebClientTest::root_ = nullptr;

TEST_F(WebClientTest, RefusesBrokenDescriptionsWithoutAnyTransfer)
{
    const std::string good = url("/x");
    struct {
        std::string description;
        const char *reply;
    } cases[] = {
        {"&cmethod=POST&data=abc", "Syntax error! (no url)"},
        {"", "Syntax error! (no url)"},
        {"&cmethod=POST&url=" + good, "Syntax error (no post data)!"},
        {"&cmethod=post&url=" + good, "Syntax error (no post data)!"},
        {"&proxy=127.0.0.1&url=" + good, "Incomplete proxy settings!"},
        {"&proxy=127.0.0.1&proxyport=3128&proxypass=p&url=" + good, "Incomplete proxy settings!"},
        {"&proxy=127.0.0.1&proxyport=3128&proxyname=u&url=" + good, "Incomplete proxy settings!"},
        {"&cmethod=POST&data=x&url=ftp://127.0.0.1/", "Bad url!"},
        {"&url=file:///etc/passwd", "Bad url!"},
        {"&url= http://127.0.0.1/", "Bad url!"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.description), c.reply) << c.description;
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(WebClientTest, PostsTheBodyWithLoginAndReturnsTheReply)
{
    server_.set_handler([](const http_request &req) {
        if (req.authorization.empty())
            return http_reply{401, "login first"};
        return http_reply{200, "ok stored " + req.body};
    });
    /* Fields in any order; a value runs to the next marker. */
    EXPECT_EQ(run("&data=QUJD+/=&name=cam&cmethod=POST&pass=s3cr%t&url=" + url("/api/?m=1")), "ok stored QUJD+/=");
    auto reqs = server_.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().target, "/api/?m=1");
    EXPECT_EQ(reqs.back().authorization, "Basic Y2FtOnMzY3IldA=="); /* cam:s3cr%t */
}

TEST_F(WebClientTest, GetWithoutMethodAndNoLoginWhenHalfOfItIsMissing)
{
    EXPECT_EQ(run("&name=cam&url=" + url("/plain")), "ok");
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
    EXPECT_EQ(run("&url=" + url("/old")), "ok moved");
    std::string missing = run("&url=" + url("/missing"));
    EXPECT_EQ(missing.rfind("curl: (22)", 0), 0u) << missing;
    EXPECT_NE(missing.find("404"), std::string::npos) << missing;
    std::string big = run("&url=" + url("/big"));
    EXPECT_EQ(big.rfind("curl: (23) Reply larger", 0), 0u) << big.substr(0, 80);
    /* A port nobody listens on. */
    std::string refused = run("&url=http://127.0.0.1:1/");
    EXPECT_EQ(refused.rfind("curl: (7)", 0), 0u) << refused;
    std::string unknown = run("&url=http://no-such-host.invalid/");
    EXPECT_EQ(unknown.rfind("curl: (6)", 0), 0u) << unknown;
}

TEST_F(WebClientTest, ReplyStaysValidUntilTheSameThreadCallsAgain)
{
    server_.set_handler([](const http_request &req) { return http_reply{200, "ok " + req.target}; });
    std::string mine_text = "&url=" + url("/mine");
    size_t len = 0;
    const char *mine = web_client_ext(0, mine_text.data(), &len, 5);
    std::string other;
    std::thread t([&] { other = run("&url=" + url("/other")); });
    t.join();
    EXPECT_EQ(other, "ok /other");
    EXPECT_EQ(std::string(mine, len), "ok /mine");
}

TEST_F(WebClientTest, DiagnosticFilesArePrivateMaskedAndNeverFollowLinks)
{
    const std::string latest = *root_ + WEB_CLIENT_LATEST, message = *root_ + WEB_CLIENT_MESSAGE;
    run("&cmethod=POST&data=abc&name=cam&pass=topsecret&url=http://cam:urlsecret@127.0.0.1:" +
        std::to_string(server_.port()) + "/x");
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
    run("&url=http://127.0.0.1:1/");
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
    std::thread t([&] { reply = run("&url=" + url("/slow"), 30); });
    while (server_.request_count() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    web_client_abort(1);
    t.join();
    web_client_abort(0);
    EXPECT_EQ(reply.rfind("curl: (42)", 0), 0u) << reply;
}

} // namespace
