/* ping: the connectivity test page. */
#include "maintenance/ping.h"

#include "common/json_writer.h"
#include "common/vx_log.h"
#include "config/param.h"
#include "config/setting_parse.h"
#include "config/settings.h"
#include "maintenance/ping_verdict.h"
#include "maintenance/run.h"
#include "platform/lib/camroot.h"
#include "reporting/webreport.h"

#include <arpa/inet.h>
#include <cJSON.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#undef VX_LOG
#define VX_LOG(...) vx_log("ping", __VA_ARGS__)

#define PING_REPLY_SIZE 2048
#define DISPLAY_PORT 10001
#define CURL_PROGRAM "/usr/local/packages/viru/curl"
#define CURL_CA_BUNDLE "/usr/local/packages/viru/cacert.pem"
#define REQUIRED_VERSION "1.4.2"

// The statistics-server callbacks start out null, and server_page reads a null version callback as
// no server found.
static ping_server_ops g_ops;

void ping_set_server_ops(const ping_server_ops *ops)
{
    // The callbacks are copied, so the caller's struct need not outlive the call; a null pointer
    // clears both.
    g_ops = ops ? *ops : ping_server_ops{};
}

/* The value after `marker` up to the next "&". */
static std::string field(const char *query, const char *marker)
{
    // Fields are matched with their leading "&", so a field at the very start of the query is not
    // found, and a repeated field yields its first value; the value is not URL-decoded here.
    const char *p = strstr(query, marker);
    if (!p)
        return "";
    p += strlen(marker);
    return std::string(p, strcspn(p, "&"));
}

/* An address as compared for the stored password: scheme and host in lower
 * case, no trailing "/". */
static std::string comparable(std::string url)
{
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    size_t host = url.find("://");
    size_t end = host == std::string::npos ? 0 : url.find('/', host + 3);
    for (size_t k = 0; k < (end == std::string::npos ? url.size() : end); k++)
        url[k] = (char)tolower((unsigned char)url[k]);
    return url;
}

int ping_is_stored_server(const ping_request *req)
{
    std::string stored = settings_text(SET_WR_URL);
    // An empty stored address matches nothing, so a masked password never borrows the stored one
    // when no upload address is set.
    return !stored.empty() && comparable(stored) == comparable(req->protocol + "://" + req->host + req->path);
}

void ping_parse(const char *query, ping_request *req)
{
    // A null query parses like an empty one: every field empty, protocol "http", insecure 0.
    query = query ? query : "";
    // Only exactly "https" selects https; any other or missing value falls back to http.
    req->protocol = field(query, "&protocol=") == "https" ? "https" : "http";
    req->host = field(query, "&ip=");
    /* "http://host/" names the same server as "http://host": the API path
     * follows with its own "/". */
    req->path = field(query, "&url=");
    while (!req->path.empty() && req->path.back() == '/')
        req->path.pop_back();
    req->platform = field(query, "&platform=");
    req->name = field(query, "&name=");
    req->user = field(query, "&user=");
    req->pass = field(query, "&pass=");
    // Any value atoi reads as nonzero turns certificate checking off; missing or non-numeric text
    // gives 0.
    req->insecure = atoi(field(query, "&insecure=").c_str()) != 0;
    /* The stored password stands in for a masked one only toward the server
     * it belongs to: a test of any other address must bring its own. */
    if (req->pass.find_first_not_of('*') == std::string::npos) {
        req->pass.clear();
        if (ping_is_stored_server(req)) {
            req->pass = settings_text(SET_WR_PASS);
            if (req->pass.size() > 199)
                req->pass.resize(199);
        }
    }
}

static bool valid_port(const std::string &p)
{
    // At most five digits, then the range: "8080" and "080" pass, "0" and "65536" fail.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = strtol(p.c_str(), nullptr, 10);
    return v >= 1 && v <= 65535;
}

int ping_valid_host(const std::string &host)
{
    std::string h = host, port;
    // A bracketed host must hold a full IPv6 address, followed by nothing or ":port": "[::1]:8443"
    // passes, "[::1]x" does not.
    if (!h.empty() && h[0] == '[') {
        size_t close = h.find(']');
        if (close == std::string::npos)
            return 0;
        std::string addr = h.substr(1, close - 1), rest = h.substr(close + 1);
        in6_addr a6;
        if (inet_pton(AF_INET6, addr.c_str(), &a6) != 1)
            return 0;
        return rest.empty() || (rest[0] == ':' && valid_port(rest.substr(1)));
    }
    // Without brackets the last ":" splits off the port: "cam.example:8080" checks port "8080" and
    // name "cam.example", and "host:" fails on its empty port.
    size_t colon = h.rfind(':');
    if (colon != std::string::npos) {
        port = h.substr(colon + 1);
        h = h.substr(0, colon);
        if (!valid_port(port))
            return 0;
    }
    return host_name_ok(h) ? 1 : 0;
}

int ping_valid_path(const std::string &path)
{
    if (path.empty())
        return 1;
    // Only letters, digits and "/-._~%" pass, so a query, space or quote rejects the path, as does
    // a missing leading "/" or more than 200 characters.
    if (path[0] != '/' || path.size() > 200)
        return 0;
    for (char c : path)
        if (!isalnum((unsigned char)c) && !strchr("/-._~%", c))
            return 0;
    return 1;
}

/* The host without its port (and without the brackets of an IPv6 address). */
static std::string bare_host(const std::string &host)
{
    // Both callers reach this only after ping_valid_host accepted the host, so a "[" has its "]";
    // the name is cut to 99 characters.
    if (!host.empty() && host[0] == '[')
        return host.substr(1, host.find(']') - 1);
    size_t colon = host.rfind(':');
    return host.substr(0, colon == std::string::npos ? host.size() : colon).substr(0, 99);
}

int ping_dns_test(const std::string &host)
{
    // An invalid host counts as "the test cannot run" (1), and ping is never started.
    if (!ping_valid_host(host)) {
        VX_LOG("Could not complete DNS lookup test.");
        return 1;
    }
    std::string out;
    // The host is ping's own argument, so no shell sees it; the run is bounded to 15 seconds.
    int rc = maint_run({cam_path("/bin/ping"), bare_host(host)}, {}, &out, 15, true);
    // A negative result means ping could not be run at all, unlike a nonzero exit status.
    if (rc < 0) {
        VX_LOG("Could not complete DNS lookup test.");
        return 1;
    }
    // Name failures are checked before "No response", so output holding both gives 25; "nknown
    // host" matches either case of its first letter.
    if (out.find("lookup failure") != std::string::npos || out.find("nknown host") != std::string::npos ||
        out.find("bad address") != std::string::npos)
        return 25;
    // Any other nonzero exit counts as resolved but unreachable.
    if (out.find("No response") != std::string::npos || rc != 0)
        return 16;
    return 0;
}

static long long now_ms(void)
{
    struct timespec ts;
    // The monotonic clock keeps the device's 5-second deadline unaffected by changes of the wall
    // clock.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int ping_display_test(const char *host, int port)
{
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    char service[8];
    snprintf(service, sizeof service, "%d", port);
    // Only the first address getaddrinfo returns is tried.
    if (getaddrinfo(host, service, &hints, &res) != 0 || !res) {
        printf("Unable to lookup host %s\n", host);
        return -1;
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int rcvbuf = 409600;
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int rc = fd < 0 ? -1 : connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (fd < 0)
        return -1;
    // The socket is non-blocking, so EINPROGRESS is the normal case and the connect finishes
    // during the poll below.
    if (rc != 0 && errno != EINPROGRESS) {
        printf("display (2): %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    if (rc != 0) {
        int n = poll(&p, 1, 5000);
        int err = 0;
        socklen_t len = sizeof err;
        if (n <= 0) {
            printf(n == 0 ? "display connection timeout\n" : "display (3): %d - %s\n", errno, strerror(errno));
            close(fd);
            return -1;
        }
        // Writability alone is not success; SO_ERROR holds the outcome of the pending connect.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err) {
            printf("display (1): %s\n", strerror(err));
            close(fd);
            return -1;
        }
    }
    const unsigned char probe[4] = {0x82, 0x00, 0x01, 0x81};
    // MSG_NOSIGNAL turns a peer that already closed into an error instead of a SIGPIPE; a short
    // send counts as failure.
    if (send(fd, probe, sizeof probe, MSG_NOSIGNAL) != (ssize_t)sizeof probe) {
        printf("send: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    /* The device answers with one byte; it is given up to 5 seconds. */
    long long deadline = now_ms() + 5000;
    int result = -3;
    for (;;) {
        // The time left is recomputed each pass, so interrupted or spurious wakeups never stretch
        // the whole wait beyond 5 seconds.
        long long left = deadline - now_ms();
        if (left <= 0)
            break;
        p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0)
            continue;
        unsigned char b;
        ssize_t r = recv(fd, &b, 1, 0);
        if (r == 1) {
            // Only the lowest bit of the answer counts: set gives 0, clear gives -4.
            result = (b & 1) ? 0 : -4;
            break;
        }
        // The peer closing without a byte leaves -3, the same as no answer.
        if (r == 0) {
            printf("No bytes recieved\n");
            break;
        }
        if (errno != EAGAIN && errno != EINTR) {
            printf("Recv failed\n");
            result = -2;
            break;
        }
    }
    if (result == -3)
        printf("No response from device\n");
    close(fd);
    return result;
}

/* Compared as the reporter compares them, so the test never calls a server
 * too old that the reporter uploads to ("1.5", "2"). */
int ping_version_ok(const char *version)
{
    int v[4];
    return version && webreport_parse_version(version, v) == 0 && webreport_version_ok(v) ? 1 : 0;
}

/* The camera API probe: whether the target answers "camera.ping" with JSON.
 * The package's curl runs with an argument vector; a proxy and its
 * credentials go in its environment, never on its command line. */
static bool answers_json(const ping_request &req)
{
    std::string url = req.protocol + "://" + req.host + req.path + "/api/?method=camera.ping&encrypted=true";
    std::string curl = cam_path(CURL_PROGRAM);
    if (access(curl.c_str(), X_OK) != 0)
        curl = "curl";
    /* Redirects may lead to http and https only, never to a file or another
     * protocol. */
    std::vector<std::string> argv = {
        curl, "-L", "-f", "-s", "-m", "20", "--proto", "=http,https", "--proto-redir", "=http,https"};
    if (req.insecure)
        argv.push_back("--insecure");
    argv.push_back(url);
    std::vector<std::string> env = {"CURL_CA_BUNDLE=" + cam_path(CURL_CA_BUNDLE)};
    std::string proxy = settings_text(SET_WR_PROXY);
    if (settings_int(SET_WR_PROXY_ENABLED) != 0 && !proxy.empty()) {
        std::string user = settings_text(SET_WR_PROXY_USER);
        std::string pass = settings_text(SET_WR_PROXY_PASS);
        int port = settings_int(SET_WR_PROXY_PORT);
        std::string p = "http://";
        if (!user.empty() && !pass.empty())
            p += user + ":" + pass + "@";
        p += proxy;
        if (port)
            p += ":" + std::to_string(port);
        env.push_back("http_proxy=" + p);
        env.push_back("https_proxy=" + p);
    } else {
        env.push_back("NO_PROXY=*");
    }
    std::string body;
    // The 25-second run leaves curl's own 20-second limit room to end it first; the exit status is
    // not read, so the answer rests on the body alone, and an empty or non-JSON body means false.
    maint_run(argv, env, &body, 25);
    cJSON *json = cJSON_Parse(body.c_str());
    bool ok = json != nullptr;
    cJSON_Delete(json);
    return ok;
}

/* The reply of the request on this thread. */
static thread_local char g_reply[PING_REPLY_SIZE];

static const char *reply(size_t *outlen)
{
    if (outlen)
        *outlen = strlen(g_reply);
    return g_reply;
}

static const char *tf(bool v)
{
    return v ? "true" : "false";
}

/* Printable ASCII of a transfer's failure text, cut short for the page. */
static std::string shown_detail(const std::string &text)
{
    // At most 160 bytes are kept, and bytes below space or from 0x7f up become "?", so each byte
    // of a multibyte character becomes its own "?".
    std::string out = text.substr(0, 160);
    for (char &c : out)
        if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7f)
            c = '?';
    return out;
}

/* The statistics-server test: the version first (which also tells whether
 * anything answers, and what), then whether it takes the login. */
static const char *server_page(const ping_request &req, bool valid, size_t *outlen)
{
    std::string version, detail;
    ping_server_reply server;
    // An invalid address never reaches the network; the version callback's 0 is PING_WORKS.
    int v = !valid ? PING_BAD_ADDRESS : g_ops.version ? g_ops.version(&req, &version, &detail) : PING_NOT_SERVER;
    if (v == PING_NOT_SERVER && detail.empty())
        detail = "no version reply";
    // A server reporting "1.3" is reachable but becomes PING_TOO_OLD, and its login is not
    // checked.
    if (v == PING_WORKS && !ping_version_ok(version.c_str()))
        v = PING_TOO_OLD;
    if (v == PING_WORKS && g_ops.check)
        g_ops.check(&req, &server);
    // server starts all false, so without a check callback a good version reply still ends as
    // PING_NOT_SERVER.
    if (v == PING_WORKS && !server.contact) {
        v = PING_NOT_SERVER;
        detail = "no camera check reply";
    } else if (v == PING_WORKS && !server.credentials) {
        v = PING_LOGIN;
    }
    ping_verdict verdict = (ping_verdict)v;
    /* A server that does not answer: is there a route, a name, a host? The
     * camera's ping only where the transfer could not tell. */
    bool reached = verdict == PING_WORKS || verdict == PING_NOT_SERVER || verdict == PING_TOO_OLD ||
                   verdict == PING_LOGIN || verdict == PING_NOTHING_LISTENS || verdict == PING_TLS;
    // Reached verdicts need no ping (0); a timeout runs the camera's ping to tell an unreachable
    // host from a silent port; a name failure is 25 without running; a bad address or other
    // transfer failure is 1.
    int dns = reached ? 0 : verdict == PING_NO_ANSWER ? ping_dns_test(req.host) : verdict == PING_NO_NAME ? 25 : 1;
    json_writer w;
    json_init(&w, g_reply, sizeof g_reply, 0, 0);
    w.options = JSON_COMPACT;
    json_object_open(&w, nullptr);
    json_string(&w, "status", "ok");
    json_bool(&w, "valid-url", verdict != PING_BAD_ADDRESS && verdict != PING_NO_NAME);
    // This flag says only whether a default router is configured, not whether it answers.
    json_bool(&w, "gateway", settings_text(SET_CAM_DEFAULT_ROUTER)[0] != 0);
    json_bool(&w, "dns", verdict != PING_NO_NAME && verdict != PING_BAD_ADDRESS);
    json_bool(&w, "ping", reached || dns == 0);
    json_bool(&w, "webreport", verdict == PING_WORKS || verdict == PING_LOGIN);
    json_bool(&w, "credentials", server.credentials);
    json_bool(&w, "camera-exist", server.camera_exist);
    json_string(&w, "required-version", REQUIRED_VERSION);
    json_string_escaped(&w, "server-version", version.substr(0, 40).c_str());
    json_string(&w, "problem", ping_verdict_code(verdict));
    // A refused address is not echoed into the message; the operator reads "the address".
    std::string host = valid ? req.host : "the address";
    json_string_escaped(&w, "message",
                        ping_verdict_message(verdict, host, shown_detail(version.substr(0, 40)),
                                             shown_detail(detail), server.camera_exist)
                            .c_str());
    json_string_escaped(&w, "detail", shown_detail(detail).c_str());
    json_object_close(&w);
    // Successful tests are not logged; others log the host, cut to 60 characters, with the short
    // code.
    if (verdict != PING_WORKS)
        VX_LOG("Statistics server test of %.60s: %s", host.c_str(), ping_verdict_code(verdict));
    return reply(outlen);
}

const char *ping_page(void *, const char *query, size_t *outlen)
{
    ping_request req;
    ping_parse(query, &req);
    bool valid = ping_valid_host(req.host) && ping_valid_path(req.path);
    if (!valid)
        VX_LOG("Refused test target '%.60s' '%.60s'", req.host.c_str(), req.path.c_str());
    // The statistics-server test answers its own JSON even for an invalid target, as
    // PING_BAD_ADDRESS.
    if (req.platform == "webreport")
        return server_page(req, valid, outlen);
    if (!valid || !answers_json(req)) {
        bool gateway = settings_text(SET_CAM_DEFAULT_ROUTER)[0] != 0;
        // An invalid target gets 25 without running ping, so it reports neither DNS nor ping.
        int dns = valid ? ping_dns_test(req.host) : 25;
        // "dns" holds when the name resolved (0 or 16), "ping" only when the host answered (0).
        snprintf(g_reply, sizeof g_reply,
                 " { \n \t\"status\":\"ok\",\n \t\"valid-url\" : false,\n \t\"gateway\" : %s,\n \t\"dns\" : %s,\n "
                 "\t\"ping\" : %s\n } ",
                 tf(gateway), tf(dns == 0 || dns == 16), tf(dns == 0));
        return reply(outlen);
    }
    // Only a target that answered the API probe gets here; ptdisplay adds the device probe on port
    // 10001, mmdisplay and other the camera's ping.
    if (req.platform == "ptdisplay" || req.platform == "mmdisplay" || req.platform == "other") {
        int rc = req.platform == "ptdisplay" ? ping_display_test(bare_host(req.host).c_str(), DISPLAY_PORT)
                                             : ping_dns_test(req.host);
        snprintf(g_reply, sizeof g_reply, "{\"status\": \"%s\"}", rc == 0 ? "VX_OK" : "VX_FAIL");
        return reply(outlen);
    }
    // Any other platform, an empty one included, ends here even after a successful probe.
    printf("platform not %s supported \n", req.platform.c_str());
    /* The member name is quoted: the page's reader parses JSON. */
    snprintf(g_reply, sizeof g_reply, "{\"status\": \"VX_FAIL\", \"MSG\":\"Unsupported platform\"}");
    return reply(outlen);
}
