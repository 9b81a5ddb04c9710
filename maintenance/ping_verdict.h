/* ping_verdict: what the connectivity test concludes about a statistics
 * server, and the sentence it tells the operator. Each thing that can be
 * wrong has its own verdict and message, most basic first: the address, the
 * name, nothing listening, no answer, the secure connection, a server that is
 * not a statistics server, one too old, and a login it does not accept.
 *
 * The statistics server answers "unknown folder" and "wrong password" alike
 * (and spends the same work on both) so that folder names cannot be probed;
 * the test therefore names them together. */
#pragma once

#include <string>

enum ping_verdict {
    PING_WORKS = 0,
    PING_NOT_SERVER = 1,  /* answers, but not the statistics server's API */
    PING_TOO_OLD,         /* a statistics server older than the reporter needs */
    PING_LOGIN,           /* unknown folder or wrong password */
    PING_BAD_ADDRESS,     /* not a host and plain path the test may try */
    PING_NO_NAME,         /* the host name does not resolve */
    PING_NOTHING_LISTENS, /* connection refused */
    PING_NO_ANSWER,       /* no answer within the time limit */
    PING_TLS,             /* the secure connection or its certificate failed */
    PING_TRANSPORT,       /* any other transfer failure */
};

/* The verdict of an outbound client's failure text ("curl: (7) ..."):
 * PING_NO_NAME, PING_NOTHING_LISTENS, PING_NO_ANSWER, PING_TLS,
 * PING_NOT_SERVER (an HTTP error status or a reply that is not HTTP) or
 * PING_TRANSPORT; PING_WORKS for text that is not a failure. */
ping_verdict ping_verdict_of_transfer(const char *text);

/* The short code of a verdict for the page ("none", "refused", "login", ...). */
const char *ping_verdict_code(ping_verdict v);

/* What the operator reads. host is the tested "host[:port]", version the
 * server's version text (for PING_TOO_OLD), detail the transfer's failure
 * text, camera_known whether the server knows this camera (PING_WORKS). */
std::string ping_verdict_message(ping_verdict v, const std::string &host, const std::string &version,
                                 const std::string &detail, bool camera_known);
