/* Robustness of the accounts CGI's QUERY_STRING handling: generated queries
 * (known and unknown fields, repeats, escapes valid and broken, control
 * characters, separators, long values) run against a fresh root. The program
 * never trips the sanitizers, exits 0 or 1 with a CGI reply, and the account
 * and password files stay well formed. Fixed seed. */
#include "support/testroot.h"
#include "support/test_rng.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

/* Runs the root's CGI with exactly this QUERY_STRING; its exit status (-1
 * for a signal) and everything it wrote to stdout and stderr. */
int run_cgi(const std::string &root, const std::string &query, std::string *out)
{
    // Returns -2 if the pipe cannot be made, -1 for a death by signal, otherwise the exit code.
    int fds[2];
    if (pipe(fds) != 0)
        return -2;
    std::string prog = root + "/usr/html/orvo-cgi/pwdgrp.cgi";
    std::string env_root = "VIRU_ROOT=" + root, env_query = "QUERY_STRING=" + query;
    // The child gets only the root, the query and sanitizer settings; exit codes 86 and 87 keep
    // sanitizer reports apart from the CGI's own 0 and 1.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        const char *argv[] = {prog.c_str(), nullptr};
        const char *envp[] = {env_root.c_str(), env_query.c_str(), "ASAN_OPTIONS=exitcode=86:detect_leaks=1",
                              "UBSAN_OPTIONS=halt_on_error=1:exitcode=87", nullptr};
        execve(prog.c_str(), (char *const *)argv, (char *const *)envp);
        // Reached only if execve fails; 127 then fails the exit-code check.
        _exit(127);
    }
    // The parent closes its copy of the write end so the read loop sees end of file once the child
    // exits.
    close(fds[1]);
    out->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out->append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Every line "name:hash:groups" (fields) with a valid name and printable
 * text; empty when the file is well formed, else the first bad line. */
std::string bad_line(const std::string &text, int colons)
{
    // The colon count fixes the field count: 2 for the accounts file, 1 for the password files. An
    // empty text passes, and a last line without '\n' fails.
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            return "no line end: " + text.substr(at);
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if ((int)std::count(line.begin(), line.end(), ':') != colons)
            return line;
        std::string name = line.substr(0, line.find(':'));
        if (name.empty() || name.size() > 32)
            return line;
        for (char c : name)
            if (!isalnum((unsigned char)c) && c != '_' && c != '-' && c != '.')
                return line;
        for (unsigned char c : line)
            if (c < 0x20 || c == 0x7f)
                return line;
    }
    return "";
}

// About 30% of the characters become "%XX" escapes of any byte, including %00 and %0A; the rest
// are printable from '!' to '~'.
std::string percent_bytes(Rng &r, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        if (r.chance(30)) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", (unsigned)r.below(256));
            s += hex;
        } else {
            s += (char)(' ' + 1 + r.below(94)); /* printable, no space */
        }
    }
    return s;
}

TEST(RobustPwdgrp, GeneratedQueriesNeverBreakTheAccountFiles)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    // "add" appears twice so it is picked more often; "ADD" checks the action's case.
    const char *const actions[] = {"add", "add", "update", "remove", "get", "chmod", "", "ADD"};
    const char *const users[] = {"alice", "bob.2", "c_-3", "sdk", "wwwa", "", "a:b", "a%0Ab", "a%00b",
                                 "a%3Ab", "%61lice", "x%", "x%4", "x%zz", "\xc3\xa9", "a b", "a+b"};
    const char *const groups[] = {"viewer", "viewer:operator", "admin:ptz", "", "users", "root", "viewer:",
                                  ":admin", "viewer%3Aadmin", "viewer%0A"};
    const char *const keys[] = {"shell", "USER", "", "pwd ", "action%3D"};
    Rng r(1234);
    int ok = 0, refused = 0;
    for (int i = 0; i < 150; i++) {
        std::vector<std::string> fields;
        fields.push_back(std::string("action=") + r.pick(actions));
        if (r.chance(90))
            fields.push_back(std::string("user=") + (r.chance(5) ? std::string(33, 'u') : r.pick(users)));
        if (r.chance(70))
            fields.push_back("pwd=" + percent_bytes(r, r.below(r.chance(5) ? 200 : 12)));
        if (r.chance(50))
            fields.push_back(std::string("grp=") + (r.chance(80) ? "users" : "wheel"));
        if (r.chance(60))
            fields.push_back(std::string("sgrp=") + r.pick(groups));
        if (r.chance(30))
            fields.push_back("comment=" + percent_bytes(r, r.below(20)));
        if (r.chance(10))
            fields.push_back(std::string("group=") + r.pick(groups));
        if (r.chance(5))
            fields.push_back(std::string(r.pick(keys)) + "=1");
        if (r.chance(5))
            fields.push_back(fields[r.below(fields.size())]); /* a repeat */
        if (r.chance(5))
            fields.push_back("novalue");
        // A partial shuffle: from the end, each field swaps with a random earlier or same position
        // 30% of the time.
        for (size_t k = fields.size(); k > 1; k--)
            if (r.chance(30))
                std::swap(fields[k - 1], fields[r.below(k)]);
        std::string q;
        for (const std::string &f : fields)
            q += (q.empty() ? "" : std::string(r.chance(10) ? "&&" : "&")) + f;
        if (r.chance(5))
            q.resize(r.below(q.size() + 1));
        if (r.chance(3)) {
            q.insert(r.below(q.size() + 1), 1, (char)(1 + r.below(31)));
        }
        if (r.chance(30)) { /* a clean request now and then, so that accounts come and go */
            const char *const clean[] = {"alice", "bob.2", "c_-3"};
            std::string user = r.pick(clean);
            switch (r.below(4)) {
            case 0:
                q = "action=add&user=" + user + "&pwd=" + percent_bytes(r, 1 + r.below(10)) +
                    "&grp=users&sgrp=viewer:operator&comment=";
                break;
            case 1:
                q = "action=update&user=" + user + "&pwd=" + percent_bytes(r, 1 + r.below(10));
                break;
            case 2:
                q = "action=remove&user=" + user;
                break;
            default:
                q = "action=get";
                break;
            }
        }

        std::string out;
        int rc = run_cgi(root, q, &out);
        // Any other code, such as a sanitizer's 86 or 87, 127 or a signal's -1, stops the test.
        ASSERT_TRUE(rc == 0 || rc == 1) << "exit " << rc << " for " << q << "\n" << out;
        EXPECT_EQ(out.rfind("Content-Type: text/", 0), 0u) << q << "\n" << out;
        (rc == 0 ? ok : refused)++;
        if (rc == 1) {
            EXPECT_NE(out.find("Error: "), std::string::npos) << q;
        }
        std::string accounts = test_read_file(root + "/etc/accounts");
        EXPECT_EQ(bad_line(accounts, 2), "") << "after " << q;
        for (const char *level : {"viewer", "operator", "admin"})
            EXPECT_EQ(bad_line(test_read_file(root + "/etc/nginx/htpasswd." + level), 1), "") << level << " after "
                                                                                                     << q;
        std::string group = test_read_file(root + "/etc/group");
        // The group file must keep exactly 5 lines whatever the request.
        EXPECT_EQ(std::count(group.begin(), group.end(), '\n'), 5) << "after " << q;
        // The protected accounts must survive every request, including ones naming them.
        for (const char *p : {"sdk:!:", "wwwa:!:"})
            EXPECT_NE(accounts.find(p), std::string::npos) << "protected account lost after " << q;
    }
    // Lower bounds ensure both accepted and refused requests occur with this seed.
    EXPECT_GT(ok, 15);
    EXPECT_GT(refused, 60);
}

} // namespace
