/* statsvault: the statistics server that receives the cameras' reports.
 *
 *   statsvault serve [--db DB] [--listen ADDR] [--port N] [--key FILE]
 *                    [--threads N] [--body-limit BYTES] [--deadline S]
 *                    [--per-client N] [--keep-days N] [--ready-file FILE]
 *                    [--dashboard DIR] [--uplot DIR] [--tls-cert PEM --tls-key PEM]
 *                    [--metrics-token-file FILE]
 *   statsvault folder add NAME [--db DB]      password read from stdin
 *   statsvault folder passwd NAME [--db DB]   new password read from stdin
 *   statsvault folder list [--db DB]
 *   statsvault account add FOLDER NAME [manager|admin] [--db DB]   password from stdin
 *   statsvault account passwd FOLDER NAME [--db DB]
 *   statsvault account list FOLDER [--db DB]
 *
 * DB is a SQLite file (default "statsvault.db") or a PostgreSQL
 * connection text beginning with "postgresql://". The key file is the
 * cameras' own (default: data/cipher.key of this source tree). serve runs
 * until SIGINT or SIGTERM, and every hour turns minute rows older than
 * --keep-days (0, the default: never) into daily totals; --ready-file receives the bound port once the
 * server listens (for scripts and tests that ask for port 0).
 *
 * Exit status: 0 done, 1 failure, 2 usage error. */
#include "statsvault/sv_api.h"
#include "statsvault/sv_api_internal.h"
#include "statsvault/sv_auth.h"
#include "statsvault/sv_http.h"
#include "statsvault/sv_store.h"
#include "statsvault/sv_text.h"

#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#ifndef STATSVAULT_KEY_FILE
// Default paths apply only when the build does not define them.
#define STATSVAULT_KEY_FILE "cipher.key"
#endif
#ifndef STATSVAULT_DASHBOARD_DIR
#define STATSVAULT_DASHBOARD_DIR "dashboard"
#endif
#ifndef STATSVAULT_UPLOT_DIR
#define STATSVAULT_UPLOT_DIR "dashboard/lib"
#endif

namespace
{

// Returns 2, so callers can return it directly as the usage-error exit status.
int usage(void)
{
    fprintf(stderr, "usage: statsvault serve [--db DB] [--listen ADDR] [--port N] [--key FILE] [--threads N]\n"
                    "                        [--body-limit BYTES] [--deadline S] [--per-client N]\n"
                    "                        [--keep-days N] [--ready-file FILE] [--dashboard DIR] [--uplot DIR]\n"
                    "                        [--tls-cert PEM --tls-key PEM] [--metrics-token-file FILE]\n"
                    "       statsvault folder add|passwd NAME [--db DB]   (password on stdin)\n"
                    "       statsvault folder list [--db DB]\n"
                    "       statsvault account add FOLDER NAME [manager|admin] [--db DB]   (password on stdin)\n"
                    "       statsvault account passwd FOLDER NAME [--db DB]               (password on stdin)\n"
                    "       statsvault account list FOLDER [--db DB]\n");
    return 2;
}

// Filled by parse; words keeps the arguments that are not options, in order, with the command in
// words[0].
struct options {
    int64_t keep_days = 0; /* minute rows; 0 keeps them for ever */
    std::string db = "statsvault.db";
    std::string key = STATSVAULT_KEY_FILE;
    std::string dashboard = STATSVAULT_DASHBOARD_DIR, uplot = STATSVAULT_UPLOT_DIR;
    std::string tls_cert, tls_key; /* PEM files */
    // metrics_token is read from the file in serve; empty means no token.
    std::string metrics_token_file, metrics_token;
    std::string ready_file;
    sv_http_config http;
    std::vector<std::string> words;
};

bool number(const char *text, unsigned long max, unsigned long *out)
{
    // Only digits, at most 10 of them, so "+1", "-1", " 1" and "" fail; the upper limit is checked
    // after conversion. Example: a port of 65536 fails.
    if (!*text || strspn(text, "0123456789") != strlen(text) || strlen(text) > 10)
        return false;
    *out = strtoul(text, nullptr, 10);
    return *out <= max;
}

bool parse(int argc, char **argv, options *o)
{
    // Options may come before, between or after the words; an option given last, with no value
    // after it, makes the whole command line fail.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        unsigned long n = 0;
        // A prefix test: every argument starting with "--" is an option.
        if (a.rfind("--", 0) != 0) {
            o->words.push_back(a);
        } else if (!has_value) {
            return false;
        } else if (a == "--db") {
            o->db = argv[++i];
        } else if (a == "--key") {
            o->key = argv[++i];
        } else if (a == "--metrics-token-file") {
            o->metrics_token_file = argv[++i];
        } else if (a == "--tls-cert") {
            o->tls_cert = argv[++i];
        } else if (a == "--tls-key") {
            o->tls_key = argv[++i];
        } else if (a == "--dashboard") {
            o->dashboard = argv[++i];
        } else if (a == "--uplot") {
            o->uplot = argv[++i];
        } else if (a == "--listen") {
            o->http.address = argv[++i];
        } else if (a == "--ready-file") {
            o->ready_file = argv[++i];
        } else if (a == "--port" && number(argv[i + 1], 65535, &n)) {
            o->http.port = (uint16_t)n;
            i++;
        } else if (a == "--threads" && number(argv[i + 1], 256, &n) && n > 0) {
            o->http.threads = (unsigned)n;
            i++;
        } else if (a == "--body-limit" && number(argv[i + 1], 1ul << 30, &n) && n > 0) {
            o->http.body_limit = n;
            i++;
        } else if (a == "--keep-days" && number(argv[i + 1], 100000, &n)) {
            o->keep_days = (int64_t)n;
            i++;
        } else if (a == "--deadline" && number(argv[i + 1], 3600, &n) && n > 0) {
            o->http.deadline_s = (unsigned)n;
            i++;
        } else if (a == "--per-client" && number(argv[i + 1], 100000, &n) && n > 0) {
            o->http.per_client = (unsigned)n;
            i++;
        } else {
            return false;
        }
    }
    return true;
}

/* A password from stdin: one line, without echo on a terminal. */
bool read_password(std::string *out)
{
    termios saved{};
    // Echo is switched off only when standard input is a terminal whose settings can be read;
    // piped input is read as it is.
    bool tty = isatty(0) && tcgetattr(0, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        tcsetattr(0, TCSANOW, &quiet);
        fprintf(stderr, "password: ");
    }
    bool ok = (bool)std::getline(std::cin, *out);
    // The saved settings are restored even when no line could be read.
    if (tty) {
        tcsetattr(0, TCSANOW, &saved);
        fprintf(stderr, "\n");
    }
    // Drops a carriage return left by a line that ended in CRLF.
    if (!out->empty() && out->back() == '\r')
        out->pop_back();
    return ok;
}

/* Folder names travel in HTTP Basic logins and in documents: printable, no
 * ":" (it ends the name in a Basic login). */
bool good_folder_name(const std::string &name)
{
    // The length is counted in bytes, so 64 multi-byte characters can exceed it.
    if (name.empty() || name.size() > 64 || !sv_utf8_valid(name))
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == ':')
            return false;
    return true;
}

int folder_command(const options &o)
{
    if (o.words.size() < 2)
        return usage();
    const std::string &verb = o.words[1];
    sv_store *st = nullptr;
    std::string why;
    if (sv_store_open(o.db, &st, &why) != SV_OK) {
        fprintf(stderr, "statsvault: %s\n", sv_log_text(why, 300).c_str());
        return 1;
    }
    int rc = 0;
    // "list" takes no further word; "add" and "passwd" take exactly the folder name.
    if (verb == "list" && o.words.size() == 2) {
        std::vector<sv_folder> list;
        rc = sv_store_folder_list(st, &list, &why) == SV_OK ? 0 : 1;
        for (const sv_folder &f : list)
            printf("%s\n", sv_log_text(f.name, 64).c_str());
    } else if ((verb == "add" || verb == "passwd") && o.words.size() == 3) {
        const std::string &name = o.words[2];
        std::string password;
        if (!good_folder_name(name)) {
            fprintf(stderr, "statsvault: a folder name is 1 to 64 printable characters without ':'\n");
            rc = 2;
        } else if (!read_password(&password) || password.empty() || password.size() > 128) {
            fprintf(stderr, "statsvault: give the password (1 to 128 bytes) on one line of standard input\n");
            rc = 2;
        } else {
            // A failed hash gives SV_FAIL without touching the store.
            std::string hash = sv_auth_hash(password);
            int s = hash.empty() ? SV_FAIL
                    : verb == "add" ? sv_store_folder_add(st, name, hash, &why)
                                    : sv_store_folder_set_hash(st, name, hash, &why);
            if (s == SV_EXISTS)
                fprintf(stderr, "statsvault: folder '%s' exists\n", sv_log_text(name).c_str());
            else if (s == SV_NOT_FOUND)
                fprintf(stderr, "statsvault: no folder '%s'\n", sv_log_text(name).c_str());
            else if (s != SV_OK)
                fprintf(stderr, "statsvault: %s\n", hash.empty() ? "hashing failed" : sv_log_text(why, 300).c_str());
            rc = s == SV_OK ? 0 : 1;
        }
    } else {
        rc = usage();
    }
    // Every path that opened the store reaches this close.
    sv_store_close(st);
    return rc;
}

/* Retention, at start and every hour until stopped: minute rows older than
 * the kept days become daily totals. */
struct retention {
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
};

// Runs at once, then after each hour. The lock is released during sv_store_retain so serve can set
// stopping without waiting; if it does, the predicate of wait_for is already true and the loop
// ends without waiting an hour.
void retain(const options &o, const sv_api &api, retention *r)
{
    std::unique_lock<std::mutex> hold(r->lock);
    while (!r->stopping) {
        hold.unlock();
        int64_t removed = 0;
        std::string why;
        // Uses the current wall-clock time as now for each run.
        if (sv_store_retain(api.store, (int64_t)time(nullptr), o.keep_days, &removed, &why) != SV_OK)
            fprintf(stderr, "statsvault: retention failed: %s\n", sv_log_text(why, 300).c_str());
        else if (removed)
            fprintf(stderr, "statsvault: retention: %lld minute rows older than %lld days kept as daily totals\n",
                    (long long)removed, (long long)o.keep_days);
        hold.lock();
        r->wake.wait_for(hold, std::chrono::hours(1), [r] { return r->stopping; });
    }
}

/* statsvault account add|passwd FOLDER NAME [manager|admin], account list FOLDER */
int account_command(const options &o)
{
    const std::vector<std::string> &w = o.words;
    // Accepted forms: "account add F N" with an optional role, "account passwd F N" without a
    // role, "account list F".
    bool change = w.size() >= 4 && (w[1] == "add" || w[1] == "passwd");
    if (!(change && w.size() <= 5) && !(w.size() == 3 && w[1] == "list"))
        return usage();
    std::string role = w.size() == 5 ? w[4] : "manager";
    if (change && (!sv_api_account_name_ok(w[3]) || (role != "manager" && role != "admin") ||
                   (w[1] == "passwd" && w.size() == 5))) {
        fprintf(stderr, "statsvault: an account name is 1 to 64 letters, digits, '.', '_' or '-'; its role manager "
                        "(reads) or admin (reads and manages accounts)\n");
        return 2;
    }
    sv_store *st = nullptr;
    std::string why;
    if (sv_store_open(o.db, &st, &why) != SV_OK) {
        fprintf(stderr, "statsvault: %s\n", sv_log_text(why, 300).c_str());
        return 1;
    }
    sv_folder folder;
    // The folder is looked up before any password is read, so a wrong folder fails without a
    // prompt.
    int rc = sv_store_folder_get(st, w[2], &folder, &why);
    if (rc != SV_OK) {
        fprintf(stderr, "statsvault: %s\n", rc == SV_NOT_FOUND ? "no such folder" : sv_log_text(why, 300).c_str());
        sv_store_close(st);
        return 1;
    }
    if (!change) {
        std::vector<sv_account> list;
        rc = sv_store_account_list(st, folder.id, &list, &why);
        for (const sv_account &a : list)
            printf("%s\t%s\n", a.name.c_str(), a.role.c_str());
        sv_store_close(st);
        return rc == SV_OK ? 0 : 1;
    }
    std::string password;
    // Account passwords need 8 to 128 bytes; folder passwords need only 1.
    if (!read_password(&password) || password.size() < 8 || password.size() > 128) {
        fprintf(stderr, "statsvault: give the password (8 to 128 bytes) on one line of standard input\n");
        sv_store_close(st);
        return 2;
    }
    std::string hash = sv_auth_hash(password);
    rc = hash.empty() ? SV_FAIL
         : w[1] == "add" ? sv_store_account_add(st, folder.id, w[3], hash, role, &why)
                         : sv_store_account_set_hash(st, folder.id, w[3], hash, &why);
    if (rc == SV_EXISTS)
        fprintf(stderr, "statsvault: the folder has an account '%s'\n", w[3].c_str());
    else if (rc == SV_NOT_FOUND)
        fprintf(stderr, "statsvault: the folder has no account '%s'\n", w[3].c_str());
    else if (rc != SV_OK)
        fprintf(stderr, "statsvault: %s\n", hash.empty() ? "hashing failed" : sv_log_text(why, 300).c_str());
    sv_store_close(st);
    return rc == SV_OK ? 0 : 1;
}

/* A whole PEM file; false when it cannot be read. */
bool read_file(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    out->clear();
    // The limit is checked before each append, so the text can pass 1 MiB by up to one 4096-byte
    // block before reading stops.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out->size() < (1u << 20))
        out->append(buf, n);
    fclose(f);
    // An empty file counts as unreadable.
    return !out->empty();
}

// o is taken by value: the TLS texts are read into this copy, and api and the retention thread use
// pointers into it, which remain valid until serve returns.
int serve(options o)
{
    if (!o.tls_cert.empty() || !o.tls_key.empty()) {
        // Certificate and key are required together; either one alone is refused.
        if (o.tls_cert.empty() || o.tls_key.empty() || !read_file(o.tls_cert, &o.http.tls_cert) ||
            !read_file(o.tls_key, &o.http.tls_key)) {
            fprintf(stderr, "statsvault: HTTPS needs readable --tls-cert and --tls-key PEM files\n");
            return 1;
        }
    }
    if (!o.metrics_token_file.empty()) {
        if (!read_file(o.metrics_token_file, &o.metrics_token))
            o.metrics_token.clear();
        // Trailing blanks and the newline are cut before the length check; an unreadable file
        // leaves an empty token, which fails the same check.
        while (!o.metrics_token.empty() && isspace((unsigned char)o.metrics_token.back()))
            o.metrics_token.pop_back();
        if (o.metrics_token.size() < 16) {
            fprintf(stderr, "statsvault: the metrics token file must hold a token of at least 16 characters\n");
            return 1;
        }
    }
    sv_api api{};
    api.metrics_token = o.metrics_token.empty() ? nullptr : o.metrics_token.c_str();
    api.dashboard_dir = o.dashboard.c_str();
    api.uplot_dir = o.uplot.c_str();
    std::string why;
    if (sv_api_load_key(&api, o.key, &why) != 0) {
        fprintf(stderr, "statsvault: %s\n", why.c_str());
        return 1;
    }
    if (sv_store_open(o.db, &api.store, &why) != SV_OK) {
        fprintf(stderr, "statsvault: %s\n", sv_log_text(why, 300).c_str());
        return 1;
    }
    /* Signals are taken by sigwait below, in this thread only. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before sv_http_start and the retention thread start, because new threads inherit the
    // mask, so the two signals only reach sigwait.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // A write to a closed connection then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    sv_http *http = nullptr;
    uint16_t port = 0;
    if (sv_http_start(&api, o.http, &http, &port, &why) != 0) {
        fprintf(stderr, "statsvault: %s\n", why.c_str());
        sv_store_close(api.store);
        return 1;
    }
    // The port printed is the bound one, which differs from the requested one when 0 was asked
    // for.
    fprintf(stderr, "statsvault: serving %s://%s:%u/ from %s\n", o.http.tls_cert.empty() ? "http" : "https",
            o.http.address.c_str(), port,
            sv_store_kind(api.store));
    if (!o.ready_file.empty()) {
        // Written under another name and then renamed, so a script reading the file sees either
        // the complete port line or no file; failures here are not reported.
        std::string tmp = o.ready_file + ".tmp";
        if (FILE *f = fopen(tmp.c_str(), "w")) {
            fprintf(f, "%u\n", port);
            fclose(f);
            rename(tmp.c_str(), o.ready_file.c_str());
        }
    }
    retention ret;
    std::thread retainer;
    // With no retention configured, no thread is started and joinable stays false.
    if (o.keep_days > 0)
        retainer = std::thread(retain, std::cref(o), std::cref(api), &ret);
    int sig = 0;
    sigwait(&stop, &sig);
    fprintf(stderr, "statsvault: stopping (signal %d)\n", sig);
    {
        std::lock_guard<std::mutex> hold(ret.lock);
        // Set under the lock before notify, so the retention thread cannot miss it between its
        // check and its wait.
        ret.stopping = true;
    }
    ret.wake.notify_all();
    if (retainer.joinable())
        retainer.join();
    sv_http_stop(http);
    sv_store_close(api.store);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    /* The database holds password hashes: no one else may read it. */
    umask(077);
    options o;
    if (!parse(argc, argv, &o) || o.words.empty())
        return usage();
    // Runs before any command, since serving and every password hash need it.
    if (sv_auth_init() != 0) {
        fprintf(stderr, "statsvault: libsodium does not start\n");
        return 1;
    }
    // "serve" followed by any further word falls through to usage.
    if (o.words[0] == "serve" && o.words.size() == 1)
        return serve(o);
    if (o.words[0] == "folder")
        return folder_command(o);
    if (o.words[0] == "account")
        return account_command(o);
    return usage();
}
