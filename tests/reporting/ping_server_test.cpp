/* Tests of the connectivity test's questions to a statistics server: the
 * version query and the camera check with the web report record, against
 * the loopback test server. */
#include "core/ping_server.h"
#include "maintenance/ping_verdict.h"
#include "reporting/http_fixture.h"
#include "reporting/report_support.h"

#include <gtest/gtest.h>

namespace {

// Every test gets a fresh parameter root and its own loopback HTTP server. req_ points at that
// server's "/stats" path, so each test only changes the handler or the fields it cares about.
class PingServerTest : public ParamRootTest {
protected:
    void SetUp() override
    {
        // Wrapping the base SetUp in ASSERT_NO_FATAL_FAILURE stops this SetUp when the parameter
        // root could not be built, so no test runs on half-made state.
        ASSERT_NO_FATAL_FAILURE(ParamRootTest::SetUp());
        // A zero port means the fixture server has no listening socket, and every request below
        // would fail for an unrelated reason.
        ASSERT_NE(server_.port(), 0);
        req_.protocol = "http";
        req_.host = "127.0.0.1:" + std::to_string(server_.port());
        req_.path = "/stats";
        req_.name = "Shop";
        req_.user = "folder";
        req_.pass = "secret";
    }
    http_fixture server_;
    ping_request req_;
};

TEST_F(PingServerTest, VersionOfTheRightProductOnly)
{
    // A version comes back with rc 0 only when "product" matches and "product_version" is present.
    // A wrong product, a missing version or an unparsable body each give rc 1 and leave the
    // version empty.
    struct {
        const char *reply;
        int rc;
        const char *version;
    } cases[] = {
        {"{\"product\":\"StatsVault\",\"product_version\":\"1.4.2\"}", 0, "1.4.2"},
        {"{\"product\":\"Other\",\"product_version\":\"1.4.2\"}", 1, ""},
        {"{\"product\":\"StatsVault\"}", 1, ""},
        {"not json", 1, ""},
    };
    for (const auto &c : cases) {
        std::string reply = c.reply;
        // The lambda holds its own std::string copy of the body, so the handler does not depend on
        // the loop variable.
        server_.set_handler([reply](const http_request &) { return http_reply{200, reply}; });
        std::string version;
        EXPECT_EQ(ping_server_version(&req_, &version), c.rc) << c.reply;
        EXPECT_EQ(version, c.version) << c.reply;
    }
    // Only the last request is checked. It shows the query "/api/?method=version.get" is appended
    // to the configured path "/stats".
    EXPECT_EQ(server_.requests().back().target, "/stats/api/?method=version.get");
    /* An HTTP error status: something answers, not a statistics server. */
    server_.set_handler([](const http_request &) { return http_reply{405, "no"}; });
    std::string version, detail;
    // The three-argument form also fills detail. An HTTP error status is told apart from the rc 1
    // cases as PING_NOT_SERVER, and the status code appears in detail.
    EXPECT_EQ(ping_server_version(&req_, &version, &detail), PING_NOT_SERVER);
    EXPECT_NE(detail.find("405"), std::string::npos) << detail;
}

/* A loopback port nobody listens on: the test says so, not "not a server". */
TEST_F(PingServerTest, NothingListeningIsToldApart)
{
    int port;
    {
        http_fixture closed;
        port = closed.port();
    }
    req_.host = "127.0.0.1:" + std::to_string(port);
    std::string version, detail;
    EXPECT_EQ(ping_server_version(&req_, &version, &detail), PING_NOTHING_LISTENS);
    // rfind at position 0 is a prefix test: detail starts with curl's connection error text.
    EXPECT_EQ(detail.rfind("curl: (7)", 0), 0u) << detail;
}

TEST_F(PingServerTest, CameraCheckSendsTheRecordAndReadsTheFlags)
{
    // Flags are read either inside a "contact" object or at top level beside any "contact" key.
    // credentials needs input 1, and camera needs credentials too (case 3 has camera-exist 1 yet
    // gives false). Without a "contact" key, every flag is false.
    struct {
        const char *reply;
        bool contact, credentials, camera;
    } cases[] = {
        {"{\"contact\":{\"input\":1,\"credentials\":1,\"camera-exist\":1}}", true, true, true},
        {"{\"contact\":{\"input\":1,\"credentials\":1,\"camera-exist\":0}}", true, true, false},
        {"{\"contact\":{\"input\":0,\"credentials\":1,\"camera-exist\":1}}", true, false, false},
        {"{\"contact\":{\"input\":1}}", true, false, false},
        {"{\"contact\":1,\"input\":1,\"credentials\":1,\"camera-exist\":1}", true, true, true},
        {"{\"contact\":{},\"input\":1,\"credentials\":1,\"camera-exist\":1}", true, true, true},
        {"{\"contact\":{},\"input\":1,\"credentials\":1,\"camera-exist\":0}", true, true, false},
        {"{\"contact\":{},\"input\":0,\"credentials\":1,\"camera-exist\":1}", true, false, false},
        {"{\"input\":1,\"credentials\":1}", false, false, false},
        {"<html>", false, false, false},
    };
    for (const auto &c : cases) {
        std::string reply = c.reply;
        server_.set_handler([reply](const http_request &) { return http_reply{200, reply}; });
        ping_server_reply out;
        // Presetting every flag to true shows that ping_server_check clears each flag the reply
        // does not set.
        out.contact = out.credentials = out.camera_exist = true;
        // rc is 0 even for the "<html>" reply: an unreadable body shows only as false flags.
        EXPECT_EQ(ping_server_check(&req_, &out), 0);
        EXPECT_EQ(out.contact, c.contact) << c.reply;
        EXPECT_EQ(out.credentials, c.credentials) << c.reply;
        EXPECT_EQ(out.camera_exist, c.camera) << c.reply;
    }
    auto req = server_.requests().back();
    EXPECT_EQ(req.target, "/stats/api/?method=camera.ping&encrypted=true");
    std::string serial = vx_param_get("root.Properties.System.SerialNumber");
    // The record joins name, user, the literal 3, password and serial with "##". It is enciphered,
    // as "encrypted=true" in the target says.
    EXPECT_EQ(decode_body(req.body, true), "Shop##folder##3##secret##" + serial);
}

/* A test of another server with the masked password sends no stored
 * secret there; the stored server gets it. */
TEST_F(PingServerTest, StoredPasswordReachesOnlyItsOwnServer)
{
    // other differs from the stored WebReportUpload.Url only by its port.
    http_fixture other;
    ASSERT_EQ(vx_param_set_ex("WebReportUpload.Url", ("http://127.0.0.1:" + std::to_string(server_.port()) + "/stats").c_str(), 0),
              PARAM_OK);
    ASSERT_EQ(vx_param_set_ex("WebReportUpload.Pass", "folder-secret", 0), PARAM_OK);
    std::string serial = vx_param_get("root.Properties.System.SerialNumber");
    // own 0 tests the other server, own 1 the stored one. The query's "pass=****" is the masked
    // password that ping_parse reads.
    for (int own = 0; own < 2; own++) {
        http_fixture &target = own ? server_ : other;
        std::string query = "&ip=127.0.0.1:" + std::to_string(target.port()) +
                            "&url=/stats&platform=webreport&name=Shop&user=folder&pass=****";
        ping_request req;
        ping_parse(query.c_str(), &req);
        ping_server_reply out;
        EXPECT_EQ(ping_server_check(&req, &out), 0);
        ASSERT_FALSE(target.requests().empty());
        std::string body = decode_body(target.requests().back().body, true);
        // The stored secret replaces the mask only when the request goes to the stored URL. For
        // the other server the password field is empty.
        EXPECT_EQ(body, "Shop##folder##3##" + std::string(own ? "folder-secret" : "") + "##" + serial);
    }
}

} // namespace
