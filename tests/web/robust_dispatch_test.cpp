/* Robustness of the API dispatcher and the restore upload: generated queries
 * (names, escapes valid and broken, "=" and "&", random bytes) against a
 * plain model of unescaping, name splitting and the access levels; generated
 * multipart uploads (boundaries short and long, gzip signature or not,
 * closing boundary or not, truncations, NUL bytes) whose answer is always one
 * of the restore messages, and whose stored file is exactly the uploaded
 * archive. Fixed seeds. */
#include "support/testroot.h"
#include "web/web.h"
#include "support/test_rng.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The last query a handler received and the number of handler calls; the tests compare g_calls
// before and after a dispatch to tell whether a handler ran.
std::string g_seen;
int g_calls;

const char *echo_page(void *, const char *query, size_t *outlen)
{
    g_seen = query;
    g_calls++;
    *outlen = 2;
    return "ok";
}

/* Runs the dispatcher on a query held in a buffer of exactly its size (plus
 * the terminating NUL), so that a read past its end is caught. */
std::string dispatch(const char *path, const std::string &query, bool with_length)
{
    std::vector<char> copy(query.begin(), query.end());
    copy.push_back(0);
    GHashTable *params = g_hash_table_new(g_str_hash, g_str_equal);
    std::string cl = std::to_string(query.size());
    // CONTENT_LENGTH is supplied only on request, so the dispatcher is run both with and without
    // it.
    if (with_length)
        g_hash_table_insert(params, (gpointer) "CONTENT_LENGTH", (gpointer)cl.c_str());
    GOutputStream *mem = g_memory_output_stream_new_resizable();
    web_dispatch(path, "POST", copy.data(), params, mem, nullptr);
    g_output_stream_close(mem, nullptr, nullptr);
    GMemoryOutputStream *m = G_MEMORY_OUTPUT_STREAM(mem);
    std::string out((const char *)g_memory_output_stream_get_data(m), g_memory_output_stream_get_data_size(m));
    g_object_unref(mem);
    g_hash_table_unref(params);
    return out;
}

/* The model: "%XX" escapes with two hex digits, never "%00". */
bool model_unescape(const std::string &in, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            *out += in[i];
            continue;
        }
        // A % needs two characters after it: "%4" at the end has i = 0 and size 2, so i + 2 >=
        // size and the query is invalid.
        if (i + 2 >= in.size())
            return false;
        if (!isxdigit((unsigned char)in[i + 1]) || !isxdigit((unsigned char)in[i + 2]))
            return false;
        // The two hex digits are read in base 16; "%00" gives 0 and is refused, so no NUL enters a
        // decoded name or argument.
        char c = (char)std::stoi(in.substr(i + 1, 2), nullptr, 16);
        if (c == 0)
            return false;
        *out += c;
        i += 2;
    }
    return true;
}

/* The model of the access levels. */
int model_level(const std::string &name)
{
    // Levels mirror k_robust_pages: 1 for the WEB_OPERATOR pages, 2 for the WEB_ADMIN page and 0
    // for the rest, compared with path_level below.
    for (const char *n : {"setparams", "restart"})
        if (name == n)
            return 1;
    return name == "anonymize" ? 2 : 0;
}

std::string escape_some(Rng &r, const std::string &s)
{
    std::string out;
    for (char c : s) {
        // About one character in five is escaped, upper or lower case hex chosen evenly, so known
        // names still arrive partly encoded.
        if (r.chance(20)) {
            char hex[4];
            snprintf(hex, sizeof hex, r.chance(50) ? "%%%02X" : "%%%02x", (unsigned char)c);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

const web_page k_robust_pages[] = {
    {"fps.json", echo_page, WEB_VIEWER, "text/plain", nullptr, false, WEB_USER_NONE, WEB_AT_SERVICE},
    {"status.json", echo_page, WEB_VIEWER, "text/plain", nullptr, false, WEB_USER_NONE, WEB_AT_SERVICE},
    {"setparams", echo_page, WEB_OPERATOR, "text/plain", nullptr, false, WEB_USER_NONE, WEB_AT_SERVICE},
    {"anonymize", echo_page, WEB_ADMIN, "text/plain", nullptr, false, WEB_USER_NONE, WEB_AT_SERVICE},
    {"restart", echo_page, WEB_OPERATOR, "text/plain", nullptr, false, WEB_USER_NONE, WEB_AT_SERVICE},
};

class RobustDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        web_cleanup();
        web_set_page_table(k_robust_pages, sizeof k_robust_pages / sizeof k_robust_pages[0]);
        web_register_group(WEB_AT_SERVICE, nullptr);
    }
    void TearDown() override { web_cleanup(); }
};

TEST_F(RobustDispatch, GeneratedQueriesFollowTheModel)
{
    // Names include unknown ones, an empty one, a wrong case and one ending in "="; the pieces add
    // broken escapes such as "%", "%4", "%zz" and "%00".
    const char *const names[] = {"fps.json", "status.json", "setparams", "anonymize", "restart",
                                 "nosuch",   "",            "setparams=", "fps",      "SETPARAMS"};
    const char *const pieces[] = {"=", "&", "a=1", "%26", "%3D", "%3d", "%00", "%", "%4", "%zz", "%2",
                                  "%%", "+", "&&", "==", "%25", "%41", "\xff", "%FF", "&x=%"};
    const char *const paths[] = {"/local/viru/api.cgi", "/local/viru/apioperator.cgi", "/local/viru/apiadmin.cgi",
                                 ""};
    // path_level[p] is the level granted by paths[p]; the empty path grants the same as api.cgi.
    const int path_level[] = {0, 1, 2, 0};
    // The fixed seed makes every run generate the same 4000 queries, so a failing query can be
    // reproduced.
    Rng r(2024);
    int ran = 0, refused = 0, invalid = 0;
    for (int i = 0; i < 4000; i++) {
        std::string q = escape_some(r, r.pick(names));
        for (size_t k = r.below(6); k > 0; k--) {
            if (r.chance(15))
                q += r.bytes(1 + r.below(8), false);
            else
                q += r.pick(pieces);
        }
        // Rarely a run of 1000 to 20999 'a' characters is added, and one query in ten is cut at a
        // random point, which can split an escape.
        if (r.chance(3))
            q += std::string(1000 + r.below(20000), 'a');
        if (r.chance(10))
            q.resize(r.below(q.size() + 1));
        size_t p = r.below(4);
        int calls = g_calls;
        std::string out = dispatch(paths[p], q, r.chance(50));

        std::string decoded;
        // If the whole query fails the model it must be refused as invalid before any handler
        // runs.
        if (!model_unescape(q, &decoded)) {
            invalid++;
            EXPECT_EQ(out, WEB_204_HEADER "Request failed! Invalid API data.") << q;
            EXPECT_EQ(g_calls, calls);
            continue;
        }
        /* The name ends at the first "&" as sent; name and arguments are
         * decoded each on its own, so an encoded "&" stays where it is. */
        size_t amp = q.find('&');
        std::string name, args;
        EXPECT_TRUE(model_unescape(q.substr(0, amp), &name)) << q;
        // Arguments start at the "&" itself: "setparams&a=1" gives name "setparams" and arguments
        // "&a=1", and with no "&" the handler gets an empty string.
        EXPECT_TRUE(model_unescape(amp == std::string::npos ? "" : q.substr(amp), &args)) << q;
        // A trailing "=" is dropped from the name only when an "&" follows, so "setparams=&x" runs
        // setparams while "setparams=" alone is unknown.
        if (amp != std::string::npos && !name.empty() && name.back() == '=')
            name.pop_back();
        bool known = web_find_api(name.c_str()) != nullptr;
        // A known name runs only when its level is at most the path's: anonymize needs
        // apiadmin.cgi, setparams and restart need apioperator.cgi or apiadmin.cgi.
        if (known && model_level(name) <= path_level[p]) {
            ran++;
            EXPECT_EQ(out, "Content-Type: text/plain\r\n\r\nok") << q;
            EXPECT_EQ(g_calls, calls + 1) << q;
            EXPECT_EQ(g_seen, args) << q;
        } else {
            refused++;
            // rfind with start 0 checks that the answer begins with the refusal text; the name
            // that follows it is not checked.
            EXPECT_EQ(out.rfind(WEB_204_HEADER "Request failed! api name is ", 0), 0u) << q;
            EXPECT_EQ(g_calls, calls) << q;
        }
    }
    EXPECT_GT(ran, 150);
    EXPECT_GT(refused, 300);
    EXPECT_GT(invalid, 300);
}

const char *fake_restore(void)
{
    return "restored";
}

class RobustRestore : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = test_make_root();
        ASSERT_FALSE(root_.empty());
        test_use_root(root_);
        // The restore step is replaced for each test and removed in TearDown; its text is the
        // success message the checks look for.
        web_set_restore_step(fake_restore);
    }
    void TearDown() override { web_set_restore_step(nullptr); }
    std::string file() const { return root_ + WEB_RESTORE_FILE; }
    std::string root_;
};

const std::string k_header = "Content-Type: text/html\r\nStatus: 200 OK\r\n\r\n";

/* One upload: the body and, for an undamaged one, the archive it carries. */
struct Upload {
    std::string body, archive;
    bool damaged = false;
};

Upload make_upload(Rng &r)
{
    Upload u;
    // The boundary is 60 to 79 'b' characters or 1 to 30 nonzero random bytes after "--"; line
    // breaks and dashes become 'x', and the next line sets the first two characters back to '-'.
    std::string boundary = "--" + (r.chance(10) ? std::string(60 + r.below(20), 'b') : r.bytes(1 + r.below(30), false));
    for (char &c : boundary)
        if (c == '\r' || c == '\n' || c == '-')
            c = 'x';
    boundary[0] = boundary[1] = '-';
    // Counting the leading dashes, 70 characters or more is too long, as in the table test's 69
    // and 70 character cases.
    bool long_boundary = boundary.size() >= 70;
    // One upload in five gets a preamble of random bytes, NULs included, before the first
    // boundary, which marks it damaged.
    std::string preamble = r.chance(20) ? r.bytes(r.below(r.chance(10) ? 5000 : 100), true) + "\r\n" : "";
    std::string headers = "Content-Disposition: form-data; name=\"file\"; filename=\"b.tar.gz\"\r\n"
                          "Content-Type: application/gzip";
    if (r.chance(5))
        headers += std::string(4100, 'h');
    // The archive starts with the gzip signature followed by random bytes that may include NUL;
    // one in ten then has a signature byte changed by a nonzero XOR, so it surely differs.
    std::string archive = std::string("\x1f\x8b", 2) + r.bytes(r.below(r.chance(10) ? 20000 : 300), true);
    bool signature = !r.chance(10);
    if (!signature)
        archive[r.below(2)] ^= (char)(1 + r.below(255));
    std::string closing = "\r\n" + boundary + "--\r\n";
    bool closed = !r.chance(10);
    u.body = preamble + boundary + "\r\n" + headers + "\r\n\r\n" + archive + (closed ? closing : "");
    // An upload counts as damaged when any generated fault is present or when CRLF plus the
    // boundary occurs starting inside the archive; damaged uploads may still be restored.
    u.damaged = !preamble.empty() || long_boundary || headers.size() > 4000 || !signature || !closed ||
                (archive + closing).find("\r\n" + boundary) < archive.size();
    // 15% of uploads are further mangled: cut short, given 1 to 5 inserted bytes, or replaced by
    // up to 499 random bytes.
    if (r.chance(15)) {
        u.damaged = true;
        switch (r.below(3)) {
        case 0:
            u.body.resize(r.below(u.body.size() + 1));
            break;
        case 1:
            for (size_t k = 1 + r.below(5); k > 0; k--)
                u.body.insert(r.below(u.body.size() + 1), 1, (char)r.below(256));
            break;
        default:
            u.body = r.bytes(r.below(500), true);
            break;
        }
    }
    u.archive = archive;
    return u;
}

TEST_F(RobustRestore, GeneratedUploadsGetARestoreMessageAndStoreOnlyTheArchive)
{
    const std::string allowed[] = {"Could not extract a boundary string!", "Failed to extract data frame!",
                                   "File must be of format tar.gz",       "Frame was not finished...",
                                   "Failed to dump content to file",      "restored"};
    Rng r(31337);
    int restored = 0, failed = 0;
    for (int i = 0; i < 2000; i++) {
        Upload u = make_upload(r);
        unlink(file().c_str());
        std::string out = dispatch("/local/viru/restore_backup.cgi", u.body, true);
        ASSERT_EQ(out.rfind(k_header, 0), 0u) << i;
        std::string message = out.substr(k_header.size());
        bool known = false;
        for (const std::string &a : allowed)
            known = known || message == a;
        EXPECT_TRUE(known) << i << ": " << message;
        std::string stored = test_read_file(file());
        // Only damaged uploads may fail, and a failure must leave no stored file.
        if (message != "restored") {
            failed++;
            EXPECT_TRUE(u.damaged) << i << ": " << message;
            EXPECT_NE(access(file().c_str(), F_OK), 0) << i << ": a failed upload left a file";
            continue;
        }
        restored++;
        if (!u.damaged) {
            EXPECT_EQ(stored, u.archive) << i;
            continue;
        }
        /* A damaged upload that still passes: the stored file is a part of
         * the body right after a blank line and right before a boundary. */
        size_t at = u.body.find(stored);
        ASSERT_NE(at, std::string::npos) << i;
        ASSERT_GE(stored.size(), 2u) << i;
        EXPECT_EQ((unsigned char)stored[0], 0x1f) << i;
        EXPECT_EQ((unsigned char)stored[1], 0x8b) << i;
        EXPECT_GE(at, 4u);
        EXPECT_EQ(u.body.compare(at - 4, 4, "\r\n\r\n"), 0) << i;
        EXPECT_EQ(u.body.compare(at + stored.size(), 4, "\r\n--"), 0) << i;
    }
    EXPECT_GT(restored, 500);
    EXPECT_GT(failed, 200);
}

TEST_F(RobustRestore, TheArchiveIsNeverWrittenThroughALink)
{
    /* The root's /tmp is open to every user of the camera: a link planted at
     * the upload's file name must not make the service write elsewhere. */
    std::string target = root_ + "/etc/victim";
    FILE *f = fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("precious", f);
    fclose(f);
    unlink(file().c_str());
    // The symlink takes the upload file's name and points at the victim file, whose content must
    // survive.
    ASSERT_EQ(symlink(target.c_str(), file().c_str()), 0);
    // The literal is split after \x8b so that the hex escape does not swallow the d and a of
    // "data".
    std::string body = "--b\r\nContent-Type: application/gzip\r\n\r\n\x1f\x8b" "data\r\n--b--\r\n";
    std::string out = dispatch("/local/viru/restore_backup.cgi", body, true);
    EXPECT_EQ(out, k_header + "Failed to dump content to file");
    EXPECT_EQ(test_read_file(target), "precious");
    unlink(file().c_str());
}

TEST_F(RobustRestore, BoundaryAndFrameLimitsTable)
{
    const std::string gz("\x1f\x8b", 2);
    // Boundary lengths count the leading dashes; the NUL case builds its bytes with an explicit
    // length of 4, since the literal alone would end at its first NUL.
    struct Case {
        const char *what;
        std::string body;
        const char *message;
    } cases[] = {
        {"empty body", "", "Could not extract a boundary string!"},
        {"only dashes", "--", "Could not extract a boundary string!"},
        {"boundary line without its end", "--abc", "Could not extract a boundary string!"},
        {"boundary of 69 characters", "--" + std::string(67, 'b') + "\r\n\r\n" + gz + "\r\n--" + std::string(67, 'b'),
         "restored"},
        {"boundary of 70 characters", "--" + std::string(68, 'b') + "\r\n\r\n" + gz + "\r\n--" + std::string(68, 'b'),
         "Could not extract a boundary string!"},
        {"boundary after the scanned start", std::string(4060, 'x') + "\r\n--b\r\n\r\n" + gz + "\r\n--b",
         "Could not extract a boundary string!"},
        {"headers end too late", "--b\r\n" + std::string(4060, 'h') + "\r\n\r\n" + gz + "\r\n--b",
         "Failed to extract data frame!"},
        {"no blank line", "--b\r\nContent-Type: x\r\n", "Failed to extract data frame!"},
        {"one signature byte", "--b\r\n\r\n\x1f", "File must be of format tar.gz"},
        {"no data", "--b\r\n\r\n", "File must be of format tar.gz"},
        {"no closing boundary", "--b\r\n\r\n" + gz + "data", "Frame was not finished..."},
        {"closing boundary without its line break", "--b\r\n\r\n" + gz + "data--b", "Frame was not finished..."},
        {"NUL bytes in the archive", "--b\r\n\r\n" + gz + std::string("\0\0x\0", 4) + "\r\n--b--", "restored"},
    };
    // Each case starts with no stored file and compares the whole answer, header included.
    for (const Case &c : cases) {
        unlink(file().c_str());
        std::string out = dispatch("/local/viru/restore_backup.cgi", c.body, true);
        EXPECT_EQ(out, k_header + c.message) << c.what;
    }
}

} // namespace
