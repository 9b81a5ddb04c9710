/* http: the camera's HTTP library. The camera's web server (nginx on the
 * emulated camera) owns the network socket, authentication and HTTP framing;
 * it forwards every request addressed to the application over SCGI to a
 * Unix socket under the camera root ("/var/run/viru.scgi"). This library
 * listens there and calls the application's handler for each request.
 *
 * The listening source is attached to the GLib default main context when the
 * handler is created; connections are accepted while a main loop on that
 * context runs, and each request is served on a worker thread of the
 * handler's own: requests run at the same time, so the handler must be safe
 * to call from several threads at once. What the handler writes to the output stream is a
 * CGI-style reply: header lines ("Content-Type: ...", "Status: ..."), a blank
 * line, the body. A first line "HTTP/1.1 <code> <text>" is accepted too and
 * becomes "Status: <code> <text>" for the web server. */
#pragma once

#include <gio/gio.h>
#include <glib.h>

/* Called once per request.
 *   path:   the script path the web server configured for the location that
 *           matched (never text from the client), e.g. "/local/viru/apioperator.cgi"
 *   method: "GET", "POST", ...
 *   query:  the request body when it has one (raw bytes, NUL-terminated; its
 *           length is params["CONTENT_LENGTH"]), else the URL's query text
 *   params: every SCGI parameter (name -> value), e.g. "VIRU_ACCESS", "REMOTE_USER"
 *   output: where the reply goes */
typedef void (*ov_http_request_fn)(const gchar *path, const gchar *method, const gchar *query,
                                   GHashTable *params, GOutputStream *output, gpointer user_data);

struct ov_http_handler;

/* Listens on the root's "/var/run/viru.scgi" (replacing a stale socket of a
 * previous run). Null on failure. */
ov_http_handler *ov_http_handler_new(ov_http_request_fn handler, gpointer user_data);

/* Same on a socket path of the caller's choice (tests, benchmarks). */
ov_http_handler *ov_http_handler_new_at(const char *socket_path, ov_http_request_fn handler, gpointer user_data);

/* Stops listening, answers the requests already accepted and removes the
 * socket. Call when no loop runs any more. */
void ov_http_handler_free(ov_http_handler *handler);

/* Seconds a client may take to send its request or read the reply before it
 * is dropped. */
#define OV_HTTP_CLIENT_TIMEOUT_S 5
/* Largest request body accepted (a restore upload is a few kilobytes). */
#define OV_HTTP_MAX_BODY (16 * 1024 * 1024)
/* Largest SCGI header block accepted. */
#define OV_HTTP_MAX_HEADERS (64 * 1024)

/* Turns a handler's reply into the CGI form the web server expects (the
 * "HTTP/1.x" status line rewritten, everything else unchanged). A reply
 * without a complete header block becomes a 502 answer. Exposed for tests. */
GBytes *ov_http_cgi_reply(const void *reply, size_t len);
