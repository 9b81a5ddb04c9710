/* sv_http: carries sv_api requests over HTTP with libmicrohttpd: a pool of
 * threads, each serving many connections; bodies collected up to a limit
 * (larger ones are refused with 413 before they are read, when their length
 * is announced, or as soon as they pass the limit); a connection that stalls
 * is closed after a timeout. A request cut short never reaches sv_api, so
 * nothing of it is stored.
 *
 * Against clients that hold connections on purpose: each address may hold
 * a few connections at once, and a request must be complete within a
 * deadline counted from the connection's start (from the end of the previous reply
 * on a kept-alive connection), however slowly it trickles in; a watchdog
 * thread shuts the sockets of requests past it. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct sv_api;
struct sv_http;

struct sv_http_config {
    std::string address = "127.0.0.1"; /* IPv4 address to listen on */
    uint16_t port = 8090;               /* 0: any free port */
    unsigned threads = 4;
    /* A camera's upload is at most 10240 bytes of document, base64 text
     * when enciphered (sv_api checks the exact limits). */
    size_t body_limit = 16u << 10;
    unsigned timeout_s = 30;   /* idle time before a connection is closed */
    unsigned deadline_s = 30;  /* whole request, from its start to its reply */
    unsigned per_client = 64;  /* connections one address may hold */
    unsigned connections = 2000;
    /* HTTPS when both are given: the PEM texts of the server's certificate
     * (with its chain) and of its private key. */
    std::string tls_cert, tls_key;
};

/* Starts serving; 0 and *out, the bound port in *port; 1 with *why. */
int sv_http_start(const sv_api *api, const sv_http_config &cfg, sv_http **out, uint16_t *port, std::string *why);
/* Stops accepting, finishes the requests being served, frees everything. */
void sv_http_stop(sv_http *h);
