/* The accounts CGI: strict validation of its query, protected accounts, and
 * the password files of the three access levels it rewrites. */
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

namespace {

/* Runs the CGI of root with QUERY_STRING; returns its exit status. */
int cgi(const std::string &root, const std::string &query, std::string *out = nullptr)
{
    // The output file sits one level above the test root, outside the tree the CGI rewrites.
    std::string file = root + "/../cgi.out";
    // Each value is wrapped in single quotes for the shell. This works as long as the test queries
    // hold no single quote, which none of them do.
    std::string cmd = "VIRU_ROOT='" + root + "' QUERY_STRING='" + query + "' '" + root +
                      "/usr/html/orvo-cgi/pwdgrp.cgi' > '" + file + "'";
    int rc = system(cmd.c_str());
    if (out)
        *out = test_read_file(file);
    // Gives -1 when the CGI did not exit normally, for example when a signal killed it.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(Pwdgrp, RefusesMalformedRequestsAndKeepsProtectedAccounts)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    // Refused because of: a ":" or newline in the name or password, group root or wheel, an empty
    // or badly escaped password, a repeated user, an unknown field (shell), an unknown action, a
    // missing account, and the protected accounts sdk and wwwa.
    const char *refused[] = {
        "action=add&user=a:b&pwd=x&grp=users&sgrp=viewer",     "action=add&user=a%0Ab&pwd=x&grp=users&sgrp=viewer",
        "action=add&user=ok&pwd=x%3Ay&grp=users&sgrp=viewer",  "action=add&user=ok&pwd=x%0Ay&grp=users&sgrp=viewer",
        "action=add&user=ok&pwd=x&grp=users&sgrp=root",        "action=add&user=ok&pwd=&grp=users&sgrp=viewer",
        "action=add&user=ok&pwd=x&grp=wheel&sgrp=viewer",      "action=add&user=ok&user=two&pwd=x&sgrp=viewer",
        "action=add&user=ok&pwd=x&sgrp=viewer&shell=/bin/sh",  "action=add&user=ok&pwd=%zz&sgrp=viewer",
        "action=remove&user=sdk",                              "action=update&user=wwwa&pwd=x",
        "action=remove&user=nobody",                           "action=chmod&user=ok",
        "action=add&user=sdk&pwd=x&grp=users&sgrp=viewer",
    };
    std::string before = test_read_file(root + "/etc/accounts");
    // Every refusal must exit with status 1.
    for (const char *q : refused)
        EXPECT_EQ(cgi(root, q), 1) << q;
    // The account file is unchanged byte for byte, and the viewer password file was never filled.
    EXPECT_EQ(test_read_file(root + "/etc/accounts"), before);
    EXPECT_EQ(test_read_file(root + "/etc/nginx/htpasswd.viewer"), "");
}

TEST(Pwdgrp, EachLevelFileHoldsTheAccountsOfThatLevelOrHigher)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    std::string out;
    ASSERT_EQ(cgi(root, "action=add&user=v.1&pwd=a%20b&grp=users&sgrp=viewer&comment=", &out), 0);
    EXPECT_NE(out.find("Created"), std::string::npos);
    // The sgrp lists are colon-separated, as accounts_groups_of in web/accounts.cpp builds them.
    ASSERT_EQ(cgi(root, "action=add&user=op_2&pwd=x&grp=users&sgrp=viewer:operator&comment="), 0);
    ASSERT_EQ(cgi(root, "action=add&user=ad-3&pwd=x&grp=users&sgrp=admin:ptz&comment="), 0);
    struct Case {
        const char *level, *has, *lacks;
    } cases[] = {{"viewer", "v.1:$6$", "sdk:"}, {"operator", "op_2:$6$", "v.1:"}, {"admin", "ad-3:$6$", "op_2:"}};
    for (const Case &c : cases) {
        std::string file = test_read_file(root + "/etc/nginx/htpasswd." + c.level);
        EXPECT_NE(file.find(c.has), std::string::npos) << c.level << "\n" << file;
        EXPECT_EQ(file.find(c.lacks), std::string::npos) << c.level << "\n" << file;
        // The admin account appears in all three level files.
        EXPECT_NE(file.find("ad-3:"), std::string::npos) << c.level;
        // The password "a b" never appears in clear in any of them.
        EXPECT_EQ(file.find("a b"), std::string::npos);
    }
    ASSERT_EQ(cgi(root, "action=get&group=operator", &out), 0);
    // The operator group lists sdk first and the new account last.
    EXPECT_NE(out.find("operator=\"sdk,"), std::string::npos) << out;
    EXPECT_NE(out.find(",op_2\""), std::string::npos) << out;
    ASSERT_EQ(cgi(root, "action=remove&user=op_2", &out), 0);
    EXPECT_NE(out.find("Removed"), std::string::npos);
    // Removal takes the account out of both the level file and /etc/group.
    EXPECT_EQ(test_read_file(root + "/etc/nginx/htpasswd.operator").find("op_2"), std::string::npos);
    EXPECT_EQ(test_read_file(root + "/etc/group").find("op_2"), std::string::npos);
}

TEST(Pwdgrp, WhatItEchoesIntoHtmlIsEscaped)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    std::string out;
    // The unknown group still fails with status 1, but its decoded name,
    // <script>alert('x')</script>"&, is echoed only as HTML entities.
    EXPECT_EQ(cgi(root, "action=get&group=%3Cscript%3Ealert(%27x%27)%3C/script%3E%22%26", &out), 1);
    EXPECT_EQ(out.find("<script>"), std::string::npos) << out;
    EXPECT_NE(out.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot;&amp;"), std::string::npos) << out;
}

} // namespace
