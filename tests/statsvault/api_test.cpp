/* Tests of the server's requests and replies without HTTP: the four camera
 * methods, the push endpoint, the read side, and bad requests that must store
 * nothing. */
#include "statsvault/sv_api.h"
#include "statsvault/sv_auth.h"
#include "statsvault/sv_client.h"
#include "statsvault/sv_fixture.h"
#include "support/testroot.h"

#include "common/vx_base64.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace
{

const uint32_t T0 = 1700006400;
int64_t g_later; /* seconds the test has moved the server's clock on */
int64_t fixed_now(void)
{
    return T0 + 86400 + g_later;
}

class SvApi : public testing::Test
{
  protected:
    void SetUp() override
    {
        sv_auth_forget();
        g_later = 0;
        sv_fresh_api(&api, "shop", "s3cret:x");
        api.now = fixed_now;
        cam.folder = "shop";
        cam.password = "s3cret:x";
    }
    void TearDown() override { sv_store_close(api.store); }

    sv_response call(const char *method, const std::string &target, const std::string &body,
                     const std::string &login = "", const std::string &client = "127.0.0.1")
    {
        sv_request req;
        req.method = method;
        req.client = client;
        size_t q = target.find('?');
        req.path = target.substr(0, q);
        if (q != std::string::npos) {
            std::string query = target.substr(q + 1);
            for (size_t pos = 0; pos <= query.size();) {
                size_t amp = query.find('&', pos);
                std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
                size_t eq = kv.find('=');
                req.args.emplace(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
                if (amp == std::string::npos)
                    break;
                pos = amp + 1;
            }
        }
        if (!login.empty()) {
            char b64[256];
            size_t len = 0;
            vx_base64_encode((const unsigned char *)login.data(), login.size(), b64, sizeof b64, &len);
            req.authorization = "Basic " + std::string(b64, len);
        }
        req.body = body;
        sv_response resp;
        sv_api_handle(&api, req, &resp);
        return resp;
    }
    sv_response add(const svc_camera &c, const svc_series &data)
    {
        return call("POST", "/api/?method=queue.add&encrypted=true",
                    svc_encipher(api.key, svc_report_document(c, data)));
    }
    std::string last_saved(const svc_camera &c)
    {
        sv_response r = call("POST", "/api/?method=queue.getLastSavedDataTime&encrypted=true",
                             svc_encipher(api.key, svc_header_document(c)));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }
    size_t stored_rows(void)
    {
        std::vector<sv_camera> list;
        std::string why;
        sv_folder f;
        sv_store_folder_get(api.store, "shop", &f, &why);
        sv_store_cameras(api.store, f.id, &list, &why);
        size_t n = 0;
        for (const sv_camera &c : list) {
            std::vector<sv_minute_row> rows;
            bool truncated;
            sv_store_minutes(api.store, c.id, "", 0, UINT32_MAX, 1000000, &rows, &truncated, &why);
            n += rows.size();
        }
        return n;
    }

    sv_api api{};
    svc_camera cam;
};

TEST_F(SvApi, VersionTellsTheProductAndANewEnoughVersion)
{
    for (const char *method : {"GET", "POST"}) {
        sv_response r = call(method, "/api/?method=version.get", svc_encipher(api.key, ""));
        ASSERT_EQ(r.status, 200);
        cJSON *j = cJSON_Parse(r.body.c_str());
        ASSERT_TRUE(j);
        EXPECT_EQ(std::string(cJSON_GetObjectItem(j, "product")->valuestring).rfind("StatsVault", 0), 0u);
        int v[3] = {};
        ASSERT_EQ(sscanf(cJSON_GetObjectItem(j, "product_version")->valuestring, "%d.%d.%d", &v[0], &v[1], &v[2]), 3);
        EXPECT_GE(v[0] * 10000 + v[1] * 100 + v[2], 10500);
        cJSON_Delete(j);
    }
}

TEST_F(SvApi, CatchUpFlowStoresAndTellsWhereToContinue)
{
    EXPECT_EQ(last_saved(cam), "0") << "a camera without data";
    sv_response r = add(cam, {{{T0, 1}, {T0 + 60, 2}}, {{T0 + 120, 3}}, {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(last_saved(cam), std::to_string(T0 + 180)) << "the end of the latest minute held";
    EXPECT_EQ(add(cam, {{{T0, 1}, {T0 + 60, 2}}, {{T0 + 120, 3}}, {}}).body, "ok") << "sent again";
    EXPECT_EQ(stored_rows(), 3u);
    /* Plain bodies without "encrypted=true" are read as they are. */
    r = call("POST", "/api/?method=queue.add", svc_report_document(cam, {{{T0 + 180, 4}}, {}, {}}));
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(stored_rows(), 4u);
}

TEST_F(SvApi, BadRequestsStoreNothingAndSayWhy)
{
    svc_camera wrong = cam;
    wrong.password = "guess";
    svc_camera unknown = cam;
    unknown.folder = "nobody";
    unsigned char other_key[21];
    memcpy(other_key, api.key, sizeof other_key);
    other_key[20] ^= 1;
    std::string doc = svc_report_document(cam, {{{T0, 1}}, {}, {}});
    std::string sealed = svc_encipher(api.key, doc);
    const std::string add = "/api/?method=queue.add&encrypted=true";
    struct {
        const char *what, *method;
        std::string target, body;
        int status;
        const char *text;
    } cases[] = {
        {"wrong password", "POST", add, svc_encipher(api.key, svc_report_document(wrong, {{{T0, 1}}, {}, {}})), 403,
         "wrong password"},
        {"unknown folder", "POST", add, svc_encipher(api.key, svc_report_document(unknown, {{{T0, 1}}, {}, {}})), 403,
         "unknown folder"},
        {"wrong key", "POST", add, svc_encipher(other_key, doc), 400, "another key"},
        {"not base64", "POST", add, "!!" + sealed, 400, "not base64"},
        {"cut base64", "POST", add, sealed.substr(0, sealed.size() - 1), 400, "not base64"},
        {"cut document", "POST", add, sealed.substr(0, sealed.size() / 8 * 4), 400, "not JSON"},
        {"empty body", "POST", add, "", 400, "not JSON"},
        {"huge count", "POST", "/api/?method=queue.add",
         svc_report_document(cam, {{{T0, 1}}, {}, {}}).replace(doc.find("[[[") + 3 + 10 + 1, 1, "1e99"), 400,
         "people count"},
        {"unknown method", "POST", "/api/?method=queue.drop", sealed, 400, "unknown method"},
        {"no method", "POST", "/api/", sealed, 400, "unknown method"},
        {"GET of an upload", "GET", add, sealed, 405, "not allowed"},
        {"DELETE", "DELETE", add, sealed, 405, "not allowed"},
        {"unknown page", "POST", "/admin", sealed, 404, "no such page"},
    };
    for (const auto &c : cases) {
        sv_response r = call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_EQ(r.body.rfind("error: ", 0), 0u) << c.what << ": " << r.body;
        EXPECT_NE(r.body.find(c.text), std::string::npos) << c.what << ": " << r.body;
    }
    EXPECT_EQ(stored_rows(), 0u);
    EXPECT_EQ(last_saved(cam), "0");
    sv_response r = call("POST", "/api/?method=queue.getLastSavedDataTime&encrypted=true",
                         svc_encipher(api.key, svc_header_document(wrong)));
    EXPECT_EQ(r.status, 403) << "the last-saved time needs the folder's password too";
}

TEST_F(SvApi, PushTakesBase64DocumentsWithTheFoldersLogin)
{
    std::string doc = svc_report_document(cam, {{{T0, 2}}, {{T0, 1}}, {}}, false);
    char b64[8192];
    size_t len = 0;
    ASSERT_EQ(vx_base64_encode((const unsigned char *)doc.data(), doc.size(), b64, sizeof b64, &len), VX_OK);
    std::string body(b64, len);
    sv_response r = call("POST", "/push/", body);
    EXPECT_EQ(r.status, 401) << "asks for a login first";
    ASSERT_FALSE(r.headers.empty());
    bool challenge = false;
    for (const auto &h : r.headers)
        challenge |= h.first == "WWW-Authenticate" && h.second.rfind("Basic ", 0) == 0;
    EXPECT_TRUE(challenge);
    EXPECT_EQ(call("POST", "/push/", body, "shop:nope").status, 403);
    EXPECT_EQ(call("POST", "/push/", doc, "shop:s3cret:x").status, 400) << "plain JSON is not a push body";
    r = call("POST", "/push/", body, "shop:s3cret:x");
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(stored_rows(), 2u);
}

TEST_F(SvApi, CameraPingTellsInputCredentialsAndCamera)
{
    add(cam, {{{T0, 1}}, {}, {}});
    struct {
        std::string record;
        const char *contact;
    } cases[] = {
        {"Checkout 1##shop##3##s3cret:x##", "{\"input\":1,\"credentials\":1,\"camera-exist\":1}"},
        {"Checkout 9##shop##3##s3cret:x##", "{\"input\":1,\"credentials\":1,\"camera-exist\":0}"},
        {"Renamed##shop##3##s3cret:x##ACCC8E000001", "{\"input\":1,\"credentials\":1,\"camera-exist\":1}"},
        {"Checkout 1##shop##3##wrong##", "{\"input\":1,\"credentials\":0,\"camera-exist\":0}"},
        {"Checkout 1##nobody##3##s3cret:x##", "{\"input\":1,\"credentials\":0,\"camera-exist\":0}"},
        {"garbage", "{\"input\":0,\"credentials\":0,\"camera-exist\":0}"},
    };
    for (const auto &c : cases) {
        sv_response r = call("POST", "/api/?method=camera.ping&encrypted=true", svc_encipher(api.key, c.record));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::string("{\"contact\":") + c.contact + "}") << c.record;
    }
    sv_response r = call("POST", "/api/?method=camera.ping&encrypted=true", "%%%");
    EXPECT_EQ(r.body, "{\"contact\":{\"input\":0,\"credentials\":0,\"camera-exist\":0}}");
}

/* Sign-ins: a password opens its own folder only, also once remembered; an
 * unknown folder costs the hashing a wrong password costs; failures are
 * counted per client and per folder, and past the limit a sign-in is refused
 * without hashing while remembered sign-ins still pass. */
TEST_F(SvApi, SignInsAreKeyedPerFolderAlikeWhenWrongAndThrottled)
{
    std::string why;
    for (const char *name : {"b", "c"})
        ASSERT_EQ(sv_store_folder_add(api.store, name, sv_auth_hash(std::string(name) + "-pass"), &why), SV_OK);
    auto status = [&](const std::string &login, const std::string &client = "127.0.0.1") {
        return call("GET", "/read/cameras", "", login, client).status;
    };
    auto ping = [&](const std::string &record, const std::string &client = "127.0.0.1") {
        return call("POST", "/api/?method=camera.ping&encrypted=true", svc_encipher(api.key, record), "", client)
            .body;
    };

    EXPECT_EQ(status("shop:s3cret:x"), 200);
    EXPECT_EQ(status("b:b-pass"), 200);
    for (int round = 0; round < 2; round++) { /* the second round finds every sign-in remembered */
        EXPECT_EQ(status("b:s3cret:x"), 403) << "shop's password on folder b";
        EXPECT_EQ(status("shop:b-pass"), 403) << "b's password on folder shop";
        EXPECT_EQ(ping("Checkout 1##b##3##s3cret:x##"),
                  "{\"contact\":{\"input\":1,\"credentials\":0,\"camera-exist\":0}}");
        EXPECT_EQ(status("shop:s3cret:x"), 200);
        EXPECT_EQ(status("b:b-pass"), 200);
    }

    unsigned long runs = sv_auth_hash_runs();
    EXPECT_EQ(status("shop:guess"), 403);
    EXPECT_EQ(sv_auth_hash_runs(), runs + 1) << "a wrong password is hashed";
    EXPECT_EQ(status("nobody:guess"), 403);
    EXPECT_EQ(sv_auth_hash_runs(), runs + 2) << "an unknown folder costs the same";
    EXPECT_EQ(status("shop:s3cret:x"), 200);
    EXPECT_EQ(sv_auth_hash_runs(), runs + 2) << "a remembered sign-in is not hashed again";

    sv_auth_limits limits;
    limits.client_burst = 3;
    limits.client_every_s = 60;
    limits.folder_burst = 5;
    limits.folder_every_s = 60;
    sv_auth_forget();
    sv_auth_set_limits(limits);
    EXPECT_EQ(status("shop:s3cret:x"), 200);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(status("nobody" + std::to_string(k) + ":guess", "10.0.0.1"), 403);
    runs = sv_auth_hash_runs();
    sv_response r = call("GET", "/read/cameras", "", "c:c-pass", "10.0.0.1");
    EXPECT_EQ(r.status, 429) << "the client is throttled, even with a right password";
    EXPECT_FALSE(r.headers.empty());
    EXPECT_EQ(ping("Checkout 1##c##3##c-pass##", "10.0.0.1"),
              "{\"contact\":{\"input\":1,\"credentials\":0,\"camera-exist\":0}}");
    EXPECT_EQ(status("shop:s3cret:x", "10.0.0.1"), 200) << "a remembered sign-in passes";
    EXPECT_EQ(status("c:c-pass", "10.0.0.2"), 200) << "another client is not";

    for (int k = 0; k < 5; k++)
        EXPECT_EQ(status("shop:guess", "10.0.1." + std::to_string(k)), 403) << "one failure from each of many";
    EXPECT_EQ(status("shop:s3cret", "10.0.2.1"), 429) << "the folder is throttled for every client";
    EXPECT_EQ(status("shop:s3cret:x", "10.0.2.1"), 200) << "its remembered sign-ins pass";
    EXPECT_EQ(sv_auth_hash_runs(), runs + 6) << "refusals past the limit hash nothing";

    g_later = 5 * 60;
    EXPECT_EQ(status("b:b-pass", "10.0.0.1"), 200) << "failures are forgotten with time";
    EXPECT_EQ(status("shop:guess", "10.0.2.1"), 403);
}

/* Accounts: read-only managers and admins of a folder, with passwords of
 * their own: they read, never upload, and only admins add accounts. */
TEST_F(SvApi, AccountsReadOnlyAndOnlyAdminsAddThem)
{
    std::string why;
    sv_folder shop;
    ASSERT_EQ(sv_store_folder_get(api.store, "shop", &shop, &why), SV_OK);
    ASSERT_EQ(sv_store_account_add(api.store, shop.id, "ann", sv_auth_hash("ann-password"), "manager", &why), SV_OK);
    ASSERT_EQ(sv_store_account_add(api.store, shop.id, "boss", sv_auth_hash("boss-password"), "admin", &why), SV_OK);
    ASSERT_EQ(sv_store_folder_add(api.store, "b", sv_auth_hash("b-password"), &why), SV_OK);
    ASSERT_EQ(add(cam, {{{T0, 1}}, {}, {}}).body, "ok");
    std::string doc = svc_report_document(cam, {{{T0 + 60, 2}}, {}, {}}, false);
    char b64[8192];
    size_t len = 0;
    ASSERT_EQ(vx_base64_encode((const unsigned char *)doc.data(), doc.size(), b64, sizeof b64, &len), VX_OK);
    struct {
        const char *what, *method, *target, *login, *body;
        int status;
        const char *text;
    } cases[] = {
        {"a manager reads", "GET", "/read/cameras", "ann@shop:ann-password", "", 200, "ACCC8E000001"},
        {"and is told who", "GET", "/read/me", "ann@shop:ann-password", "", 200, "\"role\":\"manager\""},
        {"the folder password reads", "GET", "/read/me", "shop:s3cret:x", "", 200, "\"role\":\"folder\""},
        {"wrong password", "GET", "/read/cameras", "ann@shop:guess", "", 403, "error"},
        {"an account's password is not the folder's", "GET", "/read/cameras", "shop:ann-password", "", 403, "error"},
        {"nor another folder's account", "GET", "/read/cameras", "ann@b:ann-password", "", 403, "error"},
        {"unknown account", "GET", "/read/cameras", "zed@shop:ann-password", "", 403, "error"},
        {"a manager does not upload", "POST", "/push/", "ann@shop:ann-password", b64, 403, "cannot upload"},
        {"nor manage", "GET", "/manage/accounts", "ann@shop:ann-password", "", 403, "admin"},
        {"nor does the folder password", "GET", "/manage/accounts", "shop:s3cret:x", "", 403, "admin"},
        {"an admin lists", "GET", "/manage/accounts", "boss@shop:boss-password", "", 200,
         "{\"accounts\":[{\"name\":\"ann\",\"role\":\"manager\"},{\"name\":\"boss\",\"role\":\"admin\"}]}"},
        {"and adds", "POST", "/manage/accounts", "boss@shop:boss-password", "name=carl&password=carl+pass%21&role=manager",
         200, "ok"},
        {"the new account reads", "GET", "/read/me", "carl@shop:carl pass!", "", 200, "\"account\":\"carl\""},
        {"a name taken", "POST", "/manage/accounts", "boss@shop:boss-password", "name=carl&password=another-one", 409,
         "error"},
        {"a bad name", "POST", "/manage/accounts", "boss@shop:boss-password", "name=c%40rl&password=another-one", 400,
         "error"},
        {"a short password", "POST", "/manage/accounts", "boss@shop:boss-password", "name=dan&password=short", 400,
         "error"},
    };
    for (const auto &c : cases) {
        sv_response r = call(c.method, c.target, c.body, c.login);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_NE(r.body.find(c.text), std::string::npos) << c.what << ": " << r.body;
    }
    EXPECT_EQ(stored_rows(), 1u) << "the manager's push stored nothing";
    unsigned long runs = sv_auth_hash_runs();
    EXPECT_EQ(call("GET", "/read/cameras", "", "yan@shop:x").status, 403);
    EXPECT_EQ(call("GET", "/read/cameras", "", "ann@shop:x").status, 403);
    EXPECT_EQ(sv_auth_hash_runs(), runs + 2) << "an unknown account costs what a wrong password does";
}

/* The read API takes ISO 8601 dates and times beside seconds; without a
 * zone they are the camera's standard time (UTC+1 here). */
TEST_F(SvApi, ReadTimesMayBeIsoDates)
{
    ASSERT_EQ(add(cam, {{{T0, 1}}, {}, {}}).body, "ok");
    struct {
        const char *from;
        int64_t expect; /* -1: refused */
    } cases[] = {
        {"1700006400", T0},
        {"2023-11-15", T0 - 3600},
        {"2023-11-15T01:00", T0},
        {"2023-11-15T00:00:30Z", T0 + 30},
        {"2023-11-15T02:00+01:00", T0 + 3600},
        {"2023-11-14T23:00-01:00", T0},
        {"2023-13-01", -1},
        {"2023-11-15T24:00", -1},
        {"2023-11-15x", -1},
        {"15.11.2023", -1},
    };
    for (const auto &c : cases) {
        sv_response r = call("GET", std::string("/read/minutes?camera=ACCC8E000001&to=2023-11-16&from=") + c.from, "",
                             "shop:s3cret:x");
        if (c.expect < 0) {
            EXPECT_EQ(r.status, 400) << c.from;
            continue;
        }
        ASSERT_EQ(r.status, 200) << c.from << ": " << r.body;
        EXPECT_NE(r.body.find("\"from\":" + std::to_string(c.expect) + ","), std::string::npos) << c.from << ": " << r.body;
        EXPECT_NE(r.body.find("\"to\":" + std::to_string(T0 + 86400 - 3600) + ","), std::string::npos) << r.body;
    }
}

/* A camera's state comes from the interval it is seen to keep between its
 * uploads (catch-up bursts and day-long absences aside) and the time since
 * its last one. */
TEST_F(SvApi, CamerasAreFreshLateSilentOrNeverByTheirInterval)
{
    auto state = [&](const std::string &mac) {
        sv_response r = call("GET", "/read/cameras", "", "shop:s3cret:x");
        cJSON *j = cJSON_Parse(r.body.c_str());
        std::string out;
        cJSON *c;
        cJSON_ArrayForEach(c, cJSON_GetObjectItem(j, "cameras"))
        if (mac == cJSON_GetObjectItem(c, "camera")->valuestring)
            out = std::string(cJSON_GetObjectItem(c, "state")->valuestring) + " " +
                  std::to_string((int)cJSON_GetObjectItem(c, "interval")->valuedouble);
        cJSON_Delete(j);
        return out;
    };
    svc_camera quiet = cam;
    quiet.mac = "QUIET";
    ASSERT_EQ(add(quiet, {{}, {}, {}}).body, "ok");
    EXPECT_EQ(state("QUIET"), "never 0");
    for (int k = 0; k < 3; k++)
        ASSERT_EQ(add(cam, {{{T0 + 60 * (uint32_t)k, 1}}, {}, {}}).body, "ok") << "a burst: no interval";
    EXPECT_EQ(state(cam.mac), "fresh 0");
    for (int64_t gap : {300, 60, 60, 90}) {
        g_later += gap;
        ASSERT_EQ(add(cam, {{{T0, 1}}, {}, {}}).body, "ok");
    }
    EXPECT_EQ(state(cam.mac), "fresh 67") << "60 at once, then a quarter of the way to 90";
    g_later += 2 * 67;
    EXPECT_EQ(state(cam.mac), "fresh 67");
    g_later += 2;
    EXPECT_EQ(state(cam.mac), "late 67");
    g_later += 86400;
    EXPECT_EQ(state(cam.mac), "silent 67");
}

/* The dashboard's files: only those named, with a policy that runs this
 * server's own scripts only. */
TEST_F(SvApi, DashboardFilesAreServedByNameOnly)
{
    std::string dir = std::string(VIRU_SOURCE_DIR) + "/statsvault/dashboard";
    api.dashboard_dir = dir.c_str();
    api.uplot_dir = dir.c_str();
    sv_response r = call("GET", "/", "");
    EXPECT_EQ(r.status, 303);
    r = call("GET", "/dashboard/", "");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.type.rfind("text/html", 0), 0u);
    EXPECT_NE(r.body.find("app.js"), std::string::npos);
    bool policy = false;
    for (const auto &h : r.headers)
        policy |= h.first == "Content-Security-Policy" && h.second.find("script-src 'self'") != std::string::npos;
    EXPECT_TRUE(policy);
    EXPECT_EQ(call("GET", "/dashboard/app.js", "").type.rfind("text/javascript", 0), 0u);
    for (const char *bad : {"/dashboard/../sv_api.cpp", "/dashboard/%2e%2e/sv_api.cpp", "/dashboard/secret", "/dashboardx"})
        EXPECT_EQ(call("GET", bad, "").status, 404) << bad;
    EXPECT_EQ(call("POST", "/dashboard/", "").status, 405);
}

/* "/metrics": only with the scrape token; counters that move with the
 * requests, cameras by state and the database size, every line in the
 * exposition format (and promtool agrees, where it is installed). */
TEST_F(SvApi, MetricsForPrometheusBehindAToken)
{
    EXPECT_EQ(call("GET", "/metrics", "").status, 404) << "no token, no page";
    api.metrics_token = "scrape-token-0123456789";
    auto scrape = [&](const std::string &authorization) {
        sv_request req;
        req.method = "GET";
        req.path = "/metrics";
        req.authorization = authorization;
        sv_response r;
        sv_api_handle(&api, req, &r);
        return r;
    };
    EXPECT_EQ(scrape("").status, 401);
    EXPECT_EQ(scrape("Bearer scrape-token-012345678").status, 401);
    auto value = [](const std::string &text, const std::string &series) {
        size_t at = text.find("\n" + series + " ");
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + series.size() + 2));
    };
    std::string before = scrape("Bearer scrape-token-0123456789").body;
    ASSERT_EQ(add(cam, {{{T0, 1}, {T0 + 60, 2}}, {{T0, 1}}, {}}).body, "ok");
    EXPECT_EQ(call("GET", "/read/cameras", "", "shop:guess").status, 403);
    sv_response r = scrape("Bearer scrape-token-0123456789");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.type.rfind("text/plain; version=0.0.4", 0), 0u);
    const std::string &m = r.body;
    EXPECT_EQ(value(m, "statsvault_documents_ingested_total") - value(before, "statsvault_documents_ingested_total"), 1);
    EXPECT_EQ(value(m, "statsvault_rows_ingested_total") - value(before, "statsvault_rows_ingested_total"), 3);
    EXPECT_EQ(value(m, "statsvault_refusals_total{reason=\"forbidden\"}") -
                  value(before, "statsvault_refusals_total{reason=\"forbidden\"}"),
              1);
    EXPECT_GE(value(m, "statsvault_request_duration_seconds_count") -
                  value(before, "statsvault_request_duration_seconds_count"),
              3);
    EXPECT_EQ(value(m, "statsvault_cameras{state=\"fresh\"}"), 1);
    EXPECT_GT(value(m, "statsvault_database_size_bytes"), 0);
    /* A line of the text exposition format: a comment of HELP or TYPE, or
     * NAME{LABEL="VALUE"} NUMBER with at most one label. */
    auto valid = [](const std::string &line) {
        auto name_char = [](char c, bool first) {
            return isalpha((unsigned char)c) || c == '_' || c == ':' || (!first && isdigit((unsigned char)c));
        };
        if (line.rfind("# HELP statsvault_", 0) == 0)
            return line.find(' ', 18) != std::string::npos;
        if (line.rfind("# TYPE statsvault_", 0) == 0) {
            std::string type = line.substr(line.rfind(' ') + 1);
            return type == "counter" || type == "gauge" || type == "histogram";
        }
        size_t k = 0;
        while (k < line.size() && name_char(line[k], k == 0))
            k++;
        if (k == 0)
            return false;
        if (k < line.size() && line[k] == '{') {
            size_t eq = line.find("=\"", k), close = line.find("\"}", eq + 2);
            if (eq == std::string::npos || close == std::string::npos || eq == k + 1 ||
                line.substr(eq + 2, close - eq - 2).find_first_of("\"\\\n") != std::string::npos)
                return false;
            k = close + 2;
        }
        if (k >= line.size() || line[k] != ' ')
            return false;
        char *end = nullptr;
        std::string number = line.substr(k + 1);
        strtod(number.c_str(), &end);
        return !number.empty() && *end == 0;
    };
    double previous = -1;
    std::istringstream lines(m);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(valid(line)) << line;
        if (line.rfind("statsvault_request_duration_seconds_bucket", 0) == 0) {
            double v = std::stod(line.substr(line.rfind(' ') + 1));
            EXPECT_GE(v, previous) << "buckets are cumulative: " << line;
            previous = v;
        }
    }
    if (system("command -v promtool >/dev/null 2>&1") == 0) {
        std::string file = test_temp_dir() + "/metrics.txt";
        std::ofstream(file) << m;
        EXPECT_EQ(system(("promtool check metrics < '" + file + "'").c_str()), 0);
    } else {
        GTEST_SKIP() << "promtool is not installed: the format was checked by line only";
    }
}

/* A camera document is at most 10240 bytes: a longer upload is refused
 * before it is read and before any password is checked. */
TEST_F(SvApi, UploadsLongerThanACamerasDocumentAreRefusedUnread)
{
    svc_series big(3), fits(3);
    for (uint32_t m = 0; m < 1000; m++)
        big[0].push_back({T0 + 60 * m, 1});
    for (uint32_t m = 0; m < 550; m++)
        fits[0].push_back({T0 + 60 * m, 1});
    std::string doc = svc_report_document(cam, big), small = svc_report_document(cam, fits);
    ASSERT_GT(doc.size(), 10240u);
    ASSERT_LT(small.size(), 10240u);
    svc_camera wrong = cam;
    wrong.password = "guess";
    std::string pushed = svc_encipher(api.key, svc_report_document(cam, big, false));
    unsigned long runs = sv_auth_hash_runs();
    struct {
        const char *what, *target;
        std::string body, login;
    } cases[] = {
        {"enciphered", "/api/?method=queue.add&encrypted=true", svc_encipher(api.key, doc), ""},
        {"plain", "/api/?method=queue.add", doc, ""},
        {"wrong password too", "/api/?method=queue.add&encrypted=true",
         svc_encipher(api.key, svc_report_document(wrong, big)), ""},
        {"last-saved query", "/api/?method=queue.getLastSavedDataTime", std::string(12000, ' ') + "{}", ""},
        {"not even base64", "/api/?method=camera.ping&encrypted=true", std::string(20000, 'A'), ""},
        {"push, wrong login", "/push/", pushed, "shop:guess"},
    };
    for (const auto &c : cases) {
        sv_response r = call("POST", c.target, c.body, c.login);
        EXPECT_EQ(r.status, 413) << c.what << ": " << r.body;
    }
    EXPECT_EQ(sv_auth_hash_runs(), runs) << "no password was checked";
    EXPECT_EQ(stored_rows(), 0u);
    EXPECT_EQ(add(cam, fits).body, "ok") << "a document within the limit";
    EXPECT_EQ(stored_rows(), 550u);
}

/* The time the camera continues from never runs ahead of the server's
 * clock: samples later than it are left out (the camera sends them again
 * once they are past), and a time held too far is told as the clock. */
TEST_F(SvApi, LastSavedTimeNeverRunsAheadOfTheServersClock)
{
    const uint32_t now = (uint32_t)fixed_now();
    EXPECT_EQ(add(cam, {{{now - 120, 1}, {now + 30, 2}, {now + 86000, 3}}, {{now + 600, 1}}, {}}).body, "ok");
    EXPECT_EQ(stored_rows(), 1u) << "samples past the clock are not stored";
    EXPECT_EQ(last_saved(cam), std::to_string(now - 60));
    g_later = 30;
    EXPECT_EQ(add(cam, {{{now + 20, 4}}, {}, {}}).body, "ok") << "the current minute, begun";
    EXPECT_EQ(last_saved(cam), std::to_string(now)) << "not past the start of the current minute";

    /* A database that holds a minute ahead (written before this rule). */
    sv_doc doc;
    std::string why;
    ASSERT_EQ(sv_doc_parse(svc_report_document(cam, {{{now + 7200, 5}}, {}, {}}), SV_DOC_REPORT, now, &doc, &why), 0);
    sv_folder folder;
    ASSERT_EQ(sv_store_folder_get(api.store, "shop", &folder, &why), SV_OK);
    ASSERT_EQ(sv_store_add(api.store, folder.id, doc, now, &why), SV_OK) << why;
    EXPECT_EQ(last_saved(cam), std::to_string(now));
    sv_response r = call("GET", "/read/cameras", "", "shop:s3cret:x");
    EXPECT_NE(r.body.find("\"last_saved\":" + std::to_string(now) + ","), std::string::npos) << r.body;
}

/* A read of many long-named minute rows comes in pages that stay under the
 * byte cap, each ending at a minute boundary, and the pages together hold
 * every row once. */
TEST_F(SvApi, MinuteReadsComeInPagesUnderTheByteCap)
{
    cam.areas = {std::string(200, 'a'), std::string(200, 'b'), std::string(200, '"')};
    const uint32_t minutes = 300;
    for (uint32_t start = 0; start < minutes; start += 30) {
        svc_series data(3);
        for (uint32_t m = start; m < start + 30; m++)
            for (int a = 0; a < 3; a++)
                data[a].push_back({T0 + 60 * m, (int)(m % 9)});
        ASSERT_EQ(add(cam, data).body, "ok");
    }
    api.read_cap = 8000;
    for (bool csv : {false, true}) {
        std::set<std::pair<std::string, int64_t>> seen;
        int64_t from = T0;
        int pages = 0;
        for (; pages < 100 && from >= 0; pages++) {
            sv_response r = call("GET", "/read/minutes?camera=ACCC8E000001&from=" + std::to_string(from) +
                                            "&to=" + std::to_string(T0 + 86400) + (csv ? "&format=csv" : ""),
                                 "", "shop:s3cret:x");
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_LE(r.body.size(), api.read_cap);
            from = -1;
            if (csv) {
                for (const auto &h : r.headers)
                    if (h.first == "X-Next-From")
                        from = std::stoll(h.second);
                /* camera and area fields, then time, time_utc, people */
                for (size_t at = r.body.find("\r\n") + 2; at < r.body.size();) {
                    size_t end = r.body.find("\r\n", at);
                    std::string line = r.body.substr(at, end - at);
                    size_t c3 = line.rfind(','), c2 = line.rfind(',', c3 - 1), c1 = line.rfind(',', c2 - 1);
                    int64_t t = std::stoll(line.substr(c1 + 1, c2 - c1 - 1));
                    EXPECT_TRUE(seen.insert({line.substr(0, c1), t}).second) << "twice: " << t;
                    at = end + 2;
                }
                continue;
            }
            cJSON *j = cJSON_Parse(r.body.c_str());
            ASSERT_TRUE(j) << r.body;
            cJSON *next = cJSON_GetObjectItem(j, "next_from"), *area;
            if (cJSON_IsNumber(next))
                from = (int64_t)next->valuedouble;
            cJSON_ArrayForEach(area, cJSON_GetObjectItem(j, "areas"))
            {
                cJSON *row;
                cJSON_ArrayForEach(row, cJSON_GetObjectItem(area, "rows"))
                EXPECT_TRUE(seen.insert({cJSON_GetObjectItem(area, "name")->valuestring,
                                         (int64_t)cJSON_GetArrayItem(row, 0)->valuedouble})
                                .second);
            }
            cJSON_Delete(j);
        }
        EXPECT_GT(pages, 2) << (csv ? "csv" : "json");
        EXPECT_EQ(seen.size(), 3u * minutes) << (csv ? "csv" : "json");
    }
}

/* A flood of refused requests logs a burst of lines, then counts the rest
 * and says how many it left out. */
TEST_F(SvApi, RefusalLinesAreCapped)
{
    FILE *log = tmpfile();
    ASSERT_TRUE(log);
    api.quiet = false;
    api.log = log;
    g_later = 100000000; /* a clock past any earlier test's lines */
    for (int k = 0; k < 500; k++)
        call("POST", "/nowhere", "");
    g_later += 10;
    call("POST", "/nowhere", "");
    rewind(log);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, log)) > 0)
        text.append(buf, n);
    fclose(log);
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 53);
    EXPECT_NE(text.find("450 log lines left out"), std::string::npos) << text;
}

TEST_F(SvApi, ReadSideListsCamerasAndRowsAsJsonAndEscapedCsv)
{
    cam.name = "=cmd|' /C calc'!A0";
    cam.areas = {"-Queue \"A\"", "<b>B</b>", "caf\xe9"};
    ASSERT_EQ(add(cam, {{{T0, 1}, {T0 + 60, 3}}, {{T0, 2}}, {}}).body, "ok");
    const std::string login = "shop:s3cret:x";
    EXPECT_EQ(call("GET", "/read/cameras", "").status, 401);
    EXPECT_EQ(call("GET", "/read/cameras", "", "shop:wrong").status, 403);

    sv_response r = call("GET", "/read/cameras", "", login);
    ASSERT_EQ(r.status, 200) << r.body;
    cJSON *j = cJSON_Parse(r.body.c_str());
    ASSERT_TRUE(j) << r.body;
    cJSON *c0 = cJSON_GetArrayItem(cJSON_GetObjectItem(j, "cameras"), 0);
    EXPECT_STREQ(cJSON_GetObjectItem(c0, "name")->valuestring, cam.name.c_str());
    EXPECT_EQ(cJSON_GetObjectItem(c0, "last_saved")->valuedouble, T0 + 120);
    EXPECT_STREQ(cJSON_GetArrayItem(cJSON_GetObjectItem(c0, "areas"), 2)->child->valuestring, "caf\xef\xbf\xbd");
    cJSON_Delete(j);
    EXPECT_EQ(r.body.find("<b>"), std::string::npos);

    r = call("GET", "/read/cameras?format=csv", "", login);
    EXPECT_NE(r.body.find("\"'=cmd|' /C calc'!A0\""), std::string::npos) << r.body;
    EXPECT_EQ(r.type.rfind("text/csv", 0), 0u);

    std::string range = "&from=" + std::to_string(T0) + "&to=" + std::to_string(T0 + 3600);
    r = call("GET", "/read/minutes?camera=ACCC8E000001" + range, "", login);
    ASSERT_EQ(r.status, 200) << r.body;
    j = cJSON_Parse(r.body.c_str());
    ASSERT_TRUE(j) << r.body;
    cJSON *areas = cJSON_GetObjectItem(j, "areas");
    ASSERT_EQ(cJSON_GetArraySize(areas), 2);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(areas, 0), "name")->valuestring, "-Queue \"A\"");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetArrayItem(areas, 0), "rows")), 2);
    cJSON_Delete(j);

    r = call("GET", "/read/minutes?format=csv&camera=ACCC8E000001" + range, "", login);
    EXPECT_EQ(r.body, "camera,area,time,time_utc,people\r\n"
                      "\"ACCC8E000001\",\"'-Queue \"\"A\"\"\"," + std::to_string(T0) + ",2023-11-15T00:00:00Z,1\r\n"
                      "\"ACCC8E000001\",\"'-Queue \"\"A\"\"\"," + std::to_string(T0 + 60) + ",2023-11-15T00:01:00Z,3\r\n"
                      "\"ACCC8E000001\",\"<b>B</b>\"," + std::to_string(T0) + ",2023-11-15T00:00:00Z,2\r\n");

    r = call("GET", "/read/daily?format=csv&camera=ACCC8E000001&area=<b>B</b>", "", login);
    EXPECT_EQ(r.body, "camera,area,day,day_start,minutes,people_minutes,max_people,mean_people\r\n"
                      "\"ACCC8E000001\",\"<b>B</b>\",2023-11-15," + std::to_string(T0 - 3600) + ",1,2,2,2.00\r\n");
    r = call("GET", "/read/daily?camera=ACCC8E000001", "", login);
    EXPECT_NE(r.body.find("\"people_minutes\":4"), std::string::npos) << r.body;

    struct {
        std::string target;
        int status;
    } bad[] = {
        {"/read/minutes?camera=nobody", 404},
        {"/read/minutes?camera=ACCC8E000001&from=-5", 400},
        {"/read/minutes?camera=ACCC8E000001&from=99999999999", 400},
        {"/read/minutes?camera=ACCC8E000001&from=0", 400}, /* more than 31 days */
        {"/read/minutes?camera=ACCC8E000001&format=xml", 400},
        {"/read/other", 404},
    };
    for (const auto &b : bad)
        EXPECT_EQ(call("GET", b.target, "", login).status, b.status) << b.target;
    EXPECT_EQ(call("POST", "/read/cameras", "", login).status, 405);
}

} // namespace
