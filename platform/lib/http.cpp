/* http: SCGI server on a Unix socket that hands the web server's requests to
 * the application's handler (see http.h). Connections are accepted on the
 * GLib main loop and each is served on a worker thread, so a page that waits
 * (a slow network test, a large export) never holds up another request. */
#include "platform/lib/http.h"

#include "platform/lib/camlog.h"
#include "platform/lib/camroot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib-unix.h>
#include <grp.h>
#include <poll.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#define SOCKET_PATH "/var/run/viru.scgi"

struct ov_http_handler {
    int fd;
    std::string path;
    GSource *source;
    ov_http_request_fn fn;
    gpointer user;
    /* The workers and the connections waiting for one; the connections
     * being served, so that the handler's end can cut a slow client short
     * instead of waiting out its timeout. All under `lock`. */
    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::thread> workers;
    std::deque<int> waiting;
    int idle;
    std::set<int> open_fds;
    bool closing;
};

/* Requests served at once. The web server limits each client to 32
 * concurrent requests; room for more than one such client keeps a second
 * client's short requests from queueing behind the first one's downloads.
 * Workers start as they are needed and stay; beyond this many, connections
 * wait their turn. */
#define OV_HTTP_WORKERS 48

static void http_log(const char *fmt, const char *arg)
{
    char text[512];
    int n = snprintf(text, sizeof text, "http: ");
    snprintf(text + n, sizeof text - (size_t)n, fmt, arg);
    camlog_write(LOG_WARNING, text);
}

/* Waits until fd is ready for events or the deadline (monotonic µs) passes. */
static bool wait_ready(int fd, short events, gint64 deadline)
{
    for (;;) {
        gint64 left = (deadline - g_get_monotonic_time()) / 1000;
        if (left <= 0)
            return false;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, (int)left);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

static bool read_exact(int fd, char *buf, size_t n, gint64 deadline)
{
    size_t got = 0;
    while (got < n) {
        if (!wait_ready(fd, POLLIN, deadline))
            return false;
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
            return false;
        if (r > 0)
            got += (size_t)r;
    }
    return true;
}

static bool write_all(int fd, const char *buf, size_t n, gint64 deadline)
{
    size_t put = 0;
    while (put < n) {
        if (!wait_ready(fd, POLLOUT, deadline))
            return false;
        ssize_t r = send(fd, buf + put, n - put, MSG_NOSIGNAL);
        if (r < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        if (r > 0)
            put += (size_t)r;
    }
    return true;
}

/* A decimal number made of digits only, at most max; -1 otherwise. */
static long parse_length(const char *text, long max)
{
    if (!text || !*text)
        return -1;
    long v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
        if (v > max)
            return -1;
    }
    return v;
}

/* Reads the netstring of SCGI headers into a table; null on a malformed or
 * too slow request. */
static GHashTable *read_headers(int fd, gint64 deadline)
{
    char digits[16];
    size_t nd = 0;
    for (;;) {
        char c;
        if (!read_exact(fd, &c, 1, deadline))
            return nullptr;
        if (c == ':')
            break;
        if (c < '0' || c > '9' || nd + 1 >= sizeof digits)
            return nullptr;
        digits[nd++] = c;
    }
    digits[nd] = 0;
    long len = parse_length(digits, OV_HTTP_MAX_HEADERS);
    if (len <= 0)
        return nullptr;
    std::vector<char> block((size_t)len + 1);
    if (!read_exact(fd, block.data(), (size_t)len + 1, deadline) || block[(size_t)len] != ',')
        return nullptr;
    GHashTable *params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    size_t at = 0;
    while (at < (size_t)len) {
        const char *name = block.data() + at;
        size_t nlen = strnlen(name, (size_t)len - at);
        if (at + nlen >= (size_t)len)
            break;
        const char *value = name + nlen + 1;
        size_t vstart = at + nlen + 1;
        size_t vlen = strnlen(value, (size_t)len - vstart);
        if (vstart + vlen >= (size_t)len)
            break;
        if (!g_hash_table_contains(params, name))
            g_hash_table_insert(params, g_strndup(name, nlen), g_strndup(value, vlen));
        at = vstart + vlen + 1;
    }
    return params;
}

static const char *find_header_end(const char *data, size_t len, size_t *sep_len)
{
    const char *crlf = (const char *)memmem(data, len, "\r\n\r\n", 4);
    const char *lf = (const char *)memmem(data, len, "\n\n", 2);
    if (crlf && (!lf || crlf <= lf)) {
        *sep_len = 4;
        return crlf;
    }
    *sep_len = 2;
    return lf;
}

GBytes *ov_http_cgi_reply(const void *reply, size_t len)
{
    const char *data = (const char *)reply;
    size_t sep = 0;
    const char *end = data ? find_header_end(data, len, &sep) : nullptr;
    if (!end) {
        static const char bad[] = "Status: 502 Bad Gateway\r\nContent-Type: text/plain\r\n\r\nThe application sent no reply.\n";
        return g_bytes_new_static(bad, sizeof bad - 1);
    }
    if (len < 5 || strncmp(data, "HTTP/", 5) != 0)
        return g_bytes_new(data, len);
    /* "HTTP/1.1 204 No Content\r\n..." -> "Status: 204 No Content\r\n..." */
    const char *line_end = (const char *)memchr(data, '\n', (size_t)(end - data) + sep);
    const char *space = (const char *)memchr(data, ' ', (size_t)(line_end - data));
    std::string status = space ? std::string(space + 1, line_end) : std::string("200 OK");
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n'))
        status.pop_back();
    std::string out = "Status: " + status + "\r\n";
    out.append(line_end + 1, data + len);
    return g_bytes_new(out.data(), out.size());
}

static void serve(ov_http_handler *h, int fd)
{
    gint64 deadline = g_get_monotonic_time() + (gint64)OV_HTTP_CLIENT_TIMEOUT_S * G_USEC_PER_SEC;
    GHashTable *params = read_headers(fd, deadline);
    if (!params) {
        http_log("dropped a malformed or slow request%s", "");
        return;
    }
    const char *cl = (const char *)g_hash_table_lookup(params, "CONTENT_LENGTH");
    long body_len = cl && *cl ? parse_length(cl, OV_HTTP_MAX_BODY) : 0;
    if (body_len < 0) {
        static const char big[] = "Status: 413 Payload Too Large\r\nContent-Type: text/plain\r\n\r\nRequest too large.\n";
        write_all(fd, big, sizeof big - 1, deadline);
        g_hash_table_unref(params);
        return;
    }
    std::vector<char> body((size_t)body_len + 1, 0);
    if (body_len > 0 && !read_exact(fd, body.data(), (size_t)body_len, deadline)) {
        http_log("dropped a request whose body did not arrive%s", "");
        g_hash_table_unref(params);
        return;
    }
    const char *qs = (const char *)g_hash_table_lookup(params, "QUERY_STRING");
    const char *query = body_len > 0 ? body.data() : (qs ? qs : "");
    const char *path = (const char *)g_hash_table_lookup(params, "SCRIPT_NAME");
    const char *method = (const char *)g_hash_table_lookup(params, "REQUEST_METHOD");

    GOutputStream *mem = g_memory_output_stream_new_resizable();
    h->fn(path ? path : "", method ? method : "GET", query, params, mem, h->user);
    g_output_stream_close(mem, nullptr, nullptr);
    GMemoryOutputStream *m = G_MEMORY_OUTPUT_STREAM(mem);
    GBytes *reply = ov_http_cgi_reply(g_memory_output_stream_get_data(m), g_memory_output_stream_get_data_size(m));
    g_object_unref(mem);
    g_hash_table_unref(params);

    gsize n = 0;
    const char *bytes = (const char *)g_bytes_get_data(reply, &n);
    /* The reply deadline starts when the reply is ready: a slow page must not
     * eat the client's time. */
    deadline = g_get_monotonic_time() + (gint64)OV_HTTP_CLIENT_TIMEOUT_S * G_USEC_PER_SEC;
    if (!write_all(fd, bytes, n, deadline))
        http_log("a client did not take its reply%s", "");
    g_bytes_unref(reply);
}

/* One connection on a worker thread. Closed under the lock: the
 * descriptor's number is never reused while the end of the handler may
 * still cut it. */
static void serve_connection(ov_http_handler *h, int fd)
{
    serve(h, fd);
    std::lock_guard<std::mutex> hold(h->lock);
    h->open_fds.erase(fd);
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

static void worker(ov_http_handler *h)
{
    std::unique_lock<std::mutex> hold(h->lock);
    for (;;) {
        h->idle++;
        h->wake.wait(hold, [h] { return h->closing || !h->waiting.empty(); });
        h->idle--;
        if (h->waiting.empty())
            return; /* closing, nothing left to answer */
        int fd = h->waiting.front();
        h->waiting.pop_front();
        if (h->closing)
            shutdown(fd, SHUT_RDWR);
        h->open_fds.insert(fd);
        hold.unlock();
        serve_connection(h, fd);
        hold.lock();
    }
}

static gboolean on_connection(gint listen_fd, GIOCondition, gpointer data)
{
    ov_http_handler *h = (ov_http_handler *)data;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return G_SOURCE_CONTINUE;
    std::lock_guard<std::mutex> hold(h->lock);
    h->waiting.push_back(fd);
    if (h->idle < (int)h->waiting.size() && h->workers.size() < OV_HTTP_WORKERS) {
        try {
            h->workers.emplace_back(worker, h);
        } catch (const std::system_error &) {
            /* No thread to be had: the running workers take it in turn. */
            if (h->workers.empty()) {
                h->waiting.pop_back();
                http_log("no worker thread for a request%s", "");
                close(fd);
                return G_SOURCE_CONTINUE;
            }
        }
    }
    h->wake.notify_one();
    return G_SOURCE_CONTINUE;
}

ov_http_handler *ov_http_handler_new_at(const char *socket_path, ov_http_request_fn fn, gpointer user)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (!fn || !socket_path || strlen(socket_path) >= sizeof addr.sun_path) {
        http_log("socket path unusable: %s", socket_path ? socket_path : "(null)");
        return nullptr;
    }
    strcpy(addr.sun_path, socket_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return nullptr;
    unlink(socket_path);
    /* Only the web server may connect: the socket carries the access level
     * the web server vouches for. Its workers run unprivileged in the group
     * named by VIRU_WEB_GROUP; without one they run as this user. */
    const char *group = getenv("VIRU_WEB_GROUP");
    struct group *gr = group && *group ? getgrnam(group) : nullptr;
    if (group && *group && !gr)
        http_log("no such group %s: the socket stays private", group);
    mode_t old = umask(0177);
    int rc = bind(fd, (struct sockaddr *)&addr, sizeof addr);
    umask(old);
    if (rc == 0 && gr && (chown(socket_path, (uid_t)-1, gr->gr_gid) != 0 || chmod(socket_path, 0660) != 0))
        http_log("cannot hand the socket to group %s", group);
    /* A full backlog refuses connections at once, and the web server answers
     * 502: pending requests queue here instead, each served in turn. */
    if (rc != 0 || listen(fd, SOMAXCONN) != 0) {
        http_log("cannot listen on %s", socket_path);
        close(fd);
        return nullptr;
    }
    ov_http_handler *h = new ov_http_handler{fd, socket_path, nullptr, fn, user, {}, {}, {}, {}, 0, {}, false};
    h->source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(h->source, (GSourceFunc)(void (*)(void))on_connection, h, nullptr);
    g_source_attach(h->source, nullptr);
    return h;
}

ov_http_handler *ov_http_handler_new(ov_http_request_fn fn, gpointer user)
{
    return ov_http_handler_new_at(cam_path(SOCKET_PATH).c_str(), fn, user);
}

void ov_http_handler_free(ov_http_handler *h)
{
    if (!h)
        return;
    g_source_destroy(h->source);
    g_source_unref(h->source);
    /* The workers end once the connections already accepted are done with;
     * a client still sending its request or still taking its reply is cut
     * off rather than waited for (a stopping service has seconds, not
     * minutes). */
    {
        std::lock_guard<std::mutex> hold(h->lock);
        h->closing = true;
        for (int fd : h->open_fds)
            shutdown(fd, SHUT_RDWR);
        h->wake.notify_all();
    }
    for (std::thread &t : h->workers)
        t.join();
    close(h->fd);
    unlink(h->path.c_str());
    delete h;
}
