/* ping: the camera's simple one-probe ping.
 *
 *   ping HOST
 *
 * Resolves HOST and sends one ICMP echo request (through an unprivileged ICMP
 * socket; where the system allows none, a TCP connection attempt to the echo
 * port serves as the probe, a refusal proving the host is up). Waits at most
 * 2 seconds. Prints, as the camera's ping does:
 *   "HOST is alive!"                 exit 0
 *   "No response from HOST"          exit 1
 *   "ping: bad address 'HOST'"       exit 1 (the name does not resolve)
 * Names under the reserved ".invalid" domain never resolve and are never
 * looked up. */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

static bool reserved_invalid(std::string host)
{
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    const std::string tail = ".invalid";
    return host == "invalid" ||
           (host.size() > tail.size() && strcasecmp(host.c_str() + host.size() - tail.size(), tail.c_str()) == 0);
}

static bool icmp_probe(const sockaddr_in &to, bool *usable)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    *usable = fd >= 0;
    if (fd < 0)
        return false;
    struct icmphdr req = {};
    req.type = ICMP_ECHO;
    req.un.echo.sequence = htons(1);
    bool alive = false;
    if (sendto(fd, &req, sizeof req, 0, (const sockaddr *)&to, sizeof to) == (ssize_t)sizeof req) {
        struct pollfd p = {fd, POLLIN, 0};
        unsigned char buf[256];
        if (poll(&p, 1, 2000) == 1 && recv(fd, buf, sizeof buf, 0) >= (ssize_t)sizeof(struct icmphdr))
            alive = ((struct icmphdr *)buf)->type == ICMP_ECHOREPLY;
    }
    close(fd);
    return alive;
}

static bool tcp_probe(sockaddr_in to)
{
    to.sin_port = htons(7);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool alive = false;
    if (connect(fd, (const sockaddr *)&to, sizeof to) == 0) {
        alive = true;
    } else if (errno == ECONNREFUSED) {
        alive = true;
    } else if (errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, 2000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0)
            alive = err == 0 || err == ECONNREFUSED;
    }
    close(fd);
    return alive;
}

int main(int argc, char **argv)
{
    if (argc != 2 || !argv[1][0]) {
        fprintf(stderr, "usage: ping HOST\n");
        return 2;
    }
    const char *host = argv[1];
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    if (reserved_invalid(host) || getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
        fprintf(stderr, "ping: bad address '%s'\n", host);
        return 1;
    }
    sockaddr_in to = *(const sockaddr_in *)res->ai_addr;
    freeaddrinfo(res);
    bool usable = false;
    bool alive = icmp_probe(to, &usable);
    if (!usable)
        alive = tcp_probe(to);
    if (alive)
        printf("%s is alive!\n", host);
    else
        printf("No response from %s\n", host);
    return alive ? 0 : 1;
}
