/* web_client: the one outbound HTTP client of the service. The reporters'
 * uploads and the connectivity test's server check go through it.
 *
 * A request is a record of its fields (address, login, body, proxy, limits),
 * so nothing typed into one field can move another. The transfer runs in
 * this process (libcurl): nothing of the request reaches a shell or a command
 * line. It follows redirects (http and https only), tries any authentication
 * method the server offers, treats an HTTP status of 400 or more as a
 * failure, limits the whole transfer to the timeout, and checks certificates
 * against the package's CA bundle "/usr/local/packages/viru/cacert.pem"
 * unless insecure.
 *
 * Diagnosis: "/tmp/curl_latest.txt" describes the latest request with
 * passwords masked, "/tmp/curl_msg.txt" holds the latest transfer error; both
 * mode 0600, never written through a link.
 *
 * Thread safety: any thread may call it; each thread's reply stays valid
 * until that same thread's next call. */
#pragma once

#include <cstddef>

#define WEB_CLIENT_CA_BUNDLE "/usr/local/packages/viru/cacert.pem"
#define WEB_CLIENT_LATEST "/tmp/curl_latest.txt"
#define WEB_CLIENT_MESSAGE "/tmp/curl_msg.txt"

enum {
    WEB_CLIENT_SLOTS = 16,
    /* Replies above this size are cut off as failures: no server of ours
     * answers with more, and the reply is held in memory. */
    WEB_CLIENT_MAX_REPLY = 1 << 20,
};

/* One outbound request. Texts may be null where they are optional. */
struct web_request {
    const char *url;                    /* "http://..." or "https://..." (required) */
    const char *user, *pass;            /* server login, used when both are given */
    const char *body;                   /* posted when not null, body_len bytes */
    size_t body_len;
    const char *proxy;                  /* proxy host; null or "" for none */
    long proxy_port;                    /* required with a proxy */
    const char *proxy_user, *proxy_pass; /* proxy login: both or neither */
    int insecure;                       /* non-zero skips certificate checks */
    int timeout;                        /* whole seconds, <= 0: 10 */
};

/* Carries out the request. Returns the reply body, or the transfer's own
 * error message ("curl: (22) The requested URL returned error: 404"), or one
 * of "Syntax error! (no url)", "Incomplete proxy settings!", "Bad url!";
 * *outlen gets its length. Callers decide success by the beginning of the
 * text. Never null. */
const char *web_client_send(const web_request *req, size_t *outlen);

/* With on = 1, transfers in progress end at once and new ones fail, so a
 * shutdown never waits for a slow server; 0 allows transfers again. */
void web_client_abort(int on);
