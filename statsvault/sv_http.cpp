/* sv_http: libmicrohttpd glue for sv_api. */
#include "statsvault/sv_http.h"

#include "statsvault/sv_api.h"
#include "statsvault/sv_api_internal.h"
#include "statsvault/sv_text.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

using sv_clock = std::chrono::steady_clock;

/* A connection the watchdog looks after. */
struct sv_watched {
    // The socket descriptor, taken from MHD when the connection starts. The watchdog only shuts it
    // and never closes it, so closing stays with MHD.
    int fd = -1;
    // Set when the connection starts and reset in on_completed after each reply. On a kept-alive
    // connection, each request's deadline therefore counts from the end of the previous reply.
    sv_clock::time_point since; /* start of the request being received */
    // Set once the socket is shut. The watchdog still sees the connection every 250 ms until MHD
    // reports it closed, and this flag keeps it from shutting the socket again.
    bool cut = false;
};

// Shared by the MHD threads and the watchdog. lock guards stopping and connections, and the
// watchdog sleeps on wake between rounds.
struct sv_http {
    MHD_Daemon *daemon = nullptr;
    const sv_api *api = nullptr;
    size_t body_limit = 0;
    // Replaced in sv_http_start, where a configured 0 becomes 1 second.
    std::chrono::seconds deadline{30};
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    // Keyed by MHD's connection pointer: added by on_connection when a connection starts, erased
    // when it closes.
    std::map<MHD_Connection *, sv_watched> connections;
    std::thread watchdog;
    // The MHD option array points at these strings' c_str(). They live in this struct, which is
    // deleted only after MHD_stop_daemon.
    std::string tls_cert, tls_key; /* kept while the daemon runs */
};

namespace
{

/* One request while its body arrives. */
struct pending {
    std::string body;
    // Once set, every further chunk is dropped rather than appended. Memory stays at body_limit
    // while the client sends the rest.
    bool too_big = false;
};

// Collects the query arguments for MHD_get_connection_values. emplace keeps the first value of a
// repeated key, and a key without a value gets "".
MHD_Result add_arg(void *cls, enum MHD_ValueKind, const char *key, const char *value)
{
    auto *args = (std::map<std::string, std::string> *)cls;
    if (key)
        args->emplace(key, value ? value : "");
    return MHD_YES;
}

/* The client's address as text (IPv4 or IPv6), "" when unknown. */
std::string client_address(MHD_Connection *conn)
{
    // Addresses of other families leave text empty, so "" comes back for them too.
    const MHD_ConnectionInfo *info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "";
    if (!info || !info->client_addr)
        return "";
    if (info->client_addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &((const sockaddr_in *)info->client_addr)->sin_addr, text, sizeof text);
    else if (info->client_addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &((const sockaddr_in6 *)info->client_addr)->sin6_addr, text, sizeof text);
    return text;
}

// MUST_COPY copies the body into the response, so r may go away at once. Returning MHD_NO when the
// response cannot be made tells MHD to close the connection.
MHD_Result send(MHD_Connection *conn, const sv_response &r)
{
    MHD_Response *resp =
        MHD_create_response_from_buffer(r.body.size(), (void *)r.body.data(), MHD_RESPMEM_MUST_COPY);
    if (!resp)
        return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.type.c_str());
    for (const auto &h : r.headers)
        MHD_add_response_header(resp, h.first.c_str(), h.second.c_str());
    MHD_Result ok = MHD_queue_response(conn, (unsigned)r.status, resp);
    MHD_destroy_response(resp);
    return ok;
}

MHD_Result too_large(MHD_Connection *conn, size_t limit)
{
    sv_response r;
    r.status = 413;
    r.body = "error: the body is larger than " + std::to_string(limit) + " bytes\n";
    /* The rest of the body is never read; the connection closes after this. */
    r.headers.push_back({"Connection", "close"});
    return send(conn, r);
}

// MHD calls this several times per request. The first call has *con_cls null: it allocates the
// pending body and checks Content-Length. Calls with data append to the body. The last call, with
// size 0, hands the request to sv_api_handle.
MHD_Result on_request(void *cls, MHD_Connection *conn, const char *url, const char *method, const char *,
                      const char *upload_data, size_t *upload_data_size, void **con_cls)
{
    sv_http *h = (sv_http *)cls;
    pending *p = (pending *)*con_cls;
    if (!p) {
        p = new pending;
        *con_cls = p;
        const char *length = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // A Content-Length longer than 12 characters is refused whatever its digits, so no value
        // too large for strtoull reaches it. Example: limit 16384 and "16385" gives 413 before any
        // body byte is read.
        if (length && strlen(length) > 12)
            return too_large(conn, h->body_limit);
        if (length && strtoull(length, nullptr, 10) > h->body_limit)
            return too_large(conn, h->body_limit);
        return MHD_YES;
    }
    // Setting *upload_data_size to 0 marks the chunk consumed, which MHD needs before it delivers
    // the next one.
    if (*upload_data_size) {
        // Example: limit 16384, 16000 bytes held, and a 500-byte chunk arrives. 16500 exceeds the
        // limit, so too_big is set and nothing more is kept.
        if (!p->too_big && p->body.size() + *upload_data_size <= h->body_limit)
            p->body.append(upload_data, *upload_data_size);
        else
            p->too_big = true;
        *upload_data_size = 0;
        return MHD_YES;
    }
    // Refuses at the end a body that passed the limit without announcing its length.
    if (p->too_big)
        return too_large(conn, h->body_limit);
    sv_request req;
    req.method = method ? method : "";
    req.path = url ? url : "";
    MHD_get_connection_values(conn, MHD_GET_ARGUMENT_KIND, add_arg, &req.args);
    const char *auth = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    req.authorization = auth ? auth : "";
    req.client = client_address(conn);
    // swap hands the body over without copying. The pending record is freed in on_completed.
    req.body.swap(p->body);
    sv_response resp;
    sv_api_handle(h->api, req, &resp);
    return send(conn, resp);
}

// Runs for every finished request, including those refused on the first call, so each pending
// record is freed here.
void on_completed(void *cls, MHD_Connection *conn, void **con_cls, enum MHD_RequestTerminationCode)
{
    delete (pending *)*con_cls;
    *con_cls = nullptr;
    /* The next request on this connection gets a deadline of its own. */
    sv_http *h = (sv_http *)cls;
    // The watchdog reads since under this same lock.
    std::lock_guard<std::mutex> hold(h->lock);
    auto it = h->connections.find(conn);
    if (it != h->connections.end())
        it->second.since = sv_clock::now();
}

/* libmicrohttpd's own lines (a malformed request, a closed connection) go
 * through the server's capped log like every other line. */
void on_mhd_log(void *cls, const char *format, va_list args)
{
    // vsnprintf cuts the line to 511 bytes. Trailing CR/LF are then stripped so the message stays
    // on one log line.
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = 0;
    sv_api_log(((sv_http *)cls)->api, "http: %s", sv_log_text(line, 300).c_str());
}

/* MHD tells of a closed connection before it closes the socket, so the
 * watchdog, which shuts sockets under the same lock, never touches a
 * descriptor that was closed and handed out again. */
void on_connection(void *cls, MHD_Connection *conn, void **, enum MHD_ConnectionNotificationCode code)
{
    sv_http *h = (sv_http *)cls;
    std::lock_guard<std::mutex> hold(h->lock);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        h->connections.erase(conn);
        return;
    }
    // If MHD gives no descriptor, the connection is simply not watched.
    const MHD_ConnectionInfo *info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info)
        h->connections[conn] = {info->connect_fd, sv_clock::now(), false};
}

/* Shuts the socket of every request past its deadline; MHD then sees the
 * connection end and closes it. */
void watch(sv_http *h)
{
    // Holds the lock except while waiting. It wakes every 250 ms, or when sv_http_stop notifies.
    // With a 30 s deadline, a request is shut between 30 and about 30.25 s after since.
    std::unique_lock<std::mutex> hold(h->lock);
    while (!h->stopping) {
        h->wake.wait_for(hold, std::chrono::milliseconds(250));
        sv_clock::time_point now = sv_clock::now();
        for (auto &c : h->connections)
            if (!c.second.cut && now - c.second.since > h->deadline) {
                // shutdown rather than close, so the descriptor stays valid and MHD still closes
                // it itself.
                shutdown(c.second.fd, SHUT_RDWR);
                c.second.cut = true;
            }
    }
}

} // namespace

int sv_http_start(const sv_api *api, const sv_http_config &cfg, sv_http **out, uint16_t *port, std::string *why)
{
    *out = nullptr;
    // Only IPv4: this address is bound through MHD_OPTION_SOCK_ADDR.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(cfg.port);
    if (inet_pton(AF_INET, cfg.address.c_str(), &addr.sin_addr) != 1) {
        *why = "not an IPv4 address: " + cfg.address;
        return 1;
    }
    sv_http *h = new sv_http;
    h->api = api;
    h->body_limit = cfg.body_limit;
    // A deadline of 0 would cut every request at once, so it becomes 1 second.
    h->deadline = std::chrono::seconds(cfg.deadline_s ? cfg.deadline_s : 1);
    bool tls = !cfg.tls_cert.empty() || !cfg.tls_key.empty();
    // TLS is wanted when either text is given. It then needs both texts and a libmicrohttpd built
    // with TLS.
    if (tls && (cfg.tls_cert.empty() || cfg.tls_key.empty() || MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)) {
        *why = cfg.tls_cert.empty() || cfg.tls_key.empty() ? "HTTPS needs both a certificate and its key"
                                                           : "this libmicrohttpd has no TLS";
        delete h;
        return 1;
    }
    // Copied into h before the option array is built, because the array points into h's strings.
    h->tls_cert = cfg.tls_cert;
    h->tls_key = cfg.tls_key;
    /* The certificate and key, as an option array that ends at once without
     * TLS. */
    MHD_OptionItem tls_options[] = {
        {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, (void *)h->tls_cert.c_str()},
        {tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, (void *)h->tls_key.c_str()},
        {MHD_OPTION_END, 0, nullptr},
    };
    // An internal polling thread pool of cfg.threads threads (0 becomes 1) using epoll. Every
    // callback gets h as its context.
    h->daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG | (tls ? MHD_USE_TLS : 0), cfg.port,
        nullptr, nullptr, on_request, h, MHD_OPTION_EXTERNAL_LOGGER, on_mhd_log, h, MHD_OPTION_ARRAY, tls_options,
        MHD_OPTION_SOCK_ADDR, (const struct sockaddr *)&addr, MHD_OPTION_THREAD_POOL_SIZE,
        (unsigned)(cfg.threads ? cfg.threads : 1), MHD_OPTION_CONNECTION_TIMEOUT, cfg.timeout_s,
        MHD_OPTION_CONNECTION_LIMIT, cfg.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, cfg.per_client,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, h, MHD_OPTION_NOTIFY_CONNECTION, on_connection, h,
        MHD_OPTION_END);
    if (!h->daemon) {
        *why = "cannot listen on " + cfg.address + ":" + std::to_string(cfg.port) +
               (tls ? " (in use, or the certificate and key do not go together?)" : " (in use?)");
        delete h;
        return 1;
    }
    // Started only after the daemon is up, so the failure paths above delete h without a thread to
    // join.
    h->watchdog = std::thread(watch, h);
    // With port 0, the bound port is read back from the daemon. cfg.port is the fallback when MHD
    // cannot tell.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(h->daemon, MHD_DAEMON_INFO_BIND_PORT);
    *port = info ? info->port : cfg.port;
    *out = h;
    return 0;
}

// Joins the watchdog first, then stops the daemon. The close callbacks MHD runs while stopping
// take h->lock, which the joined watchdog no longer holds. h is deleted last because those
// callbacks still use it.
void sv_http_stop(sv_http *h)
{
    if (!h)
        return;
    {
        std::lock_guard<std::mutex> hold(h->lock);
        h->stopping = true;
    }
    h->wake.notify_all();
    h->watchdog.join();
    MHD_stop_daemon(h->daemon);
    delete h;
}
