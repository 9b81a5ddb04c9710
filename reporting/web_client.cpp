/* web_client: the outbound HTTP client (see web_client.h). The request text
 * is cut into its fields, checked, and carried out with libcurl on a handle
 * that each calling thread keeps, so a reporter posting one document a
 * second reuses its connection. */
#include "reporting/web_client.h"

#include "config/param.h"
#include "config/settings.h"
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

enum field {
    F_URL,
    F_NAME,
    F_PASS,
    F_CMETHOD,
    F_DATA,
    F_PROXY,
    F_PROXYPORT,
    F_PROXYNAME,
    F_PROXYPASS,
    F_PROXYEXTRAS,
    F_INSECURE,
    F_COUNT
};

const char *const markers[F_COUNT] = {"&url=",       "&name=",      "&pass=",      "&cmethod=",
                                      "&data=",      "&proxy=",     "&proxyport=", "&proxyname=",
                                      "&proxypass=", "&proxyextras=", "&insecure="};

/* One thread's transfer handle and reply, alive until the thread ends. */
struct client_state {
    CURL *curl = nullptr;
    std::string reply;
    bool too_large = false;
    ~client_state()
    {
        if (curl)
            curl_easy_cleanup(curl);
    }
};

thread_local client_state t_client;
std::atomic<int> g_abort{0};
std::mutex g_slot_lock; /* the slot counter and the diagnostic files */
int g_slot = 0;
std::once_flag g_global_once;

/* Locates every marker first, then cuts: a value ends at the next marker
 * anywhere in the text. Missing fields stay null. */
void cut_fields(char *text, const char *values[F_COUNT])
{
    char *found[F_COUNT];
    for (int k = 0; k < F_COUNT; k++)
        found[k] = strstr(text, markers[k]);
    for (int k = 0; k < F_COUNT; k++)
        values[k] = found[k] ? found[k] + strlen(markers[k]) : nullptr;
    for (int k = 0; k < F_COUNT; k++)
        if (found[k])
            *found[k] = 0;
}

const char *field_or_empty(const char *v)
{
    return v ? v : "";
}

/* Text for a diagnostic file: control characters as \xHH so a value
 * cannot forge lines. */
std::string printable(const char *text)
{
    std::string out;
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
    size_t scheme = u.find("://");
    if (scheme == std::string::npos)
        return printable(url);
    size_t host = scheme + 3;
    size_t end = u.find_first_of("/?#", host);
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
    return secret && *secret ? "***" : "";
}

/* Writes a diagnostic file mode 0600, never through a planted link. */
void write_private(const char *camera_path, const std::string &text)
{
    int fd = open(cam_path(camera_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    if (fchmod(fd, 0600) == 0) {
        ssize_t n = write(fd, text.data(), text.size());
        (void)n;
    }
    close(fd);
}

std::string describe(int slot, bool post, const char *v[F_COUNT], int insecure)
{
    std::string d = "request " + std::to_string(slot) + ": " + (post ? "POST " : "GET ") + masked_url(v[F_URL]) + "\n";
    d += "user: " + printable(field_or_empty(v[F_NAME])) + " password: " + mask(v[F_PASS]) + "\n";
    if (v[F_PROXY] && *v[F_PROXY])
        d += "proxy: " + printable(v[F_PROXY]) + ":" + printable(field_or_empty(v[F_PROXYPORT])) +
             " user: " + printable(field_or_empty(v[F_PROXYNAME])) + " password: " + mask(v[F_PROXYPASS]) + "\n";
    d += "insecure: " + std::to_string(insecure) + "\n";
    if (post)
        d += "data bytes: " + std::to_string(strlen(field_or_empty(v[F_DATA]))) + "\n";
    return d;
}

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

int on_progress(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return g_abort.load() ? 1 : 0;
}

const char *reply_text(const char *text, size_t *outlen)
{
    t_client.reply = text;
    *outlen = t_client.reply.size();
    return t_client.reply.c_str();
}

/* Incomplete: a proxy host without a port, or only one half of its login. */
bool proxy_incomplete(const char *v[F_COUNT])
{
    if (!v[F_PROXY] || !*v[F_PROXY])
        return false;
    bool user = v[F_PROXYNAME] && *v[F_PROXYNAME];
    bool pass = v[F_PROXYPASS] && *v[F_PROXYPASS];
    return !v[F_PROXYPORT] || !*v[F_PROXYPORT] || user != pass;
}

void set_options(CURL *curl, bool post, const char *v[F_COUNT], int insecure, int timeout)
{
    curl_easy_setopt(curl, CURLOPT_URL, v[F_URL]);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, (long)timeout);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t_client);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    const char *user = field_or_empty(v[F_NAME]), *pass = field_or_empty(v[F_PASS]);
    if (*user && *pass) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, pass);
    }
    if (post) {
        const char *data = v[F_DATA];
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)strlen(data));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
    }
    if (v[F_PROXY] && *v[F_PROXY]) {
        curl_easy_setopt(curl, CURLOPT_PROXY, v[F_PROXY]);
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, strtol(v[F_PROXYPORT], nullptr, 10));
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        if (v[F_PROXYNAME] && *v[F_PROXYNAME]) {
            curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, v[F_PROXYNAME]);
            curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, field_or_empty(v[F_PROXYPASS]));
        }
    } else {
        /* Only the configured proxy: none from the environment. */
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    }
    if (insecure) {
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

const char *web_client_ext(int reserved, char *description, size_t *outlen, int timeout)
{
    (void)reserved;
    size_t ignored = 0;
    if (!outlen)
        outlen = &ignored;
    const char *v[F_COUNT];
    cut_fields(description ? description : (char *)"", v);
    if (!v[F_URL])
        return reply_text("Syntax error! (no url)", outlen);
    bool post = v[F_CMETHOD] && strncasecmp(v[F_CMETHOD], "POST", 4) == 0;
    if (post && !v[F_DATA])
        return reply_text("Syntax error (no post data)!", outlen);
    if (proxy_incomplete(v))
        return reply_text("Incomplete proxy settings!", outlen);
    if (strncmp(v[F_URL], "http://", 7) != 0 && strncmp(v[F_URL], "https://", 8) != 0)
        return reply_text("Bad url!", outlen);

    int insecure = settings_int(SET_WR_ALLOW_INSECURE);
    if (v[F_INSECURE])
        insecure = atoi(v[F_INSECURE]);
    if (timeout <= 0)
        timeout = 10;

    std::call_once(g_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!t_client.curl)
        t_client.curl = curl_easy_init();
    else
        curl_easy_reset(t_client.curl);
    if (!t_client.curl)
        return reply_text("curl: (27) Out of memory", outlen);

    int slot;
    {
        std::lock_guard<std::mutex> guard(g_slot_lock);
        slot = g_slot;
        g_slot = (g_slot + 1) % WEB_CLIENT_SLOTS;
    }
    char errbuf[CURL_ERROR_SIZE] = "";
    set_options(t_client.curl, post, v, insecure, timeout);
    curl_easy_setopt(t_client.curl, CURLOPT_ERRORBUFFER, errbuf);
    /* No "Expect: 100-continue" wait before the body: servers that do not
     * answer it would cost a second per document. */
    struct curl_slist *headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(t_client.curl, CURLOPT_HTTPHEADER, headers);
    t_client.reply.clear();
    t_client.too_large = false;
    CURLcode rc = curl_easy_perform(t_client.curl);
    curl_slist_free_all(headers);

    std::string message;
    if (rc != CURLE_OK) {
        char text[CURL_ERROR_SIZE + 64];
        if (t_client.too_large)
            snprintf(text, sizeof text, "curl: (%d) Reply larger than %d bytes", (int)rc, WEB_CLIENT_MAX_REPLY);
        else
            snprintf(text, sizeof text, "curl: (%d) %s", (int)rc, *errbuf ? errbuf : curl_easy_strerror(rc));
        message = text;
    }
    {
        std::lock_guard<std::mutex> guard(g_slot_lock);
        write_private(WEB_CLIENT_LATEST, describe(slot, post, v, insecure));
        write_private(WEB_CLIENT_MESSAGE, message.empty() ? message : printable(message.c_str()) + "\n");
    }
    if (rc != CURLE_OK)
        return reply_text(message.c_str(), outlen);
    *outlen = t_client.reply.size();
    return t_client.reply.c_str();
}
