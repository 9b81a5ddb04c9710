/* The connectivity test: request checking, the DNS and reachability test,
 * the display probe and the page's replies. Targets are only 127.0.0.1,
 * loopback listeners started here and names under ".invalid". */
#include "maintenance/ping.h"
#include "maintenance/ping_verdict.h"

#include "support/param_root.h"

#include <gtest/gtest.h>

#include <cJSON.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

/* A loopback listener on an ephemeral port that answers each connection
 * with `reply` after reading up to `expect` bytes. */
class Listener
{
  public:
    Listener(std::string reply, size_t expect) : reply_(std::move(reply)), expect_(expect)
    {
        // Return values of the socket calls are not checked.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed port asks the kernel for a free port, and getsockname then reads back the
        // number it chose.
        bind(fd_, (sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 4);
        // The thread starts only after listen, so connections made right after construction are
        // queued.
        thread_ = std::thread([this] { serve(); });
    }
    ~Listener()
    {
        // Shutdown makes the blocked accept fail, so serve returns and the join that follows can
        // finish; joining first would hang.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    void serve()
    {
        for (;;) {
            // A failing accept, as after shutdown, is the only way out of the loop.
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::string got;
            char buf[1024];
            // Reading stops at expect_ bytes, at end of stream or error, or once an HTTP header
            // end is seen. With an expect of 4, one read of 4 or more bytes is enough.
            while (got.size() < expect_) {
                ssize_t r = read(c, buf, sizeof buf);
                if (r <= 0)
                    break;
                got.append(buf, (size_t)r);
                if (got.find("\r\n\r\n") != std::string::npos)
                    break;
            }
            // With an empty reply the connection is closed without a byte, which is how the
            // display test sees no answer.
            if (!reply_.empty())
                (void)!write(c, reply_.data(), reply_.size());
            close(c);
        }
    }
    std::string reply_;
    size_t expect_;
    int fd_ = -1, port_ = 0;
    std::thread thread_;
};

// A minimal HTTP/1.0 answer with a JSON body, which the page takes as a live API.
const char k_json_reply[] = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"contact\":1}";

class Ping : public ParamRootTest
{
  protected:
    void TearDown() override
    {
        // Stub server operations are removed before the base teardown, so they never reach another
        // test.
        ping_set_server_ops(nullptr);
        ParamRootTest::TearDown();
    }
    static std::string page(const std::string &query)
    {
        size_t len = 0;
        const char *body = ping_page(nullptr, query.c_str(), &len);
        return std::string(body, len);
    }
};

// Hosts are names, IPv4 addresses or bracketed IPv6 addresses, with an optional port from 1 to
// 65535. Spaces, shell characters, quotes, empty labels, a leading hyphen, a second port and an
// open bracket are refused.
TEST(PingRequest, HostsAndPathsThatMayBeTested)
{
    struct Case {
        const char *host;
        int ok;
    } hosts[] = {
        {"127.0.0.1", 1},
        {"stats.example.invalid", 1},
        {"stats-1.example.invalid:8443", 1},
        {"[::1]:80", 1},
        {"[::1]", 1},
        {"", 0},
        {"a b", 0},
        {"127.0.0.1;reboot", 0},
        {"$(reboot)", 0},
        {"host:0", 0},
        {"host:70000", 0},
        {"-x.invalid", 0},
        {"host:80:80", 0},
        {"a..b", 0},
        {"[::1", 0},
        {"host'", 0},
    };
    for (const Case &c : hosts)
        EXPECT_EQ(ping_valid_host(c.host), c.ok) << c.host;
    struct PathCase {
        const char *path;
        int ok;
    } paths[] = {{"", 1}, {"/stats", 1}, {"/a/b-c_d.e", 1}, {"stats", 0}, {"/a b", 0}, {"/a'b", 0}, {"/a\"b", 0}};
    for (const PathCase &c : paths)
        EXPECT_EQ(ping_valid_path(c.path), c.ok) << c.path;
}

TEST(PingRequest, VersionsFromTheMinimumOn)
{
    struct Case {
        const char *v;
        int ok;
    } cases[] = {{"1.4.2", 1}, {"1.4.2.9", 1}, {"1.4.10", 1}, {"1.5.0", 1}, {"2.0.0", 1}, {"1.5", 1}, {"2", 1},
                 {"1.4.1", 0}, {"1.3.9.9", 0}, {"0.9.9", 0},  {"", 0},      {"1.4", 0}, {"x", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(ping_version_ok(c.v), c.ok) << c.v;
}

TEST_F(Ping, StoredPasswordStandsInForStarsOnlyTowardItsOwnServer)
{
    set("WebReportUpload.Pass", "stored-secret");
    set("WebReportUpload.Url", "http://127.0.0.1:8090/stats/");
    ping_request req;
    struct Case {
        const char *query, *pass;
    } cases[] = {
        {"&ip=127.0.0.1:8090&url=/stats&pass=****", "stored-secret"},
        {"&ip=127.0.0.1:8090&url=/stats/&pass=", "stored-secret"},
        {"&protocol=HTTP&ip=127.0.0.1:8090&url=/stats", "stored-secret"},
        {"&ip=127.0.0.1:8091&url=/stats&pass=****", ""},     /* another port */
        {"&ip=127.0.0.1:8090&url=/other&pass=****", ""},     /* another path */
        {"&protocol=https&ip=127.0.0.1:8090&url=/stats", ""}, /* another scheme */
        {"&ip=evil.invalid&url=/stats&pass=****", ""},
    };
    // The same request is reused for every case, so each parse must set the password anew.
    for (const Case &c : cases) {
        ping_parse(c.query, &req);
        EXPECT_EQ(req.pass, c.pass) << c.query;
    }
    // An explicit password is never replaced, and insecure is read as a number.
    ping_parse("&ip=127.0.0.1&pass=given&protocol=https&insecure=1", &req);
    EXPECT_EQ(req.pass, "given");
    EXPECT_EQ(req.protocol, "https");
    EXPECT_EQ(req.insecure, 1);
    ping_parse("&ip=127.0.0.1", &req);
    // After a parse of a query without a protocol, the protocol is http again even though the
    // previous parse left https.
    EXPECT_EQ(req.protocol, "http");
}

TEST_F(Ping, NamesAndReachability)
{
    EXPECT_EQ(ping_dns_test("127.0.0.1"), 0);
    // A port suffix does not change the result.
    EXPECT_EQ(ping_dns_test("127.0.0.1:8080"), 0);
    EXPECT_EQ(ping_dns_test("nothing-here.invalid"), 25);
    EXPECT_EQ(ping_dns_test("bad host"), 1);
}

TEST_F(Ping, TargetsThatDoNotAnswerTheApi)
{
    set("root.Network.Routing.DefaultRouter", "");
    std::string r = page("&protocol=http&ip=stats.invalid&url=/x&platform=other");
    EXPECT_EQ(r, " { \n \t\"status\":\"ok\",\n \t\"valid-url\" : false,\n \t\"gateway\" : false,\n \t\"dns\" : "
                 "false,\n \t\"ping\" : false\n } ");
    /* Reachable host, no API behind the URL. */
    Listener plain("HTTP/1.0 404 Not Found\r\n\r\nnope", 4096);
    set("root.Network.Routing.DefaultRouter", "127.0.0.1");
    r = page("&protocol=http&ip=" + plain.host() + "&url=&platform=other");
    // The target answers, but with 404 and no JSON, so the host checks pass while the URL check
    // fails.
    EXPECT_NE(r.find("\"valid-url\" : false"), std::string::npos) << r;
    EXPECT_NE(r.find("\"gateway\" : true"), std::string::npos) << r;
    EXPECT_NE(r.find("\"dns\" : true"), std::string::npos) << r;
    EXPECT_NE(r.find("\"ping\" : true"), std::string::npos) << r;
    /* Shell text in the fields is refused, never run. */
    std::string marker = root_ + "/tmp/pwned";
    for (const std::string &q : {"&ip=127.0.0.1;touch%20" + marker + "&platform=other",
                                 "&ip=127.0.0.1&url=/';touch " + marker + ";'&platform=other",
                                 "&ip=127.0.0.1;touch%20" + marker + "&platform=webreport"}) {
        r = page(q);
        // Each reply keeps the usual shape with a valid-url field, and the marker file must not
        // appear.
        EXPECT_NE(r.find("\"valid-url\"") , std::string::npos) << q;
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << q;
    }
    Listener api(k_json_reply, 4096);
    // The platform other answers with the short VX_OK reply once the target gives JSON.
    EXPECT_EQ(page("&ip=" + api.host() + "&platform=other"), "{\"status\": \"VX_OK\"}");
    EXPECT_EQ(page("&ip=" + api.host() + "&platform=toaster"),
              "{\"status\": \"VX_FAIL\", \"MSG\":\"Unsupported platform\"}");
}

/* The statistics-server test names what is wrong, one verdict each, from
 * what the server side found. The reply is JSON whatever the server said. */
TEST_F(Ping, StatisticsServerTestSaysWhatIsWrong)
{
    // The operations are lambdas without captures, so they reach the values of each case through
    // function statics.
    static std::string version, detail;
    static int version_rc;
    static ping_server_reply check;
    static ping_request seen;
    ping_server_ops ops = {
        [](const ping_request *req, std::string *v, std::string *d) {
            seen = *req;
            *v = version;
            *d = detail;
            // The first operation's return value is the transfer verdict, which the cases set to a
            // PING_* value.
            return version_rc;
        },
        [](const ping_request *, ping_server_reply *reply) {
            *reply = check;
            return 0;
        },
    };
    struct Case {
        int rc;
        const char *version, *detail;
        // The three flags the second operation reports, which together with the version pick the
        // verdict.
        ping_server_reply check;
        const char *problem, *message;
        bool credentials;
    } cases[] = {
        {PING_WORKS, "1.4.2", "", {true, true, true}, "none", "the server knows this camera", true},
        {PING_WORKS, "2", "", {true, true, false}, "none", "does not know this camera yet", true},
        {PING_WORKS, "1.4.1", "", {true, true, true}, "too-old", "too old (version 1.4.1;", false},
        {PING_WORKS, "1.5", "", {true, false, false}, "login", "unknown folder or wrong password", false},
        {PING_WORKS, "1.5", "", {false, false, false}, "not-server", "not a statistics server", false},
        {PING_NOTHING_LISTENS, "", "curl: (7) Failed to connect", {}, "refused", "Nothing listens at", false},
        {PING_NOT_SERVER, "", "curl: (22) The requested URL returned error: 405", {}, "not-server",
         "answers, but it is not a statistics server (curl: (22) The requested URL returned error: 405)", false},
        {PING_TLS, "", "curl: (60) \"quoted\"\n", {}, "tls", "(curl: (60) \"quoted\"?)", false},
    };
    // Installed for the whole loop. TearDown removes them.
    ping_set_server_ops(&ops);
    // Gives the page a live address that answers with JSON.
    Listener any(k_json_reply, 4096);
    for (const Case &c : cases) {
        version_rc = c.rc;
        version = c.version;
        detail = c.detail;
        check = c.check;
        std::string r = page("&protocol=http&ip=" + any.host() + "&url=/stats&platform=webreport&user=u&pass=p");
        SCOPED_TRACE(r);
        // The TLS case carries quotes and a newline in the detail, and the reply must still parse
        // as JSON.
        cJSON *doc = cJSON_Parse(r.c_str());
        ASSERT_NE(doc, nullptr);
        EXPECT_STREQ(cJSON_GetObjectItem(doc, "problem")->valuestring, c.problem);
        EXPECT_NE(std::string(cJSON_GetObjectItem(doc, "message")->valuestring).find(c.message), std::string::npos);
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(doc, "credentials")), c.credentials);
        cJSON_Delete(doc);
    }
    // seen holds the request of the last case, with the path and user taken from the query.
    EXPECT_EQ(seen.path, "/stats");
    EXPECT_EQ(seen.user, "u");
    /* An address the test may not try never reaches the server side. */
    seen = {};
    std::string r = page("&protocol=http&ip=a%20b&platform=webreport");
    EXPECT_NE(r.find("\"problem\":\"address\""), std::string::npos) << r;
    // An empty host shows that the server side was never called.
    EXPECT_EQ(seen.host, "");
}

TEST(PingVerdict, TransferFailuresAreNamed)
{
    struct Case {
        const char *text;
        ping_verdict v;
    } cases[] = {
        {"curl: (6) Could not resolve host: stats.invalid", PING_NO_NAME},
        {"curl: (7) Failed to connect to 127.0.0.1 port 9: Connection refused", PING_NOTHING_LISTENS},
        {"curl: (28) Connection timed out after 10001 milliseconds", PING_NO_ANSWER},
        {"curl: (60) SSL certificate problem: unable to get local issuer certificate", PING_TLS},
        {"curl: (35) error:0A00010B:SSL routines::wrong version number", PING_TLS},
        {"curl: (22) The requested URL returned error: 404", PING_NOT_SERVER},
        {"curl: (52) Empty reply from server", PING_NOT_SERVER},
        {"curl: (56) Recv failure: Connection reset by peer", PING_TRANSPORT},
        {"Bad url!", PING_BAD_ADDRESS},
        {"{\"product\":\"StatsVault\"}", PING_WORKS},
    };
    // The verdict is read from curl's exit code in parentheses: 35 and 60 mean TLS, 22 and 52 mean
    // not a server. Text that is not curl's, such as "Bad url!" or plain JSON, is named as well.
    for (const Case &c : cases)
        EXPECT_EQ(ping_verdict_of_transfer(c.text), c.v) << c.text;
}

TEST(PingDisplay, ProbeAnswers)
{
    struct Case {
        std::string reply;
        int result;
    } cases[] = {{"\x01", 0}, {"\x83", 0}, {"\x02", -4}, {"", -3}};
    for (const Case &c : cases) {
        // Expecting 4 bytes, the listener answers after the probe's first read of at least that
        // many.
        Listener device(c.reply, 4);
        // The probe prints to stdout, so the output is captured and dropped.
        testing::internal::CaptureStdout();
        EXPECT_EQ(ping_display_test("127.0.0.1", device.port()), c.result) << (int)c.reply.size();
        testing::internal::GetCapturedStdout();
    }
    testing::internal::CaptureStdout();
    // An unresolvable name gives -1 before any connection is tried.
    EXPECT_EQ(ping_display_test("nothing.invalid", 10001), -1);
    testing::internal::GetCapturedStdout();
}

} // namespace
