/* ping: the connectivity test behind the configuration pages. Before an
 * operator saves where statistics go (a statistics server, a display device),
 * the page asks whether the target answers: the URL answers the API; the host
 * is reachable but the URL is wrong; there is no gateway; names cannot be
 * resolved; and, for a statistics server, whether its version is new enough
 * and whether it knows the credentials and the camera.
 *
 * Nothing of the request reaches a shell: the host must be a host name or an
 * address (optionally with a port), the path a plain URL path, and programs
 * run with argument vectors. */
#pragma once

#include <cstddef>
#include <string>

/* The request's fields. */
struct ping_request {
    std::string protocol; /* "https" or "http" */
    std::string host;     /* host, optionally ":port" */
    std::string path;     /* path prefix on the host */
    std::string platform; /* "webreport", "ptdisplay", "mmdisplay", "other" */
    std::string name, user, pass;
    int insecure = 0;
};

/* What the statistics server says about this camera. */
struct ping_server_reply {
    bool contact = false;     /* the server answered the camera API */
    bool credentials = false; /* user and password are known to it */
    bool camera_exist = false;
};

/* The statistics-server side of the test, supplied by the reporting code
 * through the core: the server's version text ("1.4.2" ...) into *version
 * and 0, or a ping_verdict (ping_verdict.h) with the transfer's failure text
 * in *detail; and the camera check with the device record. Without them a
 * statistics server is reported as not found (PING_NOT_SERVER). */
struct ping_server_ops {
    int (*version)(const ping_request *req, std::string *version, std::string *detail);
    int (*check)(const ping_request *req, ping_server_reply *reply);
};
void ping_set_server_ops(const ping_server_ops *ops);

/* Cuts the request fields out of the query ("&protocol=...&ip=..."). The
 * password "" or all "*" means the stored upload password when the request
 * names the stored upload address (ping_is_stored_server), and no password
 * for any other address. */
void ping_parse(const char *query, ping_request *req);
/* 1 when protocol, host and path are the stored upload address (scheme and
 * host in any case, trailing "/" aside), else 0. */
int ping_is_stored_server(const ping_request *req);

/* 1 when the host is a host name, an IPv4 address or a bracketed IPv6
 * address, with an optional ":port" (1..65535); else 0. */
int ping_valid_host(const std::string &host);
/* 1 when the path is empty or a URL path of safe characters; else 0. */
int ping_valid_path(const std::string &path);

/* Name and reachability of the host (its part before the last ":"), by the
 * camera's ping: 0 answered, 16 resolved but no answer, 25 the name does not
 * resolve, 1 when the test cannot run. */
int ping_dns_test(const std::string &host);

/* The display device probe: 0 when the device at host:port answers the
 * probe positively; -1 no connection, -2 read error, -3 no answer, -4 a
 * negative answer. */
int ping_display_test(const char *host, int port);

/* Version texts of one to four numbers ("2", "1.5", "1.4.2", "1.4.2.7")
 * against the minimum 1.4.2, as the reporter compares them; 1 when new
 * enough, 0 when older or unreadable. */
int ping_version_ok(const char *version);

/* The "ping" page (operator level: it makes the camera connect out). For a
 * statistics server ("platform=webreport") the JSON reply holds "problem"
 * (ping_verdict_code) and "message" (ping_verdict_message) beside the flags
 * "valid-url", "webreport", "credentials" and "camera-exist". */
const char *ping_page(void *user, const char *query, size_t *outlen);
