/* web: the table of HTTP API pages and the thread that serves them.
 *
 * Every page the service serves is a row of one page table (name, handler,
 * level, content type); the start-up steps register the rows of their group
 * with the user data they own. A page handler receives its user data, the
 * query text after the API name and a pointer to the body length, and
 * returns the body, which stays owned by the handler. The camera's web
 * server forwards each request (through the camera's HTTP library) to the
 * dispatcher, which runs on a GLib main loop on a thread of its own, one
 * request at a time. */
#pragma once

#include "common/vx_page.h"

#include <atomic>
#include <cstddef>
#include <string>

typedef struct _GHashTable GHashTable;
typedef struct _GOutputStream GOutputStream;

/* Who may reach a page: the page table gives every page its level. The
 * camera's web server sends viewers to api.cgi, operators to apioperator.cgi
 * and administrators to apiadmin.cgi; a page is served only through a path
 * of its level or a higher one. */
enum web_level { WEB_VIEWER = 0, WEB_OPERATOR = 1, WEB_ADMIN = 2 };

/* The start-up step that opens a page: a page is registered once what it
 * reads exists, all pages of a group at once. */
enum web_group {
    WEB_AT_WEB_INIT, /* web_init: "restart", "reboot" */
    WEB_AT_PARAMS,   /* the parameter store is open */
    WEB_AT_ANON,     /* anonymous mode's pages, with the platform */
    WEB_AT_COVERAGE, /* the coverage preview's source is set up */
    WEB_AT_PUSH,     /* the Push reporter runs */
    WEB_AT_SERVICE,  /* the analysis is ready: state, statistics, maintenance */
};

/* Where a page's user data comes from: registration hands each page the
 * pointer its start-up step gives for that source (null for none). */
enum web_user { WEB_USER_NONE, WEB_USER_STORE, WEB_USER_COVERAGE, WEB_USER_PUSH, WEB_USER_COUNT };

/* One row of the page table (core/pages.cpp holds the service's). */
struct web_page {
    const char *name;
    api_handler handler;
    web_level level;
    const char *content_type;
    const char *download; /* attachment file name, "%s" standing for the serial number; or null */
    bool raw_args;        /* the page gets its arguments undecoded */
    web_user user;
    web_group group;
};

/* A registered page: its row and the user data its step gave. */
struct api_entry {
    const web_page *page;
    void *user;
    char *content_type; /* web_content_type of the row, made at registration */
};

/* The table of every page that may be served; the registration reads its
 * rows and nothing else, so a page the table lacks is never served. The
 * table must live as long as the process. Installed before web_init. */
void web_set_page_table(const web_page *table, size_t count);
/* The row of that name in the installed table, or null. */
const web_page *web_page_row(const char *name);

/* The Content-Type header value of a row: its content type, and for a
 * download the attachment's file name with the camera's serial number
 * (letters, digits, "-" and "_" of it only). */
std::string web_content_type(const web_page *row);

/* Starts the HTTP API thread; remembers where the quit code lives (the
 * "restart" and "reboot" pages set it). Creates "/tmp/viru-web-running" and
 * opens the pages of WEB_AT_WEB_INIT. Any failure to start sets the quit
 * code to 1. */
void web_init(std::atomic<int> *doquit);

/* Registers every row of the group, each with users[row.user] as its user
 * data (users may be null when the group's rows take none). */
void web_register_group(web_group group, void *const *users);

/* Registers the table's row of that name with this user data; -1, logged
 * and nothing registered, when the table has no such page. */
int web_register_api(const char *name, void *user);

/* Stops the API thread, removes the running marker, frees the registered
 * pages and the mapped reply file (shutdown). */
void web_cleanup(void);

/* From now on requests are answered without calling any page: shutdown
 * calls it before the modules behind the pages free their buffers. Waits for
 * a request being served to finish. */
void web_close_pages(void);
/* Pages are served again (web_init does it). */
void web_open_pages(void);

/* The registered page of that name, or null. */
const api_entry *web_find_api(const char *name);

/* The request handler given to the HTTP library: access check, page lookup,
 * reply (see web_dispatch.cpp). */
void web_dispatch(const char *path, const char *method, const char *query, GHashTable *params, GOutputStream *output,
                  void *user);

/* While a page runs: the level of the path it was asked through (viewer
 * outside a request) and the account name the web server let in ("" when
 * none). */
web_level web_request_level(void);
const char *web_request_user(void);

/* Whether a registered page may be reached through a path of that level
 * (operator path "apioperator", administrator path "apiadmin"); false for
 * no page. */
bool web_access_allowed(const api_entry *page, bool operator_path, bool admin_path);

/* The reply while the service is stopping or starting: the page is not
 * there yet, the client may ask again shortly. */
#define WEB_503_HEADER                                                                                          \
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n" \
    "Connection: close\r\n\r\n"

/* The reply to a state-changing request that a browser sent on behalf of
 * another site. */
#define WEB_403_HEADER "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n\r\n"

/* Whether a request comes from another site as its browser tells it: an
 * Origin or Referer naming another host (params "HTTP_ORIGIN",
 * "HTTP_REFERER" against "HTTP_HOST"), or Sec-Fetch-Site "cross-site" or
 * "same-site". A request without these headers (a script) is not. */
bool web_cross_site(GHashTable *params);

/* The reply when the service cannot take a request apart (memory). */
#define WEB_500_HEADER "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n\r\n"

/* The header every refused request gets (HTTP status 204). */
#define WEB_204_HEADER                                                                                         \
    "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\nPragma: no-cache\r\n" \
    "Connection: close\r\n\r\n"

/* Pages of this module: "restart" sets the quit code to 1, "reboot" to 2. */
const char *web_restart_page(void *user, const char *query, size_t *outlen);
const char *web_reboot_page(void *user, const char *query, size_t *outlen);

/* Maps a file read-only as a reply body (unmapping this thread's previous
 * one; web_reply_done() unmaps it once the reply is sent) and
 * stores its length. Failures return "Open failed!" or "Stat failed!"
 * (length 12) or "Mmap failed" (length 11). */
const char *web_map_file(const char *path, size_t *outlen);
void web_reply_done(void);

/* Local time as 14 digits "YYYYMMDDhhmmss" in a static buffer. */
const char *web_timestamp(void);

/* Restore upload: the uploaded archive is written to this file. */
#define WEB_RESTORE_FILE "/tmp/temp-restore-params-file.tar.gz"

/* The step that restores the configuration from WEB_RESTORE_FILE once the
 * upload is stored; returns the message of the reply page. Installed by the
 * backup module. */
typedef const char *(*web_restore_step)(void);
void web_set_restore_step(web_restore_step step);

/* Handles a restore upload: body is the raw multipart request body of len
 * bytes (may hold NUL bytes). Writes the HTML reply to output. */
void web_restore_upload(const char *body, size_t len, GOutputStream *output);
