/* pwdgrp: the camera's user-administration CGI, installed as
 * ROOT/usr/html/orvo-cgi/pwdgrp.cgi. Run with QUERY_STRING:
 *
 *   action=add&user=U&pwd=P&grp=users&sgrp=viewer:operator:admin:ptz&comment=C
 *                                   prints "Created account U."
 *   action=update&user=U&pwd=P[&sgrp=...]   prints "Modified account U."
 *   action=remove&user=U            prints "Removed account U."
 *   action=get[&group=G]            prints G="member,member" per group
 *
 * Exit status 0 means the account was changed (or listed). Accounts live in
 * ROOT/etc/accounts ("name:hash:groups", passwords only as crypt(3) SHA-512
 * hashes); every change regenerates ROOT/etc/group and the web server's
 * password files ROOT/etc/nginx/htpasswd.{viewer,operator,admin}, each
 * holding the accounts of that access level or higher.
 *
 * "pwdgrp.cgi --init" (run by the layout) creates the camera's protected
 * internal accounts, which have no password and cannot be removed. */
#include "platform/lib/camroot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Holds one line of ROOT/etc/accounts. save() writes it back as name, hash and groups joined by
// ':'. load() splits the line at its first two colons, so only the groups field may itself contain
// a colon.
struct account {
    std::string name, hash, groups; /* groups: comma-separated */
};

// Order matters: save() numbers the groups from gid 100 in this order (users 100, viewer 101,
// operator 102, admin 103, ptz 104), and list_groups prints them in it.
static const char *const k_groups[] = {"users", "viewer", "operator", "admin", "ptz"};
// Names that --init creates with the hash "!". update and remove refuse them.
static const char *const k_protected[] = {"sdk",  "wwwaov", "wwwaovp", "wwwao", "wwwaop", "wwwov", "wwwovp", "wwwop",
                                          "wwwo", "wwwav",  "wwwavp",  "wwwap", "wwwa",   "wwwvp", "wwwv"};

/* Text from the request as it may stand in an HTML page. */
static std::string html_escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Every error page goes through here and returns 1, which callers pass on as the exit status. fmt
// must hold at most one %s, which takes the escaped arg.
static int fail(const char *fmt, const std::string &arg = "")
{
    printf("Content-Type: text/html\r\n\r\n<html><body>Error: ");
    printf(fmt, html_escape(arg).c_str());
    printf("</body></html>\n");
    return 1;
}

static bool is_protected(const std::string &name)
{
    for (const char *p : k_protected)
        if (name == p)
            return true;
    return false;
}

// Up to 32 letters, digits, '_', '-' or '.'. This keeps ':' out of the account files and ',' out
// of the group lists, where either would split a name.
static bool valid_user(const std::string &u)
{
    if (u.empty() || u.size() > 32)
        return false;
    for (char c : u)
        if (!isalnum((unsigned char)c) && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

/* Printable text of at most max bytes without ":" (the field separator of
 * the account files), except where colon_ok (the group list "sgrp"). */
static bool valid_text(const std::string &t, size_t max, bool colon_ok)
{
    if (t.size() > max)
        return false;
    for (unsigned char c : t)
        if (c < 0x20 || c == 0x7f || (c == ':' && !colon_ok))
            return false;
    return true;
}

static bool known_group(const std::string &g)
{
    for (const char *k : k_groups)
        if (g == k)
            return true;
    return false;
}

// Turns each "%XX" into its byte. A '%' without two hex digits after it fails the whole request.
// '+' stays as it is. A decoded control byte such as %00 is caught later by valid_text.
static bool percent_decode(const std::string &in, std::string *out)
{
    out->clear();
    for (size_t k = 0; k < in.size(); k++) {
        if (in[k] != '%') {
            *out += in[k];
            continue;
        }
        // For "%4" (size 2), k + 2 = 2 >= 2, so it is rejected before substr reads past the end.
        // For "%41" (size 3), 2 >= 3 is false and it decodes.
        if (k + 2 >= in.size() || !isxdigit((unsigned char)in[k + 1]) || !isxdigit((unsigned char)in[k + 2]))
            return false;
        *out += (char)strtol(in.substr(k + 1, 2).c_str(), nullptr, 16);
        k += 2;
    }
    return true;
}

/* Splits QUERY_STRING into known, unique, decoded fields. */
static bool parse_query(const char *qs, std::map<std::string, std::string> *fields)
{
    static const char *const keys[] = {"action", "user", "pwd", "grp", "sgrp", "comment", "group"};
    std::string q = qs ? qs : "";
    size_t at = 0;
    // The <= lets the text after the last '&' (or the whole string when there is no '&') be read.
    // For an empty string, one empty token is skipped, at becomes 1 and the loop ends.
    while (at <= q.size()) {
        size_t amp = q.find('&', at);
        std::string tok = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        // at jumps past the end when there is no further '&', which ends the loop after this
        // token.
        at = amp == std::string::npos ? q.size() + 1 : amp + 1;
        if (tok.empty())
            continue;
        size_t eq = tok.find('=');
        std::string key = tok.substr(0, eq), value;
        if (eq == std::string::npos || !percent_decode(tok.substr(eq + 1), &value))
            return false;
        bool ok = false;
        for (const char *k : keys)
            ok = ok || key == k;
        // Rejects an unknown key, a repeated key (such as two "user=" fields) and any value over
        // 128 decoded bytes or with a control byte. A ':' is allowed only in sgrp.
        if (!ok || fields->count(key) || !valid_text(value, 128, key == "sgrp"))
            return false;
        (*fields)[key] = value;
    }
    return true;
}

/* "viewer:operator" -> "users,viewer,operator"; false on an unknown group. */
static bool parse_sgrp(const std::string &sgrp, std::string *groups)
{
    *groups = "users";
    // Empty pieces are skipped, so "viewer::ptz:" gives "users,viewer,ptz". "users" is always
    // first and may not be named again.
    size_t at = 0;
    while (at < sgrp.size()) {
        size_t colon = sgrp.find(':', at);
        std::string g = sgrp.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        at = colon == std::string::npos ? sgrp.size() : colon + 1;
        if (g.empty())
            continue;
        if (!known_group(g) || g == "users")
            return false;
        *groups += "," + g;
    }
    return true;
}

static bool in_group(const account &a, const char *g)
{
    // Commas are added around both list and name so only whole names match. In ",users,viewer," a
    // search for "view" needs ",view," and finds nothing.
    std::string list = "," + a.groups + ",";
    return list.find(std::string(",") + g + ",") != std::string::npos;
}

// Returns "" on any failure, and callers take an empty result as an invalid password.
static std::string hash_password(const std::string &pwd)
{
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[16];
    // 16 random bytes, each masked to 0..63, pick 16 characters of the 64-character salt alphabet.
    if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes)
        return "";
    std::string setting = "$6$";
    for (unsigned char b : bytes)
        setting += alphabet[b & 63];
    /* The web server checks these hashes with the system's crypt(3). */
    void *lib = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return "";
    typedef char *(*crypt_fn)(const char *, const char *);
    crypt_fn fn = (crypt_fn)dlsym(lib, "crypt");
    const char *h = fn ? fn(pwd.c_str(), setting.c_str()) : nullptr;
    // Only a result that starts with the SHA-512 prefix counts. A null or other result gives "".
    std::string out = h && strncmp(h, "$6$", 3) == 0 ? h : "";
    dlclose(lib);
    return out;
}

// A missing file gives an empty list. Lines without two colons are skipped. A line longer than the
// buffer is read in pieces, and each piece is judged as its own line.
static std::vector<account> load(const std::string &path)
{
    std::vector<account> list;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return list;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        char *c1 = strchr(line, ':');
        char *c2 = c1 ? strchr(c1 + 1, ':') : nullptr;
        if (!c2)
            continue;
        list.push_back({std::string(line, c1), std::string(c1 + 1, c2), std::string(c2 + 1)});
    }
    fclose(f);
    return list;
}

static bool write_file(const std::string &path, const std::string &text)
{
    // The new text goes to PATH.new first and is renamed over PATH, so readers see either the old
    // file or the whole new one. On failure PATH stays as it was.
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    /* The web server's workers read the password files through their group
     * (the framework hands the files to it): a rewrite keeps that group, and
     * never gives more than group read. */
    struct stat old;
    // When the old file exists and is group-readable, the new file takes its group and mode 0640.
    // Otherwise it stays 0600.
    if (stat(path.c_str(), &old) == 0 && (old.st_mode & 0040) && fchown(fd, (uid_t)-1, old.st_gid) == 0)
        fchmod(fd, 0640);
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
    close(fd);
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

/* Saves the accounts and regenerates the group list and password files. */
static bool save(const std::vector<account> &list)
{
    std::string accounts, group;
    for (const account &a : list)
        accounts += a.name + ":" + a.hash + ":" + a.groups + "\n";
    int gid = 100;
    for (const char *g : k_groups) {
        group += std::string(g) + ":x:" + std::to_string(gid++) + ":";
        bool first = true;
        for (const account &a : list)
            if (in_group(a, g)) {
                group += (first ? "" : ",") + a.name;
                first = false;
            }
        group += "\n";
    }
    mkdir(cam_path("/etc/nginx").c_str(), 0755);
    // The group file is written only if the accounts file was written.
    bool ok = write_file(cam_path("/etc/accounts"), accounts) && write_file(cam_path("/etc/group"), group);
    const char *levels[][2] = {{"viewer", "viewer"}, {"operator", "operator"}, {"admin", "admin"}};
    for (int level = 0; level < 3; level++) {
        std::string text;
        for (const account &a : list) {
            // Only real SHA-512 hashes reach the password files. The "!" of protected accounts
            // never does.
            if (a.hash.rfind("$6$", 0) != 0)
                continue;
            bool enough = false;
            // Level 0 (viewer) takes accounts in viewer, operator or admin. Level 2 takes admin
            // only. So an admin is listed in all three files, and a viewer-only account only in
            // htpasswd.viewer.
            for (int k = level; k < 3; k++)
                enough = enough || in_group(a, levels[k][1]);
            if (enough)
                text += a.name + ":" + a.hash + "\n";
        }
        // Written as "write && ok" so that each password file is rewritten even after an earlier
        // write failed.
        ok = write_file(cam_path(std::string("/etc/nginx/htpasswd.") + levels[level][0]), text) && ok;
    }
    return ok;
}

static account *find(std::vector<account> &list, const std::string &name)
{
    for (account &a : list)
        if (a.name == name)
            return &a;
    return nullptr;
}

// Each letter after the first three picks a group: 'a' gives admin, 'o' operator, 'v' viewer, and
// any other letter ptz. For example, "wwwaop" becomes "users,admin,operator,ptz".
static std::string protected_groups(const std::string &name)
{
    if (name == "sdk")
        return "users,viewer,operator,admin";
    std::string g = "users";
    for (char c : name.substr(3)) {
        const char *map = c == 'a' ? "admin" : c == 'o' ? "operator" : c == 'v' ? "viewer" : "ptz";
        g += std::string(",") + map;
    }
    return g;
}

// An empty filter lists all five groups. Output is plain text, one line per group, e.g.
// admin="root,sdk".
static int list_groups(const std::vector<account> &list, const std::string &only)
{
    if (!only.empty() && !known_group(only))
        return fail("unknown group %s", only);
    printf("Content-Type: text/plain\r\n\r\n");
    for (const char *g : k_groups) {
        if (!only.empty() && only != g)
            continue;
        std::string members;
        for (const account &a : list)
            if (in_group(a, g))
                members += (members.empty() ? "" : ",") + a.name;
        printf("%s=\"%s\"\n", g, members.c_str());
    }
    return 0;
}

static int run(std::map<std::string, std::string> &q, std::vector<account> &list, bool init)
{
    // Only missing protected accounts are added. Existing accounts, including changed ones, are
    // kept, and the files are then regenerated.
    if (init) {
        for (const char *p : k_protected)
            if (!find(list, p))
                list.push_back({p, "!", protected_groups(p)});
        return save(list) ? 0 : fail("could not save the accounts");
    }
    // q["..."] inserts an empty value for an absent key, so a missing field reads as "". The later
    // checks use q.count() where absent and empty must differ.
    const std::string &action = q["action"], &user = q["user"];
    if (action == "get")
        return list_groups(list, q["group"]);
    if (!valid_user(user))
        return fail("invalid user name");
    account *a = find(list, user);
    std::string groups;
    if (action == "add") {
        if (a)
            return fail("account %s already exists", user);
        // grp may be absent or empty, or "users". Any other value is rejected.
        if ((!q["grp"].empty() && q["grp"] != "users") || !parse_sgrp(q["sgrp"], &groups))
            return fail("invalid group");
        std::string hash = q["pwd"].empty() ? "" : hash_password(q["pwd"]);
        if (hash.empty())
            return fail("invalid password");
        list.push_back({user, hash, groups});
    } else if (action == "update") {
        if (!a || is_protected(user))
            return fail("cannot modify account %s", user);
        if (q.count("sgrp") && !parse_sgrp(q["sgrp"], &groups))
            return fail("invalid group");
        // Without pwd the stored hash is kept. An empty pwd still goes through hash_password and
        // is then rejected below, so it cannot clear a password.
        std::string hash = q.count("pwd") ? hash_password(q["pwd"]) : a->hash;
        if (hash.empty() || (q.count("pwd") && q["pwd"].empty()))
            return fail("invalid password");
        a->hash = hash;
        if (q.count("sgrp"))
            a->groups = groups;
    } else if (action == "remove") {
        if (!a || is_protected(user))
            return fail("cannot remove account %s", user);
        // Converts the pointer from find() into an index for erase().
        list.erase(list.begin() + (a - list.data()));
    } else {
        return fail("unknown action");
    }
    // Nothing is printed until save() succeeds, so a failure gives only fail()'s page with its
    // single Content-Type header.
    if (!save(list))
        return fail("could not save the accounts");
    const char *done = action == "add" ? "Created" : action == "update" ? "Modified" : "Removed";
    printf("Content-Type: text/html\r\n\r\n<html><body>%s account %s.</body></html>\n", done,
           html_escape(user).c_str());
    return 0;
}

/* The root is VIRU_ROOT, else the root this program is installed in. */
static int find_root(void)
{
    if (!getenv("VIRU_ROOT")) {
        char exe[4096];
        // readlink does not end the text with a NUL, hence one byte is kept free for exe[n] = 0.
        // With "/opt/cam/usr/html/orvo-cgi/pwdgrp.cgi", "/opt/cam" becomes VIRU_ROOT.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        const char suffix[] = "/usr/html/orvo-cgi/pwdgrp.cgi";
        // The path must be longer than the suffix, so a binary installed at exactly the suffix
        // sets no root here.
        if (n > (ssize_t)strlen(suffix)) {
            exe[n] = 0;
            if (strcmp(exe + n - strlen(suffix), suffix) == 0) {
                exe[n - strlen(suffix)] = 0;
                setenv("VIRU_ROOT", exe, 1);
            }
        }
    }
    return cam_root_init();
}

int main(int argc, char **argv)
{
    if (find_root() != 0)
        return fail("no camera root");
    bool init = argc > 1 && strcmp(argv[1], "--init") == 0;
    std::map<std::string, std::string> q;
    if (!init && !parse_query(getenv("QUERY_STRING"), &q))
        return fail("invalid request");
    mkdir(cam_path("/etc").c_str(), 0755);
    // The exclusive flock serializes concurrent requests from load() through save(). It is
    // released when the descriptor closes, or when the process exits after a fail() return.
    int lock = open(cam_path("/etc/accounts.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0)
        return fail("accounts are locked");
    std::vector<account> list = load(cam_path("/etc/accounts"));
    int rc = run(q, list, init);
    close(lock);
    return rc;
}
