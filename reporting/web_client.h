/* web_client: the one outbound HTTP client of the service. The reporters'
 * uploads and the connectivity test's server check go through it.
 *
 * A request is one text of fields, each "&", a key, "=" and the value, so a
 * caller builds it with one formatted print:
 *
 *   "&url="        target, "http://..." or "https://..."      (required)
 *   "&name=", "&pass="                                          server login
 *   "&cmethod="    a value beginning with "POST" (any case) posts "&data="
 *   "&data="       the body                                   (required for POST)
 *   "&proxy=", "&proxyport=", "&proxyname=", "&proxypass="     proxy and its login
 *   "&proxyextras=" accepted for compatibility and not used (see below)
 *   "&insecure="   decimal; non-zero skips certificate checking (default:
 *                  the upload's insecure setting)
 *
 * Each value runs to the next marker found anywhere in the text, so a value
 * must not itself contain a marker. The transfer runs in this process
 * (libcurl): nothing of the request reaches a shell or a command line. It
 * follows redirects (http and https only), tries any authentication method
 * the server offers, treats an HTTP status of 400 or more as a failure, limits
 * the whole transfer to the timeout, and checks certificates against the
 * package's CA bundle "/usr/local/packages/viru/cacert.pem" unless insecure.
 * A proxy's extra command-line options cannot apply to an in-process transfer
 * and are ignored.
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

/* Carries out the request that `description` describes (modified in place:
 * each marker's "&" becomes a terminator). reserved is 0. timeout in whole
 * seconds (<= 0: 10). Returns the reply body, or the transfer's own error
 * message ("curl: (22) The requested URL returned error: 404"), or one of
 * "Syntax error! (no url)", "Syntax error (no post data)!", "Incomplete
 * proxy settings!", "Bad url!"; *outlen gets its length. Callers decide
 * success by the beginning of the text. Never null. */
const char *web_client_ext(int reserved, char *description, size_t *outlen, int timeout);

/* With on = 1, transfers in progress end at once and new ones fail, so a
 * shutdown never waits for a slow server; 0 allows transfers again. */
void web_client_abort(int on);
