/* sv_manage: a folder's accounts, managed by its admin accounts over HTTP.
 *
 *   GET  /manage/accounts   the folder's accounts: name and role
 *   POST /manage/accounts   form body name=..&password=..&role=manager|admin
 *                           adds an account (409 when the name is taken)
 *
 * The password travels in the body, never in the URL, and is stored only as
 * its hash; the folder's own password and manager accounts get 403. */
#include "statsvault/sv_api_internal.h"
#include "statsvault/sv_auth.h"
#include "statsvault/sv_text.h"

#include <map>

namespace
{

// Value of one hex digit of either case, or -1.
int hex_value(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

/* An application/x-www-form-urlencoded body; false when it is malformed. */
bool form_fields(const std::string &body, std::map<std::string, std::string> *out)
{
    // Splits on '&', then each pair at its first '='. '+' becomes a space and %XX a byte. A pair
    // without '=' gets an empty value, and a later duplicate key replaces an earlier one. An empty
    // body gives no fields and true.
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find('&', at);
        std::string pair = body.substr(at, end == std::string::npos ? std::string::npos : end - at), decoded[2];
        size_t eq = pair.find('=');
        for (int part = 0; part < 2; part++) {
            std::string in = part ? (eq == std::string::npos ? "" : pair.substr(eq + 1)) : pair.substr(0, eq);
            for (size_t k = 0; k < in.size(); k++) {
                if (in[k] == '+') {
                    decoded[part] += ' ';
                } else if (in[k] == '%') {
                    // A '%' needs two hex digits after it. Example: "%4" at the end gives k+2 ==
                    // size, so false.
                    if (k + 2 >= in.size() || hex_value(in[k + 1]) < 0 || hex_value(in[k + 2]) < 0)
                        return false;
                    decoded[part] += (char)(hex_value(in[k + 1]) * 16 + hex_value(in[k + 2]));
                    k += 2;
                } else {
                    decoded[part] += in[k];
                }
            }
        }
        (*out)[decoded[0]] = decoded[1];
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return true;
}

// Names and roles go through sv_json_string, so stored text cannot break the JSON.
void list(const sv_api *api, const sv_request &req, sv_response *resp, const sv_login &who)
{
    std::vector<sv_account> accounts;
    std::string why;
    if (sv_store_account_list(api->store, who.folder.id, &accounts, &why) != SV_OK) {
        sv_api_fail(api, req, resp, 500, "storage failed");
        return;
    }
    resp->type = "application/json; charset=utf-8";
    resp->body = "{\"accounts\":[";
    for (size_t k = 0; k < accounts.size(); k++) {
        resp->body += k ? ",{\"name\":" : "{\"name\":";
        sv_json_string(&resp->body, accounts[k].name);
        resp->body += ",\"role\":";
        sv_json_string(&resp->body, accounts[k].role);
        resp->body += "}";
    }
    resp->body += "]}\n";
}

void add(const sv_api *api, const sv_request &req, sv_response *resp, const sv_login &who)
{
    std::map<std::string, std::string> f;
    if (!form_fields(req.body, &f)) {
        sv_api_fail(api, req, resp, 400, "the body is not a form");
        return;
    }
    // operator[] inserts an empty value for an absent field, so a missing name or password fails
    // the checks below.
    const std::string &name = f["name"], &password = f["password"];
    // A missing or empty role means "manager".
    std::string role = f["role"].empty() ? "manager" : f["role"];
    if (!sv_api_account_name_ok(name) || password.size() < 8 || password.size() > 128 ||
        (role != "manager" && role != "admin")) {
        sv_api_fail(api, req, resp, 400,
                    "give name (letters, digits, '.', '_', '-'), password (8 to 128 bytes) and role manager or admin");
        return;
    }
    // An empty hash counts as a storage failure and gives 500.
    std::string hash = sv_auth_hash(password), why;
    int rc = hash.empty() ? SV_FAIL : sv_store_account_add(api->store, who.folder.id, name, hash, role, &why);
    // The store reports a taken name as SV_EXISTS, which becomes 409.
    if (rc == SV_EXISTS) {
        sv_api_fail(api, req, resp, 409, "the folder has an account '" + name + "'");
        return;
    }
    if (rc != SV_OK) {
        sv_api_fail(api, req, resp, 500, "storage failed");
        return;
    }
    sv_api_log(api, "account '%s' (%s) added to folder '%s' by '%s'", name.c_str(), role.c_str(),
               sv_log_text(who.folder.name).c_str(), who.account.c_str());
    resp->body = "ok";
}

} // namespace

// Logs in, then requires an admin account. POST adds an account, and any other method lists them.
// no-store is added before the role check, so it also goes on the 403.
void sv_manage_handle(const sv_api *api, const sv_request &req, sv_response *resp)
{
    sv_login who;
    if (sv_api_basic_login(api, req, resp, &who) != 0)
        return;
    resp->headers.push_back({"Cache-Control", "no-store"});
    if (who.role != "admin") {
        sv_api_fail(api, req, resp, 403, "only a folder's admin accounts manage its accounts");
        return;
    }
    if (req.method == "POST")
        add(api, req, resp, who);
    else
        list(api, req, resp, who);
}
