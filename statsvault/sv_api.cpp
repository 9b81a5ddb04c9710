/* sv_api: dispatch, the four camera methods and the push endpoint. */
#include "statsvault/sv_api.h"

#include "common/vx_base64.h"
#include "statsvault/sv_api_internal.h"
#include "statsvault/sv_auth.h"
#include "statsvault/sv_doc.h"
#include "statsvault/sv_metrics.h"
#include "statsvault/sv_text.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

namespace
{

// Content type of every JSON reply in this file; sv_api_fail switches the reply back to plain text
// when a request is refused.
const char k_json[] = "application/json; charset=utf-8";

/* An upload body: a camera's document, or its base64 text with room for
 * line breaks. */
const size_t k_upload_max = (SV_DOC_MAX_BYTES + 2) / 3 * 4 + 512;

/* Log lines: a burst, then one line a second; the rest are counted. */
const double k_log_burst = 50, k_log_per_s = 1;
// The one token bucket behind sv_api_log, shared by all threads and guarded by its own mutex.
// tokens starts at the burst, at holds the last clock reading seen, and left_out counts the lines
// dropped since the last printed one.
struct {
    std::mutex lock;
    double tokens = k_log_burst;
    int64_t at = 0;
    unsigned long left_out = 0;
} g_logcap;

// Returns an empty string when the argument is absent, so a request without "encrypted" is read as
// plain text.
std::string arg(const sv_request &req, const char *name)
{
    auto it = req.args.find(name);
    return it == req.args.end() ? std::string() : it->second;
}

/* Base64 text to bytes; blanks and line breaks around and inside are
 * dropped (a form post may carry them). false when the rest is not base64. */
bool from_base64(const std::string &text, std::string *out)
{
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            clean.push_back(c);
    // Each whole group of four characters gives three bytes, and three spare bytes are added. The
    // decoder reports the real length in len, and the string is cut to it.
    out->assign(clean.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    if (vx_base64_decode(clean.data(), clean.size(), (unsigned char *)out->data(), out->size(), &len) != VX_OK)
        return false;
    out->resize(len);
    return true;
}

/* The body's text: deciphered when the request says "encrypted=true". */
bool body_text(const sv_api *api, const sv_request &req, std::string *out)
{
    // Only the exact value "true" turns deciphering on; any other value leaves the body as it
    // came.
    if (arg(req, "encrypted") != "true") {
        *out = req.body;
        return true;
    }
    if (!from_base64(req.body, out))
        return false;
    // Deciphers in place over the decoded bytes, using the key set by sv_api_load_key; the output
    // has the same length as the input.
    vx_cipher_apply_key(api->key, (const unsigned char *)out->data(), out->size(), (unsigned char *)out->data(),
                        out->size());
    return true;
}

/* The request's document text, decoded and no longer than a camera's;
 * false with the reply set otherwise. */
bool doc_text(const sv_api *api, const sv_request &req, sv_response *resp, bool base64_only, std::string *text)
{
    // Push bodies are always base64 and never enciphered; the camera methods follow the
    // "encrypted" argument instead.
    bool decoded = base64_only ? from_base64(req.body, text) : body_text(api, req, text);
    if (!decoded) {
        sv_api_fail(api, req, resp, 400, "the body is not base64");
        return false;
    }
    // The limit is checked on the decoded text, so it is the same whether the body came plain or
    // as base64.
    if (text->size() > SV_DOC_MAX_BYTES) {
        sv_api_fail(api, req, resp, 413, "a document is at most " + std::to_string(SV_DOC_MAX_BYTES) + " bytes");
        return false;
    }
    return true;
}

/* Reads the request's document; false with the reply set when it is bad. */
bool read_doc(const sv_api *api, const sv_request &req, sv_response *resp, sv_doc_kind kind, bool base64_only,
              sv_doc *doc)
{
    std::string text, why;
    if (!doc_text(api, req, resp, base64_only, &text))
        return false;
    if (sv_doc_parse(text, kind, sv_api_now(api), doc, &why) != 0) {
        // A wrong key or a truncated body deciphers to bytes that fail as JSON, so only enciphered
        // requests get the extra hint.
        if (why == "the document is not JSON" && arg(req, "encrypted") == "true")
            why += " (enciphered with another key, or cut short)";
        sv_api_fail(api, req, resp, 400, why);
        return false;
    }
    return true;
}

void store_doc(const sv_api *api, const sv_request &req, sv_response *resp, const sv_folder &folder, sv_doc &doc)
{
    std::string why;
    // One clock reading is handed to both sv_doc_leave_out_after and sv_store_add, so both work
    // from the same time.
    int64_t now = sv_api_now(api);
    sv_doc_leave_out_after(&doc, now);
    if (sv_store_add(api->store, folder.id, doc, now, &why) != SV_OK) {
        sv_api_log(api, "storing for camera '%s' failed: %s", sv_log_text(doc.mac).c_str(),
                   sv_log_text(why, 300).c_str());
        sv_api_fail(api, req, resp, 500, "storage failed");
        return;
    }
    // Counted only after storage succeeds; a camera takes the "ok" body as its success.
    sv_metrics_document(doc.sample_count);
    resp->body = "ok";
}

void version_get(sv_response *resp)
{
    resp->type = k_json;
    // The two macros are joined with the surrounding literals at compile time, so this reply never
    // changes at run time.
    resp->body = "{\"product\":\"" SV_PRODUCT "\",\"product_version\":\"" SV_PRODUCT_VERSION "\"}";
}

void last_saved(const sv_api *api, const sv_request &req, sv_response *resp)
{
    sv_doc doc;
    sv_folder folder;
    // Parsed as a header document, whose own folder and password are used to sign in. On any
    // failure the reply is already filled, so the method just returns.
    if (!read_doc(api, req, resp, SV_DOC_HEADER, false, &doc) ||
        sv_api_login(api, req, resp, doc.folder, doc.password, &folder) != 0)
        return;
    sv_camera cam;
    std::string why;
    int rc = sv_store_camera_get(api->store, folder.id, doc.mac, &cam, &why);
    if (rc == SV_FAIL) {
        sv_api_fail(api, req, resp, 500, "storage failed");
        return;
    }
    // A camera with no record (rc neither SV_OK nor SV_FAIL) gets "0", which tells it to send
    // everything it keeps.
    resp->body = std::to_string(rc == SV_OK ? sv_api_held_until(api, cam) : 0);
}

void queue_add(const sv_api *api, const sv_request &req, sv_response *resp)
{
    sv_doc doc;
    sv_folder folder;
    if (read_doc(api, req, resp, SV_DOC_REPORT, false, &doc) &&
        sv_api_login(api, req, resp, doc.folder, doc.password, &folder) == 0)
        store_doc(api, req, resp, folder, doc);
}

/* The camera's record: site name, folder, "3", password, serial number, and
 * perhaps a series. "input" says whether it could be read at all. A camera
 * is known by the name it reports under or by its serial number, so one
 * renamed since its last upload is still found. */
void camera_ping(const sv_api *api, const sv_request &req, sv_response *resp)
{
    std::string text;
    std::vector<std::string> fields;
    // input is false when the body cannot be deciphered or the record fails to parse. The reply is
    // still status 200 with JSON, as the connectivity test expects.
    bool input = body_text(api, req, &text) && sv_record_parse(text, &fields) == 0;
    bool credentials = false, known = false;
    if (input) {
        sv_folder folder;
        std::string why;
        int rc = sv_store_folder_get(api->store, fields[1], &folder, &why);
        // For an unknown folder, sign-in is still called, with a null hash, so an unknown folder
        // and a wrong password take the same path. A storage failure leaves credentials false
        // without trying to sign in.
        credentials = rc != SV_FAIL && sv_auth_sign_in(fields[1], rc == SV_OK ? &folder.pwhash : nullptr, fields[3],
                                                       req.client, sv_api_now(api)) == SV_AUTH_OK;
        // Tries the site name (field 0) first, then the serial number (field 4), skipping empty
        // ones. The second is looked up only if the first was not found, and a lookup error leaves
        // known false.
        for (const std::string *id : {&fields[0], &fields[4]})
            if (credentials && !known && !id->empty() &&
                sv_store_camera_known(api->store, folder.id, *id, &known, &why) != SV_OK)
                known = false;
    }
    resp->type = k_json;
    resp->body = std::string("{\"contact\":{\"input\":") + (input ? "1" : "0") +
                 ",\"credentials\":" + (credentials ? "1" : "0") + ",\"camera-exist\":" + (known ? "1" : "0") +
                 "}}";
}

void push(const sv_api *api, const sv_request &req, sv_response *resp)
{
    sv_login who;
    sv_doc doc;
    std::string text;
    // The size and base64 checks come before the login, so an oversized or malformed body is
    // refused without any password being checked.
    if (!doc_text(api, req, resp, true, &text) || sv_api_basic_login(api, req, resp, &who) != 0)
        return;
    /* Accounts read; only the folder's own password uploads. */
    if (who.role != "folder") {
        sv_api_fail(api, req, resp, 403, "an account cannot upload");
        return;
    }
    // read_doc decodes req.body again; the text from doc_text above served only for the early
    // checks.
    if (read_doc(api, req, resp, SV_DOC_REPORT, true, &doc))
        store_doc(api, req, resp, who.folder, doc);
}

bool allow(const sv_api *api, const sv_request &req, sv_response *resp, bool get, bool post)
{
    if ((get && req.method == "GET") || (post && req.method == "POST"))
        return true;
    // The header lists only what this page accepts. For example, a POST to a GET-only page gets
    // 405 with "Allow: GET".
    resp->headers.push_back({"Allow", get && post ? "GET, POST" : get ? "GET" : "POST"});
    sv_api_fail(api, req, resp, 405, "method " + sv_log_text(req.method, 16) + " not allowed here");
    return false;
}

} // namespace

void sv_api_fail(const sv_api *api, const sv_request &req, sv_response *resp, int status, const std::string &text)
{
    // Every refusal takes the same form: the given status, a plain-text body starting "error: ", a
    // metrics count and one log line.
    resp->status = status;
    resp->type = "text/plain; charset=utf-8";
    resp->body = "error: " + text + "\n";
    sv_metrics_refusal(status);
    std::string method = arg(req, "method");
    // Each logged field is cut by sv_log_text to a fixed length, and "?" stands for an unknown
    // client. " method=" is printed only when the request carried a method argument.
    sv_api_log(api, "%d %s %s%s%s from %s: %s", status, sv_log_text(req.method, 16).c_str(),
               sv_log_text(req.path, 60).c_str(), method.empty() ? "" : " method=", sv_log_text(method, 60).c_str(),
               req.client.empty() ? "?" : sv_log_text(req.client, 48).c_str(), sv_log_text(text, 200).c_str());
}

void sv_api_log(const sv_api *api, const char *format, ...)
{
    // Quiet mode returns before the bucket is touched, so it neither spends tokens nor counts
    // dropped lines.
    if (api->quiet)
        return;
    FILE *out = api->log ? api->log : stderr;
    int64_t now = sv_api_now(api);
    unsigned long left_out = 0;
    {
        std::lock_guard<std::mutex> hold(g_logcap.lock);
        // Refills one token per elapsed second, up to the burst. For example, 50 lines in one
        // second empty the bucket; three seconds later three more lines may print.
        if (now > g_logcap.at) {
            g_logcap.tokens += (double)(now - g_logcap.at) * k_log_per_s;
            if (g_logcap.tokens > k_log_burst)
                g_logcap.tokens = k_log_burst;
        }
        g_logcap.at = now;
        // With no whole token left, the line is only counted, and is neither formatted nor
        // written.
        if (g_logcap.tokens < 1) {
            g_logcap.left_out++;
            return;
        }
        g_logcap.tokens -= 1;
        // The dropped count is taken and cleared under the lock, so the next printed line reports
        // it exactly once.
        left_out = g_logcap.left_out;
        g_logcap.left_out = 0;
    }
    // Formatting and writing happen after the lock is released; vsnprintf cuts a line longer than
    // 1023 characters.
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (left_out)
        fprintf(out, "statsvault: %lu log lines left out (too many at once)\n", left_out);
    fprintf(out, "statsvault: %s\n", line);
    fflush(out);
}

const char *sv_api_camera_state(const sv_api *api, const sv_camera &c)
{
    if (!c.last_minute)
        return "never";
    // For a camera without its own interval, 900 seconds is used. An age up to 1801 seconds counts
    // as "fresh", up to 86400 as "late", and anything older as "silent".
    int64_t age = sv_api_now(api) - c.updated, interval = c.interval > 0 ? c.interval : 900;
    return age <= 2 * interval + 1 ? "fresh" : age <= 86400 ? "late" : "silent";
}

int sv_api_count_states(const sv_api *api, std::map<std::string, int64_t> *counts)
{
    // Returns 1 and leaves counts untouched when the store cannot list the cameras. Otherwise
    // counts are added to whatever the map already holds.
    std::vector<sv_camera> all;
    std::string why;
    if (sv_store_all_cameras(api->store, &all, &why) != SV_OK)
        return 1;
    for (const sv_camera &c : all)
        (*counts)[sv_api_camera_state(api, c)]++;
    return 0;
}

int64_t sv_api_held_until(const sv_api *api, const sv_camera &cam)
{
    /* The end of the latest minute held, so the camera continues with the
     * minute after it, but never past the start of the server's current
     * minute (a camera clock ahead of the server's sends it again later);
     * 0 for a camera the server has no data of (the camera then starts as
     * far back as it keeps). */
    if (!cam.last_minute)
        return 0;
    // For example, with a last minute of 600, end is 660; at now 650 the cap is 600, so 600 is
    // returned.
    int64_t now = sv_api_now(api), end = *cam.last_minute + 60;
    return std::min(end, now - now % 60);
}

int64_t sv_api_now(const sv_api *api)
{
    // Tests inject a fixed clock through api->now; otherwise the wall clock in whole seconds is
    // used.
    return api->now ? api->now() : (int64_t)time(nullptr);
}

int sv_api_login(const sv_api *api, const sv_request &req, sv_response *resp, const std::string &name,
                 const std::string &password, sv_folder *folder)
{
    std::string why;
    // A storage failure is logged and answered with 500 before any password is looked at.
    int rc = sv_store_folder_get(api->store, name, folder, &why);
    if (rc == SV_FAIL) {
        sv_api_log(api, "folder lookup failed: %s", sv_log_text(why, 300).c_str());
        sv_api_fail(api, req, resp, 500, "storage failed");
        return 1;
    }
    // The hash is null for an unknown folder, so the unknown-folder case still goes through
    // sign-in and its throttling.
    int auth = sv_auth_sign_in(name, rc == SV_OK ? &folder->pwhash : nullptr, password, req.client, sv_api_now(api));
    if (auth == SV_AUTH_THROTTLED) {
        resp->headers.push_back({"Retry-After", "60"});
        sv_api_fail(api, req, resp, 429, "too many failed sign-ins; try again later");
        return 1;
    }
    if (auth != SV_AUTH_OK) {
        // Unknown folder and wrong password get one shared message, so the reply does not show
        // which of the two it was.
        sv_api_fail(api, req, resp, 403, "unknown folder or wrong password for folder '" + sv_log_text(name) + "'");
        return 1;
    }
    return 0;
}

bool sv_api_account_name_ok(const std::string &name)
{
    // Account names are 1 to 64 characters from letters, digits, '.', '_' and '-'; this check
    // decides whether "name@folder" is read as an account.
    if (name.empty() || name.size() > 64)
        return false;
    for (unsigned char c : name)
        if (!isalnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

int sv_api_basic_login(const sv_api *api, const sv_request &req, sv_response *resp, sv_login *who)
{
    std::string decoded;
    size_t colon = std::string::npos;
    // A prefix test on the header. The split is at the first colon, so a password may itself
    // contain colons. Bad base64 or no colon leads to the 401 with a challenge.
    if (req.authorization.rfind("Basic ", 0) == 0 && from_base64(req.authorization.substr(6), &decoded))
        colon = decoded.find(':');
    if (colon == std::string::npos) {
        resp->headers.push_back({"WWW-Authenticate", "Basic realm=\"statsvault\", charset=\"UTF-8\""});
        sv_api_fail(api, req, resp, 401, "log in with the folder's name and password");
        return 1;
    }
    std::string user = decoded.substr(0, colon), password = decoded.substr(colon + 1);
    size_t at = user.find('@');
    // "account@folder": the folder is looked up by the part after '@', then the account within
    // that folder.
    if (at != std::string::npos && sv_api_account_name_ok(user.substr(0, at))) {
        std::string why;
        sv_account account;
        int rc = sv_store_folder_get(api->store, user.substr(at + 1), &who->folder, &why);
        if (rc == SV_OK)
            rc = sv_store_account_get(api->store, who->folder.id, user.substr(0, at), &account, &why);
        if (rc == SV_FAIL) {
            sv_api_log(api, "account lookup failed: %s", sv_log_text(why, 300).c_str());
            sv_api_fail(api, req, resp, 500, "storage failed");
            return 1;
        }
        // If either lookup finds nothing, rc is not SV_OK, and the code falls through to treat the
        // whole name, '@' included, as a folder.
        if (rc == SV_OK) {
            int auth = sv_auth_sign_in(user, &account.pwhash, password, req.client, sv_api_now(api));
            if (auth == SV_AUTH_THROTTLED) {
                resp->headers.push_back({"Retry-After", "60"});
                sv_api_fail(api, req, resp, 429, "too many failed sign-ins; try again later");
                return 1;
            }
            if (auth != SV_AUTH_OK) {
                sv_api_fail(api, req, resp, 403, "unknown folder or wrong password for '" + sv_log_text(user) + "'");
                return 1;
            }
            who->account = account.name;
            who->role = account.role;
            return 0;
        }
        /* No such account: the whole name may be a folder's. */
    }
    who->account.clear();
    who->role = "folder";
    // A folder login leaves account empty and sets role to "folder", which is the role push
    // requires for uploads.
    return sv_api_login(api, req, resp, user, password, &who->folder);
}

namespace
{

void handle(const sv_api *api, const sv_request &req, sv_response *resp)
{
    *resp = sv_response();
    // The reply is reset first, so this header is on every reply, refusals included.
    resp->headers.push_back({"X-Content-Type-Options", "nosniff"});
    bool upload = req.path == "/api/" || req.path == "/api" || req.path == "/push/" || req.path == "/push";
    // k_upload_max is the base64 length of SV_DOC_MAX_BYTES, rounded up to whole groups of four,
    // plus 512 for line breaks. For example, 3000 bytes allows 4000+512. It is checked on the raw
    // body before any parsing or login.
    if (upload && req.body.size() > k_upload_max) {
        sv_api_fail(api, req, resp, 413, "a document is at most " + std::to_string(SV_DOC_MAX_BYTES) + " bytes");
        return;
    }
    if (req.path == "/api/" || req.path == "/api") {
        std::string method = arg(req, "method");
        /* The methods each call of the camera uses: every call is a POST;
         * the connectivity test also probes camera.ping with a GET without a
         * body (it wants any JSON reply), and version.get is read by GET by
         * browsers and scripts. */
        if (method == "version.get") {
            if (allow(api, req, resp, true, true))
                version_get(resp);
        } else if (method == "camera.ping") {
            if (allow(api, req, resp, true, true))
                camera_ping(api, req, resp);
        } else if (method == "queue.getLastSavedDataTime" || method == "queue.add") {
            if (!allow(api, req, resp, false, true))
                return;
            if (method == "queue.add")
                queue_add(api, req, resp);
            else
                last_saved(api, req, resp);
        } else {
            sv_api_fail(api, req, resp, 400, "unknown method '" + sv_log_text(method) + "'");
        }
    } else if (req.path == "/push/" || req.path == "/push") {
        if (allow(api, req, resp, false, true))
            push(api, req, resp);
    } else if (req.path.rfind("/read/", 0) == 0) {
        if (allow(api, req, resp, true, false))
            sv_read_handle(api, req, resp);
    } else if (req.path == "/" || req.path.rfind("/dashboard", 0) == 0) {
        if (allow(api, req, resp, true, false))
            sv_dashboard_handle(api, req, resp);
    } else if (req.path == "/metrics") {
        if (allow(api, req, resp, true, false))
            sv_metrics_handle(api, req, resp);
    } else if (req.path == "/manage/accounts") {
        if (allow(api, req, resp, true, true))
            sv_manage_handle(api, req, resp);
    } else {
        sv_api_fail(api, req, resp, 404, "no such page");
    }
}

} // namespace

void sv_api_handle(const sv_api *api, const sv_request &req, sv_response *resp)
{
    // The timing covers every request, refused ones included, measured on the steady clock.
    auto start = std::chrono::steady_clock::now();
    handle(api, req, resp);
    sv_metrics_request(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

int sv_api_load_key(sv_api *api, const std::string &path, std::string *why)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    unsigned char stored[VX_CIPHER_STORED_LEN];
    // Fails when the file could not be opened or its content does not parse as a key; api->key is
    // left unchanged then.
    if (!in.is_open() || vx_cipher_parse_key(s.data(), s.size(), stored) != 0) {
        *why = "key file " + path + " is missing or is not one line of 34 hex digits";
        return 1;
    }
    vx_cipher_key_from_stored(stored, api->key);
    return 0;
}
