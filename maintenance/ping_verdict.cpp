/* ping_verdict: verdicts and messages of the connectivity test (see
 * ping_verdict.h). */
#include "maintenance/ping_verdict.h"

#include <cstdlib>
#include <cstring>

ping_verdict ping_verdict_of_transfer(const char *text)
{
    // A missing text counts as a generic transfer failure.
    if (!text)
        return PING_TRANSPORT;
    // These two prefixes mark an address the client would not take, and map to PING_BAD_ADDRESS.
    if (strncmp(text, "Bad url!", 8) == 0 || strncmp(text, "Syntax error!", 13) == 0)
        return PING_BAD_ADDRESS;
    // Text without curl's "curl: (" failure prefix is no failure and means PING_WORKS, except the
    // proxy-settings complaint, which is a PING_TRANSPORT.
    if (strncmp(text, "curl: (", 7) != 0)
        return strncmp(text, "Incomplete proxy settings!", 26) == 0 ? PING_TRANSPORT : PING_WORKS;
    // atoi reads the number after "curl: (": "curl: (7) Failed to connect" gives 7 and so
    // PING_NOTHING_LISTENS; any number not listed below gives PING_TRANSPORT.
    switch (atoi(text + 7)) {
    case 6:  /* could not resolve host */
        return PING_NO_NAME;
    case 7:  /* could not connect: refused, or no route */
        return PING_NOTHING_LISTENS;
    case 28: /* timed out */
        return PING_NO_ANSWER;
    case 35: /* TLS handshake */
    case 51: /* peer certificate or its name */
    case 53:
    case 54:
    case 58:
    case 59:
    case 60: /* certificate not trusted */
    case 64:
    case 66:
    case 77:
    case 80:
    case 83:
    case 90:
    case 91:
        return PING_TLS;
    // Each of these means something answered but not as the statistics server's API, so the host
    // itself was reached.
    case 1:  /* unsupported protocol (a redirect elsewhere) */
    case 8:  /* a reply that is not HTTP */
    case 16: /* HTTP/2 framing */
    case 22: /* HTTP status 400 or more */
    case 47: /* too many redirects */
    case 52: /* empty reply */
    case 63: /* reply too large */
        return PING_NOT_SERVER;
    default:
        return PING_TRANSPORT;
    }
}

const char *ping_verdict_code(ping_verdict v)
{
    // Each named verdict has its own code; PING_TRANSPORT and any value outside the enumeration
    // fall through to "transfer".
    switch (v) {
    case PING_WORKS:
        return "none";
    case PING_NOT_SERVER:
        return "not-server";
    case PING_TOO_OLD:
        return "too-old";
    case PING_LOGIN:
        return "login";
    case PING_BAD_ADDRESS:
        return "address";
    case PING_NO_NAME:
        return "no-name";
    case PING_NOTHING_LISTENS:
        return "refused";
    case PING_NO_ANSWER:
        return "no-answer";
    case PING_TLS:
        return "tls";
    case PING_TRANSPORT:
        break;
    }
    return "transfer";
}

std::string ping_verdict_message(ping_verdict v, const std::string &host, const std::string &version,
                                 const std::string &detail, bool camera_known)
{
    // Host, version and detail are inserted as given: server_page passes "the address" for a
    // refused target and details cut short to printable text.
    switch (v) {
    case PING_WORKS:
        return camera_known ? "Connection works; the server knows this camera."
                            : "Connection works; the server does not know this camera yet (it will after the first "
                              "upload).";
    case PING_NOT_SERVER:
        // The detail says what the reply lacked, such as "no version reply" or "no camera check
        // reply" from server_page.
        return host + " answers, but it is not a statistics server (" + detail +
               "): check the address and its path.";
    case PING_TOO_OLD:
        // The version is shown as received, cut to 40 characters by server_page.
        return "The statistics server is too old (version " + version + "; 1.4.2 or newer needed).";
    case PING_LOGIN:
        return "The statistics server does not accept this user and password: unknown folder or wrong password "
               "(the server does not say which, so that folder names cannot be guessed).";
    case PING_BAD_ADDRESS:
        return "The address is not a host name or address with an optional port and a plain path.";
    case PING_NO_NAME:
        return "The name of " + host + " does not resolve: check the name and the camera's DNS servers.";
    case PING_NOTHING_LISTENS:
        return "Nothing listens at " + host + " (connection refused): check the address and port, and that the "
               "server runs.";
    case PING_NO_ANSWER:
        return "No answer from " + host + " in time: nothing listens there, or a firewall drops the connection.";
    case PING_TLS:
        return "The secure connection to " + host + " failed (" + detail +
               "): the certificate is not trusted, or the server does not speak https.";
    case PING_TRANSPORT:
        break;
    }
    // PING_TRANSPORT and any value outside the enumeration get the generic sentence with the
    // transfer's failure text.
    return "The connection to " + host + " failed (" + detail + ").";
}
