/* ping_server: the connectivity test's questions to a statistics server
 * (see ping_server.h). */
#include "core/ping_server.h"

#include "common/vx_log.h"
#include "config/param.h"
#include "config/settings.h"
#include "maintenance/ping.h"
#include "maintenance/ping_verdict.h"
#include "reporting/report.h"
#include "reporting/reporter.h"
#include "reporting/web_client.h"
#include "reporting/webreport.h"
#include "reporting/wr_record.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string base_url(const ping_request *req)
{
    return (req->protocol == "https" ? "https://" : "http://") + req->host + req->path;
}

} // namespace

int ping_server_version(const ping_request *req, std::string *version, std::string *detail)
{
    vx_reporter *r = vx_reporter_new(WEBREPORT_NAME, 60);
    if (!r)
        return PING_TRANSPORT;
    // The base URL stands for the server. The two null arguments leave the credentials unset for
    // the version query.
    vx_reporter_set_credentials(r, base_url(req).c_str(), nullptr, nullptr);
    vx_reporter_set_insecure(r, req->insecure);
    static const char empty[] = "{}";
    // The request body is the empty JSON object. The copy includes the terminator (3 bytes), while
    // the post length is strlen, 2 bytes.
    memcpy(r->current, empty, sizeof empty);
    const char *reply = nullptr;
    // A non-zero result from report_post is always read as PING_TRANSPORT. The transfer's own text
    // is judged only when the post itself succeeded.
    int rc = report_post(r, WEBREPORT_VERSION_PATH, 1, (uint32_t)strlen(empty), &reply) != 0 ? PING_TRANSPORT
                                                                                             : PING_WORKS;
    // The reply is copied while the reporter still exists. Everything after vx_reporter_free reads
    // only this copy, and a null reply becomes "".
    std::string text = reply ? reply : "";
    vx_reporter_free(r);
    char found[100];
    if (rc == PING_WORKS)
        rc = ping_verdict_of_transfer(text.c_str());
    // The version is read only after the transfer verdict says PING_WORKS. A reply that is
    // readable but not a version turns into PING_NOT_SERVER, with a fixed text in place of the
    // reply.
    if (rc == PING_WORKS && webreport_read_version_reply(text.c_str(), found, sizeof found) != 0) {
        rc = PING_NOT_SERVER;
        text = "its reply is not a statistics server's version";
    }
    // found is read only on success. On any failure *detail, when given, gets the reply text or
    // the substitute text, and *version is left untouched.
    if (rc == PING_WORKS)
        *version = found;
    else if (detail)
        *detail = text;
    return rc;
}

namespace {

/* 1 when the member is the number 1. */
bool is_one(const cJSON *root, const char *name, const char *missing)
{
    // A missing member is logged with the caller's text. A member that is present but is not the
    // number 1 (for example 0, "1" or true) gives false without a log.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, name);
    if (!item) {
        VX_LOG("%s", missing);
        return false;
    }
    return cJSON_IsNumber(item) && item->valueint == 1;
}

} // namespace

// The reply is cleared first, so an early return or an unreadable answer leaves every flag false.
// The result is 0 on every path, so callers learn the outcome only from the flags.
int ping_server_check(const ping_request *req, ping_server_reply *reply)
{
    *reply = ping_server_reply{};
    char *record = nullptr;
    size_t len = 0;
    int rc = create_wr_post(&record, &len, req->name.c_str(), req->user.c_str(), req->pass.c_str(),
                            settings_text(SET_CAM_SERIAL), nullptr, nullptr, 0, nullptr);
    if (rc != 0) {
        VX_LOG("create_wr returned %d\n", rc);
        return 0;
    }
    // The record is copied into body and then released with free. The body is taken as len bytes,
    // so it need not be terminated.
    std::string body(record, len);
    free(record);
    std::string url = base_url(req) + "/api/?method=camera.ping&encrypted=true";
    web_request out = {};
    out.url = url.c_str();
    out.body = body.data();
    out.body_len = body.size();
    // These strings live until the end of the function. The pointers stored in out must stay valid
    // through web_client_send.
    std::string proxy, proxy_user, proxy_pass;
    // The proxy is used only when it is switched on and its host text is non-empty.
    if (settings_int(SET_WR_PROXY_ENABLED) && *settings_text(SET_WR_PROXY)) {
        proxy = settings_text(SET_WR_PROXY);
        proxy_user = settings_text(SET_WR_PROXY_USER);
        proxy_pass = settings_text(SET_WR_PROXY_PASS);
        out.proxy = proxy.c_str();
        out.proxy_port = settings_int(SET_WR_PROXY_PORT);
        out.proxy_user = proxy_user.c_str();
        out.proxy_pass = proxy_pass.c_str();
    }
    out.insecure = req->insecure;
    out.timeout = 4;
    size_t outlen = 0;
    const char *text = web_client_send(&out, &outlen);
    ping_server_read_reply(text, outlen, reply);
    return 0;
}

// "contact" only has to be present to set contact; its value is not inspected. credentials and
// camera_exist are set only when "input" is the number 1.
void ping_server_read_reply(const char *text, size_t len, ping_server_reply *reply)
{
    *reply = ping_server_reply{};
    cJSON *root = cJSON_ParseWithLength(text, len);
    if (!root) {
        VX_LOG("JSON-Response had no root node.\n");
        return;
    }
    const cJSON *contact = cJSON_GetObjectItemCaseSensitive(root, "contact");
    if (contact) {
        reply->contact = true;
        /* The flags are members of the "contact" object (as statsvault
         * answers); a server that puts them beside it is read as well. */
        const cJSON *flags = cJSON_IsObject(contact) && cJSON_GetObjectItemCaseSensitive(contact, "input") ? contact
                                                                                                          : root;
        const cJSON *input = cJSON_GetObjectItemCaseSensitive(flags, "input");
        if (!input)
            VX_LOG("JSON-Response did not contain input node.\n");
        else if (!cJSON_IsNumber(input) || input->valueint != 1)
            VX_LOG("Could not interpret POST data.\n");
        else {
            reply->credentials = is_one(flags, "credentials", "JSON-Response did not contain credentials node.\n");
            reply->camera_exist = is_one(flags, "camera-exist", "JSON-Response did not contain camera-exist node.\n");
        }
    }
    cJSON_Delete(root);
}

void ping_server_install(void)
{
    // The table is static so that the pointer handed to ping_set_server_ops stays valid after this
    // returns. The lambda forwards all three arguments to ping_server_version.
    static const ping_server_ops ops = {
        [](const ping_request *req, std::string *version, std::string *detail) {
            return ping_server_version(req, version, detail);
        },
        ping_server_check};
    ping_set_server_ops(&ops);
}
