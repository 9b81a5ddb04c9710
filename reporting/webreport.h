/* webreport: the "Webreport" reporter. Posts enciphered report documents to
 * the statistics server's API (the upload address setting); first checks that the
 * server is the right product in version 1.4.2 or later, and asks the server
 * how far it holds this camera's data, so progress lives on the server. */
#pragma once

#include <cstddef>
#include <ctime>

struct hmpdata;
struct vx_reporter;

#define WEBREPORT_NAME "Webreport"
#define WEBREPORT_VERSION_PATH "/api/?method=version.get"
#define WEBREPORT_LAST_PATH "/api/?method=queue.getLastSavedDataTime&encrypted=true"
#define WEBREPORT_ADD_PATH "/api/?method=queue.add&encrypted=true"

/* With uploads to the statistics server switched on: creates and registers the reporter
 * reading the people ring of store. The registration's result, or 0 when
 * disabled. */
int webreport_init(hmpdata *store);

/* Asks the server of reporter r for its product version (posts an empty
 * document, enciphered). 0 and the "product_version" text in out, or 1
 * (wrong product, no version, unreadable reply; logged, and noted as r's
 * failure for its health record). */
int webreport_product_version(vx_reporter *r, char *out, size_t size);

/* Reads the server's version reply (a JSON object whose "product" begins
 * with "StatsVault"): 0 and its "product_version" text in out, or 1
 * (logged). */
int webreport_read_version_reply(const char *reply, char *out, size_t size);
/* Reads the server's last-saved time: a decimal count of seconds since the
 * epoch (at most 32 bits), blanks around it allowed. 0, or 1. */
int webreport_parse_epoch(const char *text, time_t *out);

/* Reads "a.b.c.d" into four numbers, -1 for each missing one. 0, or 1 when
 * not even the first number is there. */
int webreport_parse_version(const char *text, int version[4]);
/* 1 when version is 1.4.2 or later (compared number by number). */
int webreport_version_ok(const int version[4]);

/* Clock difference between camera and server that is not yet distrust. */
#define WEBREPORT_CLOCK_SLACK 120

/* The server's last-saved time as the camera trusts it: a time ahead of the
 * camera clock by up to WEBREPORT_CLOCK_SLACK seconds is clock skew and
 * becomes now; one further ahead cannot be right (trusted, it would skip
 * every minute up to it) and becomes 0, "nothing known", so the camera sends
 * all it keeps again (the server stores each minute once). Logged once until
 * a sane time comes back. */
time_t webreport_trusted_last(time_t last, time_t now);

/* Forgets the server version read before, so the next pass asks again. */
void webreport_recheck(void);
