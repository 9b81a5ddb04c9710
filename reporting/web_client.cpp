/* web_client: the outbound HTTP client (see web_client.h). The request is
 * checked and carried out with libcurl on a handle that each calling thread
 * keeps, so a reporter posting one document a second reuses its connection. */
#include "reporting/web_client.h"

#include "platform/lib/camroot.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* One thread's transfer handle and reply, alive until the thread ends. */
struct client_state {
    // Created on this thread's first send and only reset on later ones, so libcurl can reuse its
    // open connection to the same server; the destructor frees it when the thread ends.
    CURL *curl = nullptr;
    // Holds the latest reply body or error text; web_client_send returns a pointer into it, which
    // is why a reply stays valid only until the same thread's next call clears or replaces it.
    std::string reply;
    // Set by on_data when the size cap stops a transfer, so web_client_send can report that case
    // instead of libcurl's generic write error.
    bool too_large = false;
    ~client_state()
    {
        if (curl)
            curl_easy_cleanup(curl);
    }
};

// One per thread, so the handle and reply need no lock; only the slot counter and the diagnostic
// files are shared.
thread_local client_state t_client;
// Read by on_progress during every thread's transfers; set and cleared through web_client_abort.
std::atomic<int> g_abort{0};
std::mutex g_slot_lock; /* the slot counter and the diagnostic files */
// Number written into the diagnostic description; it cycles through 0 to WEB_CLIENT_SLOTS - 1, so
// the seventeenth request is numbered 0 again.
int g_slot = 0;
std::once_flag g_global_once;

const char *field_or_empty(const char *v)
{
    return v ? v : "";
}

/* Text for a diagnostic file: control characters as \xHH so a value
 * cannot forge lines. */
std::string printable(const char *text)
{
    std::string out;
    // Example: "a", a newline byte, then "b" comes out as the text a\x0ab, so the value stays on
    // one line of the file.
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (*p < 0x20 || *p == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", *p);
            out += hex;
        } else {
            out += (char)*p;
        }
    }
    return out;
}

/* The URL with the password of a "user:password@" part masked. */
std::string masked_url(const char *url)
{
    std::string u = url;
    // Without "://" there is no login part to find, and the URL is only made printable.
    size_t scheme = u.find("://");
    if (scheme == std::string::npos)
        return printable(url);
    size_t host = scheme + 3;
    size_t end = u.find_first_of("/?#", host);
    // Searches backwards from the first '/', '?' or '#' after the host, so an '@' in the path or
    // query is never taken for the login separator.
    size_t at = u.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= host) {
        size_t colon = u.find(':', host);
        if (colon != std::string::npos && colon < at)
            u.replace(colon + 1, at - colon - 1, "***");
    }
    return printable(u.c_str());
}

const char *mask(const char *secret)
{
    // Shows only whether a secret was given, never its length.
    return secret && *secret ? "***" : "";
}

/* Writes a diagnostic file mode 0600, never through a planted link. */
void write_private(const char *camera_path, const std::string &text)
{
    // O_NOFOLLOW makes the open fail when the path is a symbolic link; O_TRUNC drops the previous
    // request's text.
    int fd = open(cam_path(camera_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    // The mode given to open only applies when the file is created, so fchmod also narrows a file
    // that already existed; if it fails, nothing is written.
    if (fchmod(fd, 0600) == 0) {
        ssize_t n = write(fd, text.data(), text.size());
        (void)n;
    }
    close(fd);
}

bool has_proxy(const web_request *r)
{
    return r->proxy && *r->proxy;
}

std::string describe(int slot, const web_request *r)
{
    std::string d = "request " + std::to_string(slot) + ": " + (r->body ? "POST " : "GET ") + masked_url(r->url) + "\n";
    d += "user: " + printable(field_or_empty(r->user)) + " password: " + mask(r->pass) + "\n";
    if (has_proxy(r))
        d += "proxy: " + printable(r->proxy) + ":" + std::to_string(r->proxy_port) +
             " user: " + printable(field_or_empty(r->proxy_user)) + " password: " + mask(r->proxy_pass) + "\n";
    d += "insecure: " + std::to_string(r->insecure ? 1 : 0) + "\n";
    if (r->body)
        d += "data bytes: " + std::to_string(r->body_len) + "\n";
    return d;
}

// libcurl's write callback: returning fewer bytes than offered makes libcurl end the transfer with
// a write error. Example: with 1,048,000 bytes held, a 1,000-byte chunk would reach 1,049,000,
// which is above 1,048,576, so it is refused.
size_t on_data(char *data, size_t size, size_t count, void *user)
{
    client_state *c = (client_state *)user;
    size_t n = size * count;
    if (c->reply.size() + n > WEB_CLIENT_MAX_REPLY) {
        c->too_large = true;
        return 0;
    }
    c->reply.append(data, n);
    return n;
}

// Called only because set_options turns progress reporting on; a non-zero return makes libcurl
// abort the transfer at once.
int on_progress(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return g_abort.load() ? 1 : 0;
}

const char *reply_text(const char *text, size_t *outlen)
{
    // Error texts are copied into the thread's reply, so they follow the same lifetime rule as
    // real replies.
    t_client.reply = text;
    *outlen = t_client.reply.size();
    return t_client.reply.c_str();
}

/* Incomplete: a proxy host without a port, or only one half of its login. */
bool proxy_incomplete(const web_request *r)
{
    if (!has_proxy(r))
        return false;
    bool user = r->proxy_user && *r->proxy_user;
    bool pass = r->proxy_pass && *r->proxy_pass;
    // Example: proxy "p" with port 0 is incomplete; port 3128 with user "a" and an empty password
    // is incomplete; port 3128 with neither user nor password is complete.
    return r->proxy_port <= 0 || user != pass;
}

// Runs after curl_easy_reset or on a fresh handle, so no option of the previous request carries
// over; every option a request needs must be set here.
void set_options(CURL *curl, const web_request *r, int timeout)
{
    curl_easy_setopt(curl, CURLOPT_URL, r->url);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Limits the first request and every redirect to http and https.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Makes an HTTP status of 400 or more a transfer error (curl code 22) instead of a reply.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, (long)timeout);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t_client);
    // Progress reporting must be on, or on_progress is never called and web_client_abort cannot
    // stop a transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    const char *user = field_or_empty(r->user), *pass = field_or_empty(r->pass);
    // A user without a password, or a password without a user, sends no login at all.
    if (*user && *pass) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, pass);
    }
    if (r->body) {
        // With an explicit size, libcurl sends body_len bytes as they are and does not stop at a
        // zero byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)r->body_len);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r->body);
    }
    if (has_proxy(r)) {
        curl_easy_setopt(curl, CURLOPT_PROXY, r->proxy);
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, r->proxy_port);
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        // proxy_incomplete has already rejected a proxy user without a password, so the password
        // here is non-empty.
        if (r->proxy_user && *r->proxy_user) {
            curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, r->proxy_user);
            curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, field_or_empty(r->proxy_pass));
        }
    } else {
        /* Only the configured proxy: none from the environment. */
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    }
    if (r->insecure) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CAINFO, cam_path(WEB_CLIENT_CA_BUNDLE).c_str());
    }
}

} // namespace

void web_client_abort(int on)
{
    g_abort = on ? 1 : 0;
}

const char *web_client_send(const web_request *req, size_t *outlen)
{
    // outlen is optional: a null pointer is pointed at a local so every path below can write
    // through it.
    size_t ignored = 0;
    if (!outlen)
        outlen = &ignored;
    if (!req || !req->url)
        return reply_text("Syntax error! (no url)", outlen);
    if (proxy_incomplete(req))
        return reply_text("Incomplete proxy settings!", outlen);
    if (strncmp(req->url, "http://", 7) != 0 && strncmp(req->url, "https://", 8) != 0)
        return reply_text("Bad url!", outlen);
    int timeout = req->timeout <= 0 ? 10 : req->timeout;

    // libcurl's global setup runs once per process, before any thread creates its first handle.
    std::call_once(g_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!t_client.curl)
        t_client.curl = curl_easy_init();
    else
        curl_easy_reset(t_client.curl);
    // Written in curl's own "curl: (N) ..." form, so callers that test that prefix treat it as a
    // transfer failure.
    if (!t_client.curl)
        return reply_text("curl: (27) Out of memory", outlen);

    int slot;
    {
        // Taken under the lock, so concurrent requests get distinct numbers.
        std::lock_guard<std::mutex> guard(g_slot_lock);
        slot = g_slot;
        g_slot = (g_slot + 1) % WEB_CLIENT_SLOTS;
    }
    // The error buffer lives on this stack frame; it is registered for this transfer only, and the
    // next reset removes it.
    char errbuf[CURL_ERROR_SIZE] = "";
    set_options(t_client.curl, req, timeout);
    curl_easy_setopt(t_client.curl, CURLOPT_ERRORBUFFER, errbuf);
    /* No "Expect: 100-continue" wait before the body: servers that do not
     * answer it would cost a second per document. */
    struct curl_slist *headers = curl_slist_append(nullptr, "Expect:");
    // The header list must outlive curl_easy_perform, so it is freed only after the transfer.
    curl_easy_setopt(t_client.curl, CURLOPT_HTTPHEADER, headers);
    t_client.reply.clear();
    t_client.too_large = false;
    CURLcode rc = curl_easy_perform(t_client.curl);
    curl_slist_free_all(headers);

    std::string message;
    if (rc != CURLE_OK) {
        char text[CURL_ERROR_SIZE + 64];
        // Example: a reply cut off by on_data gives "curl: (23) Reply larger than 1048576 bytes"
        // rather than libcurl's write error text.
        if (t_client.too_large)
            snprintf(text, sizeof text, "curl: (%d) Reply larger than %d bytes", (int)rc, WEB_CLIENT_MAX_REPLY);
        else
            snprintf(text, sizeof text, "curl: (%d) %s", (int)rc, *errbuf ? errbuf : curl_easy_strerror(rc));
        message = text;
    }
    {
        // Both files are written under one lock, so they describe the same request; on success the
        // message file is left empty.
        std::lock_guard<std::mutex> guard(g_slot_lock);
        write_private(WEB_CLIENT_LATEST, describe(slot, req));
        write_private(WEB_CLIENT_MESSAGE, message.empty() ? message : printable(message.c_str()) + "\n");
    }
    // On failure any partial body in the reply is replaced by the error text.
    if (rc != CURLE_OK)
        return reply_text(message.c_str(), outlen);
    *outlen = t_client.reply.size();
    return t_client.reply.c_str();
}
