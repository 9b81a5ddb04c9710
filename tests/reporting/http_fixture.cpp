/* http_fixture: the loopback HTTP server of the reporting tests (see
 * http_fixture.h). */
#include "reporting/http_fixture.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

http_fixture::http_fixture()
{
    // If socket, bind, listen or getsockname fails, the constructor returns with port_ still 0 and
    // no thread, which is how port() reports failure. The zeroed address binds port 0, so the
    // kernel picks a free port that getsockname reads back.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, (sockaddr *)&addr, sizeof addr) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, (sockaddr *)&addr, &len) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    // The thread starts only after port_ is set.
    thread_ = std::thread([this] { serve(); });
}

http_fixture::~http_fixture()
{
    // serve() checks stop_ between polls, which time out after 50 ms; the listening socket is
    // closed only once the thread is joined.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

std::string http_fixture::base() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

void http_fixture::set_handler(handler h)
{
    std::lock_guard<std::mutex> guard(lock_);
    // answer() copies the handler under this lock, so a test may replace it while the server
    // thread runs.
    handler_ = std::move(h);
}

std::vector<http_request> http_fixture::requests()
{
    std::lock_guard<std::mutex> guard(lock_);
    // A copy is returned so callers can inspect it while new requests keep arriving.
    return requests_;
}

size_t http_fixture::request_count()
{
    std::lock_guard<std::mutex> guard(lock_);
    return requests_.size();
}

void http_fixture::serve()
{
    // Connections are accepted and answered one at a time on this thread, so a slow client delays
    // the next one.
    while (!stop_) {
        pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            answer(fd);
            close(fd);
        }
    }
}

/* Reads bytes until the headers and the announced body are in. */
static bool read_request(int fd, std::string &head, std::string &body)
{
    std::string data;
    char buf[16384];
    size_t header_end = std::string::npos, want = 0;
    for (;;) {
        // The loop ends once the header terminator was seen and the buffer holds its 4 bytes plus
        // the announced body. For example, a header_end of 100 with Content-Length 10 needs 114
        // bytes. Each read waits at most 5 s; a timeout or a closed connection first gives false.
        if (header_end != std::string::npos && data.size() >= header_end + 4 + want)
            break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        data.append(buf, (size_t)n);
        if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
            std::string lower = data.substr(0, header_end);
            for (char &c : lower)
                c = (char)tolower((unsigned char)c);
            // The search needs the preceding CRLF, so the request line cannot match. 17 is the
            // length of "\r\ncontent-length:", so strtoul starts right after the colon and skips
            // spaces itself. Without the header want stays 0 and the body is empty.
            size_t cl = lower.find("\r\ncontent-length:");
            if (cl != std::string::npos)
                want = strtoul(lower.c_str() + cl + 17, nullptr, 10);
        }
    }
    head = data.substr(0, header_end);
    // Bytes past the announced length are dropped.
    body = data.substr(header_end + 4, want);
    return true;
}

static std::string header_value(const std::string &head, const char *name)
{
    size_t at = 0;
    // Matching starts after each CRLF, so only header lines are compared, case-insensitively, and
    // the name must be followed directly by a colon. Leading spaces of the value are cut and
    // trailing ones kept; an absent header gives "".
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        size_t n = strlen(name);
        if (strncasecmp(head.c_str() + at, name, n) == 0 && head[at + n] == ':') {
            size_t end = head.find("\r\n", at);
            std::string v = head.substr(at + n + 1, end == std::string::npos ? std::string::npos : end - at - n - 1);
            return v.substr(v.find_first_not_of(' ') == std::string::npos ? v.size() : v.find_first_not_of(' '));
        }
    }
    return "";
}

void http_fixture::answer(int fd)
{
    std::string head, body;
    if (!read_request(fd, head, body))
        return;
    http_request req;
    // The request line is split at its first two spaces into method and target.
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    req.authorization = header_value(head, "Authorization");
    req.body = body;
    handler h;
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(req);
        h = handler_;
    }
    // With no handler the default reply is sent (200, "ok"). Every reply states Content-Length and
    // Connection: close, because the socket is closed after this one exchange. A 401 adds a Basic
    // challenge.
    http_reply reply = h ? h(req) : http_reply{};
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    if (reply.status == 401)
        out += "WWW-Authenticate: Basic realm=\"test\"\r\n";
    if (!reply.location.empty())
        out += "Location: " + reply.location + "\r\n";
    out += "\r\n" + reply.body;
    size_t sent = 0;
    // write may send only part of the buffer; sending continues from the offset until all is out
    // or a write fails.
    while (sent < out.size()) {
        ssize_t n = write(fd, out.data() + sent, out.size() - sent);
        if (n <= 0)
            break;
        sent += (size_t)n;
    }
}
