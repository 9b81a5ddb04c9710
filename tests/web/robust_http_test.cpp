/* Robustness of the HTTP library's input handling: generated SCGI requests
 * (netstring lengths, header pairs, CONTENT_LENGTH, bodies; with random bytes,
 * truncations, huge lengths, missing terminators and NUL bytes) sent over the
 * library's socket, and generated replies for the CGI rewriting. Every
 * request is either dropped, refused with 413 or handed to the handler with
 * exactly its query; no request waits for a timeout (the client always ends
 * its side). Fixed seeds. */
#include "platform/lib/http.h"
#include "support/testroot.h"
#include "support/test_rng.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The exact refusal the library sends; replies are compared with it byte for byte, so any other
// wording is not counted as a refusal.
const char k_413[] = "Status: 413 Payload Too Large\r\nContent-Type: text/plain\r\n\r\nRequest too large.\n";

/* What the handler saw of the last request. */
struct Seen {
    // Kept across requests; the tests compare it before and after each exchange to learn whether
    // the handler ran at all.
    int calls = 0;
    std::string path, method, query;
};

// When CONTENT_LENGTH is set and parses to more than zero, the query is taken as that many bytes,
// so a body holding NUL bytes survives whole; otherwise it is read up to its first NUL. For
// example, CONTENT_LENGTH "3" with query "a\0b" records all 3 bytes.
void handler(const gchar *path, const gchar *method, const gchar *query, GHashTable *params, GOutputStream *output,
             gpointer user)
{
    Seen *seen = (Seen *)user;
    seen->calls++;
    seen->path = path;
    seen->method = method;
    const char *cl = (const char *)g_hash_table_lookup(params, "CONTENT_LENGTH");
    // strtoul gives 0 for text such as "abc", so an unparsable length falls back to the NUL-ended
    // query.
    size_t len = cl && *cl ? strtoul(cl, nullptr, 10) : 0;
    seen->query = len > 0 ? std::string(query, len) : std::string(query);
    // The call count in the reply lets the test check that the answer belongs to this request and
    // not an earlier one.
    std::string reply = "Content-Type: text/plain\r\n\r\nseen " + std::to_string(seen->calls);
    g_output_stream_write_all(output, reply.data(), reply.size(), nullptr, nullptr, nullptr);
}

/* A handler on a socket of its own, served on the default main context of
 * the test's thread. */
class RobustHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The socket lives in the test's temporary directory, so each test gets a fresh path.
        sock_ = test_temp_dir() + "/h.scgi";
        h_ = ov_http_handler_new_at(sock_.c_str(), handler, &seen_);
        ASSERT_NE(h_, nullptr);
    }
    void TearDown() override { ov_http_handler_free(h_); }

    /* Sends raw bytes as one connection (then ends the client's side) and
     * returns everything the library answers before it closes. */
    std::string exchange(const std::string &raw)
    {
        // The request is written and the reply read on a second thread because the library serves
        // the connection only while this thread iterates the main context.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_.c_str());
        if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            ADD_FAILURE() << "connect";
            return "";
        }
        std::atomic<bool> done{false};
        std::string out;
        std::thread client([&] {
            size_t put = 0;
            while (put < raw.size()) {
                // MSG_NOSIGNAL turns a write to a connection the library already closed into an
                // error instead of a SIGPIPE; the loop then stops sending.
                ssize_t n = send(fd, raw.data() + put, raw.size() - put, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                put += (size_t)n;
            }
            // Ending the write side gives the library end of input, so a cut or short request ends
            // at once instead of waiting for a timeout.
            shutdown(fd, SHUT_WR);
            char buf[4096];
            ssize_t n;
            // Reads until the library closes its side; an empty result means the request was
            // dropped.
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
                out.append(buf, (size_t)n);
            done = true;
            // The blocking iteration below may be waiting with no event pending; the wakeup makes
            // it return so the loop sees done.
            g_main_context_wakeup(nullptr);
        });
        while (!done)
            g_main_context_iteration(nullptr, TRUE);
        client.join();
        close(fd);
        return out;
    }

    std::string sock_;
    ov_http_handler *h_ = nullptr;
    Seen seen_;
};

// Builds an SCGI header block of "name\0value\0" pairs; {{"A", "1"}} gives the 4 bytes "A\01\0".
std::string pairs(const std::vector<std::pair<std::string, std::string>> &list)
{
    std::string h;
    for (const auto &p : list)
        h += p.first + '\0' + p.second + '\0';
    return h;
}

std::string netstring(const std::string &h)
{
    // Wraps a block as "length:block,"; the 4-byte block above becomes "4:A\01\0,".
    return std::to_string(h.size()) + ":" + h + ",";
}

TEST_F(RobustHttp, GeneratedRequestsAreDroppedRefusedOrServedExactly)
{
    // Lengths that are not plain decimal or are too long; an undamaged request carrying one must
    // be refused, never dropped or served.
    const char *const bad_lengths[] = {"abc", "-1", "+5", " 5", "5 ", "0x10", "16777217", "99999999999999999999999"};
    // Includes an empty script name and one with a control byte; both must still reach the handler
    // as given.
    const char *const scripts[] = {"/local/viru/api.cgi", "/local/viru/apioperator.cgi", "", "/x\x01y"};
    const char *const methods[] = {"GET", "POST", "", "PUT"};
    // The fixed seed makes a failing case number reproducible.
    Rng r(4711);
    int served = 0, refused = 0, dropped = 0;
    for (int i = 0; i < 1500; i++) {
        /* A well-formed request ... */
        std::string body = r.chance(40) ? r.bytes(r.below(r.chance(10) ? 70000 : 200), true) : "";
        std::string qs = r.bytes(r.below(r.chance(5) ? 3000 : 60), false);
        std::string script = r.pick(scripts), method = r.pick(methods);
        std::string cl = std::to_string(body.size());
        bool cl_bad = false;
        // One in ten requests gets a bad CONTENT_LENGTH; some empty bodies get "" or "000", both
        // of which must still count as no body.
        if (r.chance(10)) {
            cl = r.pick(bad_lengths);
            cl_bad = true;
        } else if (body.empty() && r.chance(30)) {
            cl = r.chance(50) ? "" : "000";
        }
        std::vector<std::pair<std::string, std::string>> list = {
            {"CONTENT_LENGTH", cl}, {"SCGI", "1"}, {"REQUEST_METHOD", method}, {"QUERY_STRING", qs},
            {"SCRIPT_NAME", script}};
        // The repeat comes after the original, so the values checked for undamaged requests stay
        // those of the first pair.
        if (r.chance(20)) /* a repeated name: the first one counts */
            list.push_back({r.chance(50) ? "SCRIPT_NAME" : "QUERY_STRING", "repeated"});
        if (r.chance(20))
            list.push_back({"", r.bytes(r.below(10), false)});
        std::string h = pairs(list);
        std::string raw = netstring(h) + body;

        /* ... or one damaged on purpose. */
        bool damaged = r.chance(40);
        if (damaged) {
            switch (r.below(9)) {
            case 0: /* cut anywhere */
                // Keeps between 0 and size minus 1 bytes, so the request always loses at least its
                // last byte.
                raw.resize(r.below(raw.size()));
                break;
            case 1: /* a wrong netstring length */
                // Shifts the length by -10 to +9; a shift of 0 leaves the request intact, which is
                // why damaged requests may still be served.
                raw = std::to_string(h.size() + r.below(20) - 10) + ":" + h + "," + body;
                break;
            case 2: /* a huge netstring length */
                // From 1 to 25 nines, from a merely wrong length to one far past any limit.
                raw = std::string(1 + r.below(25), '9') + ":" + h + "," + body;
                break;
            case 3: /* no ":" or no "," */
                raw = r.chance(50) ? std::to_string(h.size()) + h + "," + body
                                   : std::to_string(h.size()) + ":" + h + body;
                break;
            case 4: /* leading zeros */
                raw = std::string(1 + r.below(16), '0') + netstring(h) + body;
                break;
            case 5: /* random bytes anywhere */
                // From 1 to 5 random bytes, each at any position including the very end.
                for (size_t k = 1 + r.below(5); k > 0; k--)
                    raw.insert(r.below(raw.size() + 1), 1, (char)r.below(256));
                break;
            case 6: /* a header block without its last NUL */
                // The netstring length is recomputed, so only the last value loses its terminator
                // while the framing stays right.
                h.pop_back();
                raw = netstring(h) + body;
                break;
            case 7: /* pure noise */
                raw = r.bytes(r.below(300), true);
                break;
            default: /* an empty netstring */
                raw = "0:," + body;
                break;
            }
        }
        int before = seen_.calls;
        std::string reply = exchange(raw);
        bool called = seen_.calls != before;
        // An empty reply is a drop; only damaged requests may be dropped, and the handler must not
        // have run.
        if (reply.empty()) {
            dropped++;
            EXPECT_FALSE(called);
            EXPECT_TRUE(damaged) << "case " << i << " dropped";
            continue;
        }
        if (reply == k_413) {
            refused++;
            EXPECT_FALSE(called);
            // A refusal is allowed for damage or a bad CONTENT_LENGTH.
            EXPECT_TRUE(damaged || cl_bad) << "case " << i << " refused";
            continue;
        }
        served++;
        // Stops the test here, because the checks below read handler state that would belong to an
        // earlier request.
        ASSERT_TRUE(called) << "case " << i << ": " << reply;
        EXPECT_EQ(reply, "Content-Type: text/plain\r\n\r\nseen " + std::to_string(seen_.calls)) << "case " << i;
        // For damaged requests only the reply's form is checked, since a random byte or a zero
        // shift can leave a valid request with other values.
        if (!damaged) {
            EXPECT_FALSE(cl_bad) << "case " << i;
            EXPECT_EQ(seen_.path, script) << "case " << i;
            EXPECT_EQ(seen_.method, method.empty() ? "" : method) << "case " << i;
            // The handler reports the body when there is one, else QUERY_STRING.
            EXPECT_EQ(seen_.query, body.empty() ? qs : body) << "case " << i;
        }
    }
    // Lower bounds ensure this seed really exercises all three outcomes.
    EXPECT_GT(served, 500);
    EXPECT_GT(refused, 50);
    EXPECT_GT(dropped, 100);
}

TEST_F(RobustHttp, MalformedRequestsTable)
{
    std::string ok = pairs({{"CONTENT_LENGTH", "0"}, {"QUERY_STRING", "q"}, {"SCRIPT_NAME", "/s"}});
    std::string with_body = pairs({{"CONTENT_LENGTH", "3"}, {"QUERY_STRING", "q"}});
    enum Outcome { DROP, REFUSE, SERVE };
    // The expected query is used only for SERVE cases.
    struct Case {
        const char *what;
        std::string raw;
        Outcome outcome;
        std::string query;
    } cases[] = {
        {"well formed", netstring(ok), SERVE, "q"},
        {"body with NUL bytes", netstring(with_body) + std::string("a\0b", 3), SERVE, std::string("a\0b", 3)},
        {"body longer than announced", netstring(with_body) + "abcdef", SERVE, "abc"},
        {"body shorter than announced", netstring(with_body) + "ab", DROP, ""},
        {"no comma", std::to_string(ok.size()) + ":" + ok, DROP, ""},
        {"other byte for the comma", std::to_string(ok.size()) + ":" + ok + ";", DROP, ""},
        {"no colon", std::to_string(ok.size()) + ok + ",", DROP, ""},
        {"empty length", ":" + ok + ",", DROP, ""},
        {"zero length", "0:,", DROP, ""},
        {"length above the limit", std::to_string(OV_HTTP_MAX_HEADERS + 1) + ":" + ok + ",", DROP, ""},
        {"twenty-digit length", std::string(20, '1') + ":" + ok + ",", DROP, ""},
        {"sign before the length", "+" + netstring(ok), DROP, ""},
        {"nothing at all", "", DROP, ""},
        {"only digits", "123", DROP, ""},
        {"negative content length",
         netstring(pairs({{"CONTENT_LENGTH", "-1"}, {"QUERY_STRING", "q"}})), REFUSE, ""},
        {"content length above the limit",
         netstring(pairs({{"CONTENT_LENGTH", std::to_string(OV_HTTP_MAX_BODY + 1)}})), REFUSE, ""},
        {"huge content length", netstring(pairs({{"CONTENT_LENGTH", std::string(40, '9')}})), REFUSE, ""},
        {"content length at the limit, body missing",
         netstring(pairs({{"CONTENT_LENGTH", std::to_string(OV_HTTP_MAX_BODY)}})) + "x", DROP, ""},
        {"repeated query: the first counts",
         netstring(pairs({{"QUERY_STRING", "first"}, {"QUERY_STRING", "second"}})), SERVE, "first"},
        {"last pair without its value",
         netstring(pairs({{"QUERY_STRING", "v"}}) + std::string("SCRIPT_NAME")), SERVE, "v"},
        {"last value without its NUL",
         netstring(pairs({{"QUERY_STRING", "v"}}) + std::string("SCRIPT_NAME\0/x", 14)), SERVE, "v"},
        {"no query at all", netstring(pairs({{"SCGI", "1"}})), SERVE, ""},
    };
    for (const Case &c : cases) {
        int before = seen_.calls;
        std::string reply = exchange(c.raw);
        bool called = seen_.calls != before;
        switch (c.outcome) {
        case DROP:
            EXPECT_EQ(reply, "") << c.what;
            EXPECT_FALSE(called) << c.what;
            break;
        case REFUSE:
            EXPECT_EQ(reply, k_413) << c.what;
            EXPECT_FALSE(called) << c.what;
            break;
        case SERVE:
            EXPECT_TRUE(called) << c.what;
            // Guarded so a handler that did not run is not compared against the previous case's
            // query.
            if (called) {
                EXPECT_EQ(seen_.query, c.query) << c.what;
            }
            break;
        }
    }
}

/* Where the library finds the end of a reply's header block. */
bool has_header_end(const std::string &s)
{
    // Either a CRLF pair or an LF pair ends the header block.
    return s.find("\r\n\r\n") != std::string::npos || s.find("\n\n") != std::string::npos;
}

TEST(RobustHttpReply, GeneratedRepliesKeepTheirBodyAndHeaderEnd)
{
    // The empty string stands for a single NUL byte in the reply.
    const char *const pieces[] = {"HTTP/1.1 204 No Content", "HTTP/1.0 200 OK", "HTTP/", "HTTP/1.1", "HTTP/1.1 ",
                                  "Content-Type: text/plain", "Status: 500 OK", "\r\n", "\n", "\r", "\r\n\r\n",
                                  "\n\n", " ", "body", "" /* a NUL byte */};
    // The reply expected whenever the input has no header end at all.
    static const char bad[] = "Status: 502 Bad Gateway\r\nContent-Type: text/plain\r\n\r\nThe application sent no reply.\n";
    Rng r(99);
    for (int i = 0; i < 5000; i++) {
        std::string in;
        for (size_t k = r.below(8); k > 0; k--) {
            if (r.chance(15)) {
                in += r.bytes(1 + r.below(6), true);
            } else {
                const char *p = r.pick(pieces);
                in += *p ? std::string(p) : std::string(1, '\0');
            }
        }
        // One reply in twenty is cut anywhere, possibly to nothing.
        if (r.chance(5))
            in.resize(r.below(in.size() + 1));
        /* The reply is passed in a buffer of exactly its size, so that a read
         * past its end is caught. */
        std::vector<char> copy(in.begin(), in.end());
        // An empty reply is passed as a null pointer with size 0.
        GBytes *b = ov_http_cgi_reply(copy.empty() ? nullptr : copy.data(), copy.size());
        gsize n = 0;
        const char *d = (const char *)g_bytes_get_data(b, &n);
        // Guards against a null data pointer for an empty result.
        std::string out(d ? d : "", n);
        g_bytes_unref(b);
        if (!has_header_end(in)) {
            EXPECT_EQ(out, bad) << i;
            continue;
        }
        EXPECT_TRUE(has_header_end(out)) << i;
        // Replies not starting with "HTTP/" must come back unchanged.
        if (in.rfind("HTTP/", 0) != 0) {
            EXPECT_EQ(out, in) << i;
            continue;
        }
        /* The first line becomes one "Status: " line; the rest is unchanged. */
        std::string rest = in.substr(in.find('\n') + 1);
        ASSERT_GE(out.size(), rest.size()) << i;
        EXPECT_EQ(out.substr(out.size() - rest.size()), rest) << i;
        std::string status = out.substr(0, out.size() - rest.size());
        EXPECT_EQ(status.rfind("Status: ", 0), 0u) << i;
        EXPECT_EQ(status.substr(status.size() - 2), "\r\n") << i;
        // The new status line must hold exactly one '\n', its last byte.
        EXPECT_EQ(status.find('\n'), status.size() - 1) << i;
    }
}

} // namespace
