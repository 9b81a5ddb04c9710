/* ping_server: the statistics-server side of the connectivity test, built
 * from the reporting code (server version query, web report record, outbound
 * client) and handed to the test page (maintenance/ping.h). */
#pragma once

#include "maintenance/ping.h"

#include <string>

/* Installs the two operations below into the connectivity test. */
void ping_server_install(void);

/* The server's "product_version" (a "StatsVault" product) and 0; else a
 * ping_verdict saying why not (nothing listens, not a statistics server, ...)
 * with the transfer's failure text in *detail when given. */
int ping_server_version(const ping_request *req, std::string *version, std::string *detail = nullptr);
/* Posts the web report record (site name, user, password, serial number)
 * to the server's camera.ping method and reads its flags; always 0. */
int ping_server_check(const ping_request *req, ping_server_reply *reply);
/* Reads the flags of the server's camera.ping reply (len bytes of text,
 * not necessarily terminated); a reply that is not JSON leaves them all
 * false. */
void ping_server_read_reply(const char *text, size_t len, ping_server_reply *reply);
