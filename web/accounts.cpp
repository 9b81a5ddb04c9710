/* accounts: list, add, change and remove camera accounts for the
 * administrator, through the camera's account program (see accounts.h). */
#include "web/accounts.h"

#include "common/json_writer.h"
#include "common/vx_log.h"
#include "config/param.h"
#include "config/settings.h"
#include "platform/lib/camroot.h"
#include "storage/page_text.h"
#include "web/web.h"

#include <cstring>
#include <fstream>
#include <glib.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#undef VX_LOG
// Log lines of this file carry the "web" tag.
#define VX_LOG(...) vx_log("web", __VA_ARGS__)

const char *accounts_groups_of(const std::string &level)
{
    // Each level's list includes every lower level. Only admin adds ptz.
    if (level == "viewer")
        return "viewer";
    if (level == "operator")
        return "viewer:operator";
    if (level == "admin")
        return "viewer:operator:admin:ptz";
    return nullptr;
}

// Keeps only ASCII letters and digits. Every other byte, including bytes at 128 or above, becomes
// %XX in upper-case hex: "a b" becomes "a%20b" and ":" becomes "%3A".
std::string accounts_encode(const std::string &value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (g_ascii_isalnum(c)) {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

/* Runs the account program with this request; its output (without the
 * CGI header) goes to *text. true when it exited with 0. */
static bool run_program(const std::string &query, std::string *text)
{
    /* The camera's account program rewrites the account files: one run at
     * a time. */
    static std::mutex running;
    // The mutex is static, so this holds across every calling thread.
    std::lock_guard<std::mutex> hold(running);
    std::string program = cam_path("/usr/html/orvo-cgi/pwdgrp.cgi");
    // The program is run directly with no arguments. The request reaches it only through
    // QUERY_STRING, so no shell parses the user's text.
    char *argv[] = {(char *)program.c_str(), nullptr};
    // Copies the process environment and overrides QUERY_STRING and VIRU_ROOT, so the program
    // works on the same root as the service.
    char **env = g_environ_setenv(g_get_environ(), "QUERY_STRING", query.c_str(), TRUE);
    env = g_environ_setenv(env, "VIRU_ROOT", cam_root(), TRUE);
    char *out = nullptr;
    gint status = -1;
    // Standard error is discarded; only standard output is captured.
    gboolean ran = g_spawn_sync(nullptr, argv, env, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out, nullptr,
                                &status, nullptr);
    g_strfreev(env);
    std::string all = out ? out : "";
    g_free(out);
    // The CGI header ends at the first blank CRLF line. Without one, the whole output is taken as
    // the body.
    size_t body = all.find("\r\n\r\n");
    *text = body == std::string::npos ? all : all.substr(body + 4);
    // true only when the spawn itself succeeded and the program exited with status 0.
    return ran && g_spawn_check_wait_status(status, nullptr);
}

/* The accounts that cannot sign in (the camera's internal ones): "name:!:"
 * in the account file. Only the name and that mark are looked at. */
static std::set<std::string> locked_accounts(void)
{
    // The file is read afresh on every call, so edits made by the program are seen at once.
    std::set<std::string> locked;
    std::ifstream in(cam_path("/etc/accounts"));
    std::string line;
    while (std::getline(in, line)) {
        size_t c1 = line.find(':');
        if (c1 == std::string::npos)
            continue;
        size_t c2 = line.find(':', c1 + 1);
        std::string mark = line.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
        // The second field decides. If it is empty or starts with "!" or "*", the account counts
        // as locked: "sdk:!:..." is locked. Lines without a ":" are skipped.
        if (mark.empty() || mark[0] == '!' || mark[0] == '*')
            locked.insert(line.substr(0, c1));
    }
    return locked;
}

static bool changeable(const std::string &user)
{
    // The service's own account, taken from the settings, is protected along with every locked
    // one.
    return user != settings_text(SET_ENV_SYS_ACCOUNT) && !locked_accounts().count(user);
}

static const char *reply(const std::string &text, size_t *outlen)
{
    *outlen = text.size();
    // outlen receives the text's size, and the pointer vx_page_own returns is the page.
    return vx_page_own(text.data(), text.size());
}

const char *accounts_list_page(void *, const char *, size_t *outlen)
{
    std::string text;
    if (!run_program("action=get", &text))
        return reply("Error: the account program failed", outlen);
    /* Lines group="a,b": each account's highest level. */
    std::map<std::string, int> level;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find("=\"");
        if (eq == std::string::npos)
            continue;
        std::string group = line.substr(0, eq);
        // Groups other than these three are ignored. An account in both viewer and operator ends
        // up with rank 2.
        int rank = group == "admin" ? 3 : group == "operator" ? 2 : group == "viewer" ? 1 : 0;
        if (!rank)
            continue;
        // The members are the text between "=\"" and the last quote, split on ",". Empty names are
        // skipped.
        std::istringstream members(line.substr(eq + 2, line.rfind('"') - eq - 2));
        std::string m;
        while (std::getline(members, m, ','))
            if (!m.empty() && level[m] < rank)
                level[m] = rank;
    }
    std::set<std::string> locked = locked_accounts();
    std::string service = settings_text(SET_ENV_SYS_ACCOUNT);
    // One static 64 KiB buffer is written and returned directly, so each call overwrites the
    // previous reply.
    static std::vector<char> buf(64 * 1024);
    json_writer w;
    json_init(&w, buf.data(), (uint32_t)buf.size(), 0, 0);
    w.options = JSON_COMPACT | JSON_TIGHT_KEYS;
    json_object_open(&w, nullptr);
    json_array_open(&w, "accounts");
    // std::map keeps the accounts sorted by name in the listing.
    for (const auto &[name, rank] : level) {
        if (locked.count(name) || name == service)
            continue;
        json_object_open(&w, nullptr);
        json_string_escaped(&w, "user", name.c_str());
        json_string(&w, "level", rank == 3 ? "admin" : rank == 2 ? "operator" : "viewer");
        // "you" is true only for the account that made this request.
        json_bool(&w, "you", name == web_request_user());
        json_object_close(&w);
    }
    json_array_close(&w);
    json_object_close(&w);
    *outlen = json_length(&w);
    return buf.data();
}

struct form {
    std::string user, pwd, level;
    bool has_pwd = false;
    // Set when pieces_known rejects the query. The values are still read, but form_problem refuses
    // the form before anything else.
    bool bad = false; /* a piece that is no field */
};

/* Every piece must be one of the form's fields, each at most once: a value
 * holding "&" was split by the decoding before the page ran and would be cut
 * silently (or, holding "&level=", change another field). */
static bool pieces_known(const char *query)
{
    std::istringstream pieces(query);
    std::string piece;
    std::set<std::string> seen;
    // Empty pieces, such as the one before a leading "&", are skipped. "&user=a&pwd=x&level=admin"
    // passes. A piece with no "=", an unknown key or a repeated key fails.
    while (std::getline(pieces, piece, '&')) {
        if (piece.empty())
            continue;
        std::string key = piece.substr(0, piece.find('='));
        if (piece.find('=') == std::string::npos || (key != "user" && key != "pwd" && key != "level") ||
            !seen.insert(key).second)
            return false;
    }
    return true;
}

static form read_form(const char *query)
{
    form f;
    // A null query is treated as an empty one.
    query = query ? query : "";
    f.bad = !pieces_known(query);
    page_query_value(query, "user=", &f.user);
    page_query_value(query, "level=", &f.level);
    // has_pwd is what page_query_value reports for "pwd=". It lets an update tell an omitted
    // password from a given one.
    f.has_pwd = page_query_value(query, "pwd=", &f.pwd);
    return f;
}

/* The account program checks names and groups again; this gives the reasons
 * a person can act on. */
static const char *form_problem(const form &f, bool need_pwd, bool need_level)
{
    // The checks run in this order and the first problem found is the one reported.
    if (f.bad)
        return "Error: unknown field (a password may not hold \"&\")";
    if (f.user.empty() || f.user.size() > 32 || f.user.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") != std::string::npos)
        return "Error: a user name is 1 to 32 letters, digits, \"_\", \"-\" or \".\"";
    if (need_level && !accounts_groups_of(f.level))
        return "Error: the level is viewer, operator or admin";
    // A password given on an update is length-checked too, even where none is required.
    if ((need_pwd || f.has_pwd) && (f.pwd.size() < 8 || f.pwd.size() > 128))
        return "Error: a password has 8 to 128 characters";
    for (unsigned char c : f.pwd)
        if (c < 32 || c == 127 || c == ':')
            return "Error: a password may not hold \":\" or control characters";
    return nullptr;
}

static const char *change(const std::string &query, const char *done, size_t *outlen)
{
    std::string text;
    // "OK" needs both exit status 0 and the program's own success word in its output.
    if (run_program(query, &text) && text.find(done) != std::string::npos)
        return reply("OK", outlen);
    // Otherwise the answer is the program's text from its first "Error:", with trailing line ends
    // trimmed, or a generic failure message.
    size_t at = text.find("Error:");
    std::string why = at == std::string::npos ? "Error: the account program failed" : text.substr(at);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r'))
        why.pop_back();
    return reply(why, outlen);
}

const char *accounts_add_page(void *, const char *query, size_t *outlen)
{
    form f = read_form(query);
    if (const char *problem = form_problem(f, true, true))
        return reply(problem, outlen);
    VX_LOG("account %s added as %s", f.user.c_str(), f.level.c_str());
    // The primary group is always users and the comment is empty. The log line above names the
    // user and level but never the password.
    return change("action=add&user=" + accounts_encode(f.user) + "&pwd=" + accounts_encode(f.pwd) +
                      "&grp=users&sgrp=" + accounts_encode(accounts_groups_of(f.level)) + "&comment=",
                  "Created", outlen);
}

const char *accounts_update_page(void *, const char *query, size_t *outlen)
{
    form f = read_form(query);
    // The level is validated only when one was given. A password is optional here.
    if (const char *problem = form_problem(f, false, !f.level.empty()))
        return reply(problem, outlen);
    if (!changeable(f.user))
        return reply("Error: this account belongs to the camera and cannot be changed here", outlen);
    if (f.user == web_request_user() && !f.level.empty() && f.level != "admin")
        return reply("Error: you cannot lower the level of the account you are signed in with", outlen);
    if (f.level.empty() && !f.has_pwd)
        return reply("Error: nothing to change", outlen);
    // Only the fields that were given are sent, so an omitted password or level stays as the
    // program has it.
    std::string q = "action=update&user=" + accounts_encode(f.user);
    if (f.has_pwd)
        q += "&pwd=" + accounts_encode(f.pwd);
    if (!f.level.empty())
        q += "&sgrp=" + accounts_encode(accounts_groups_of(f.level));
    VX_LOG("account %s changed", f.user.c_str());
    return change(q, "Modified", outlen);
}

const char *accounts_remove_page(void *, const char *query, size_t *outlen)
{
    form f = read_form(query);
    // Only the user name is checked; a remove needs no password or level.
    if (const char *problem = form_problem(f, false, false))
        return reply(problem, outlen);
    if (!changeable(f.user))
        return reply("Error: this account belongs to the camera and cannot be removed", outlen);
    if (f.user == web_request_user())
        return reply("Error: you cannot remove the account you are signed in with", outlen);
    VX_LOG("account %s removed", f.user.c_str());
    return change("action=remove&user=" + accounts_encode(f.user), "Removed", outlen);
}
