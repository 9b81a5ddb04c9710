/* The connectivity test: request checking, the DNS and reachability test,
 * the display probe and the page's replies. Targets are only 127.0.0.1,
 * loopback listeners started here and names under ".invalid". */
#include "maintenance/ping.h"

#include "support/param_root.h"

#include <gtest/gtest.h>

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
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~Listener()
    {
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
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::string got;
            char buf[1024];
            while (got.size() < expect_) {
                ssize_t r = read(c, buf, sizeof buf);
                if (r <= 0)
                    break;
                got.append(buf, (size_t)r);
                if (got.find("\r\n\r\n") != std::string::npos)
                    break;
            }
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

const char k_json_reply[] = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"contact\":1}";

class Ping : public ParamRootTest
{
  protected:
    void TearDown() override
    {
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
    for (const Case &c : cases) {
        ping_parse(c.query, &req);
        EXPECT_EQ(req.pass, c.pass) << c.query;
    }
    ping_parse("&ip=127.0.0.1&pass=given&protocol=https&insecure=1", &req);
    EXPECT_EQ(req.pass, "given");
    EXPECT_EQ(req.protocol, "https");
    EXPECT_EQ(req.insecure, 1);
    ping_parse("&ip=127.0.0.1", &req);
    EXPECT_EQ(req.protocol, "http");
}

TEST_F(Ping, NamesAndReachability)
{
    EXPECT_EQ(ping_dns_test("127.0.0.1"), 0);
    EXPECT_EQ(ping_dns_test("127.0.0.1:8080"), 0);
    EXPECT_EQ(ping_dns_test("nothing-here.invalid"), 25);
    EXPECT_EQ(ping_dns_test("bad host"), 1);
}

TEST_F(Ping, TargetsThatDoNotAnswerTheApi)
{
    set("root.Network.Routing.DefaultRouter", "");
    std::string r = page("&protocol=http&ip=stats.invalid&url=/x&platform=webreport");
    EXPECT_EQ(r, " { \n \t\"status\":\"ok\",\n \t\"valid-url\" : false,\n \t\"gateway\" : false,\n \t\"dns\" : "
                 "false,\n \t\"ping\" : false\n } ");
    /* Reachable host, no API behind the URL. */
    Listener plain("HTTP/1.0 404 Not Found\r\n\r\nnope", 4096);
    set("root.Network.Routing.DefaultRouter", "127.0.0.1");
    r = page("&protocol=http&ip=" + plain.host() + "&url=&platform=webreport");
    EXPECT_NE(r.find("\"valid-url\" : false"), std::string::npos) << r;
    EXPECT_NE(r.find("\"gateway\" : true"), std::string::npos) << r;
    EXPECT_NE(r.find("\"dns\" : true"), std::string::npos) << r;
    EXPECT_NE(r.find("\"ping\" : true"), std::string::npos) << r;
    /* Shell text in the fields is refused, never run. */
    std::string marker = root_ + "/tmp/pwned";
    for (const std::string &q : {"&ip=127.0.0.1;touch%20" + marker + "&platform=other",
                                 "&ip=127.0.0.1&url=/';touch " + marker + ";'&platform=other"}) {
        r = page(q);
        EXPECT_NE(r.find("\"valid-url\" : false"), std::string::npos) << q;
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << q;
    }
}

TEST_F(Ping, StatisticsServerRepliesWithItsVersionAndCheck)
{
    Listener server(k_json_reply, 4096);
    std::string q = "&protocol=http&ip=" + server.host() + "&url=/stats&platform=webreport&user=u&pass=p";
    std::string r = page(q);
    EXPECT_EQ(r, "  { \n \t\"status\":\"ok\",\n \t\"valid-url\" : true,\n \t\"webreport\" : false,\n \t\"credentials\" "
                 ": false,\n \t\"camera-exist\" : false,\n \t\"required-version\" : \"1.4.2\"\n } ");

    static std::string version;
    static ping_request seen;
    ping_server_ops ops = {
        [](const ping_request *, std::string *v) {
            *v = version;
            return 0;
        },
        [](const ping_request *req, ping_server_reply *reply) {
            seen = *req;
            reply->contact = reply->credentials = true;
            return 0;
        },
    };
    ping_set_server_ops(&ops);
    version = "1.4.1";
    r = page(q);
    EXPECT_NE(r.find("\"webreport\" : false"), std::string::npos) << r;
    EXPECT_NE(r.find("\"credentials\" : true"), std::string::npos) << r;
    EXPECT_NE(r.find("\"camera-exist\" : false"), std::string::npos) << r;
    EXPECT_EQ(seen.path, "/stats");
    EXPECT_EQ(seen.user, "u");
    version = "1.4.2.1";
    EXPECT_NE(page(q).find("\"webreport\" : true"), std::string::npos);

    EXPECT_EQ(page("&ip=" + server.host() + "&platform=other"), "{\"status\": \"VX_OK\"}");
    EXPECT_EQ(page("&ip=" + server.host() + "&platform=toaster"),
              "{\"status\": \"VX_FAIL\", \"MSG\":\"Unsupported platform\"}");
}

TEST(PingDisplay, ProbeAnswers)
{
    struct Case {
        std::string reply;
        int result;
    } cases[] = {{"\x01", 0}, {"\x83", 0}, {"\x02", -4}, {"", -3}};
    for (const Case &c : cases) {
        Listener device(c.reply, 4);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ping_display_test("127.0.0.1", device.port()), c.result) << (int)c.reply.size();
        testing::internal::GetCapturedStdout();
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(ping_display_test("nothing.invalid", 10001), -1);
    testing::internal::GetCapturedStdout();
}

} // namespace
