/* Anonymous mode: switching the image pages off and on, locking the
 * administrators, and the two coarse views of the scene. */
#include "common/vx_page.h"
#include "maintenance/anonymize.h"

#include "platform/lib/camroot.h"
#include "support/param_root.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

class Anon : public ParamRootTest
{
  protected:
    // Runs only after the base SetUp has succeeded, so every test starts from a prepared root with
    // the lock pause set to 0.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ParamRootTest::SetUp());
        anon_set_lock_pause(0);
    }
    int cgi(const std::string &query)
    {
        // Runs the password script from the test root as a child shell with the query in
        // QUERY_STRING and its output thrown away. The query sits inside single quotes, so a query
        // holding a quote would break the command.
        std::string cmd = "QUERY_STRING='" + query + "' '" + root_ + "/usr/html/orvo-cgi/pwdgrp.cgi' >/dev/null";
        // system() returns the shell's status, so 0 means the script exited with 0.
        return system(cmd.c_str());
    }
    // Page functions return a body plus its length and need not end it with NUL, so the string is
    // built from the reported length rather than read up to a terminator.
    static std::string call(const char *(*fn)(void *, const char *, size_t *), const char *query)
    {
        size_t len = 0;
        const char *body = fn(nullptr, query, &len);
        return std::string(body, len);
    }
    // Only existence is checked, after cam_path has mapped the camera path into the test root.
    bool exists(const char *camera_path) { return access(cam_path(camera_path).c_str(), F_OK) == 0; }
    std::string hash_of(const std::string &user)
    {
        std::string accounts = test_read_file(root_ + "/etc/accounts");
        // Searching for newline, name and colon matches whole account names only: "boss" never
        // matches a line for "bossy". A name on the file's first line is never found.
        size_t at = accounts.find("\n" + user + ":");
        // The whole account line is returned, newline included. If anything on the line changes,
        // the comparison sees it, and an absent account gives "".
        return at == std::string::npos ? "" : accounts.substr(at, accounts.find('\n', at + 1) - at);
    }
};

TEST_F(Anon, SoftModeSwitchesTheImagePagesOffAndResetSwitchesThemOn)
{
    // Soft mode is requested with no requester set.
    std::string reply = call(anon_anonymize_page, "&type=soft");
    EXPECT_NE(reply.find("VX_OK"), std::string::npos) << reply;
    EXPECT_TRUE(exists(ANON_LOCK_FILE));
    EXPECT_TRUE(exists("/etc/privacy-mode"));
    EXPECT_EQ(anon_active(), 1);
    std::string params = call(gen_allparams_page, "");
    EXPECT_NE(params.find("\"Anonymous\" : 1"), std::string::npos) << params;

    // The reset reply is compared byte for byte, tab and final newline included.
    EXPECT_EQ(call(anon_reset_page, ""), "{\n\t\"status\":\"VX_OK\"\n}\n");
    EXPECT_FALSE(exists(ANON_LOCK_FILE));
    EXPECT_FALSE(exists("/etc/privacy-mode"));
    EXPECT_NE(call(gen_allparams_page, "").find("\"Anonymous\" : 0"), std::string::npos);
}

TEST_F(Anon, BadRequestsFailAndChangeNothing)
{
    struct Case {
        // has must occur in the reply and lacks must not.
        const char *query, *has, *lacks;
    } cases[] = {
        {"", "Missing 'type' variable", "VX_OK"},
        {"&mode=soft", "Missing 'type' variable", "VX_OK"},
        {"&type=medium", "VX_FAIL", "message"},
        {"&type=", "VX_FAIL", "message"},
        /* Only protected accounts and the service account operate the camera:
         * locking the administrators would leave nobody. */
        {"&type=hard", "no_operators", "VX_OK"},
    };
    // A known administrator asks, so the hard case can fail only for the no_operators reason and
    // not as an unknown requester.
    vx_page_set_requester("boss");
    set("Environment.SysAccount", "OrvoAnalytics");
    // The service account is added as an administrator next to boss, so the only administrators
    // are the requester and the service account.
    ASSERT_EQ(cgi("action=add&user=OrvoAnalytics&pwd=x&grp=users&sgrp=viewer:operator:admin&comment="), 0);
    ASSERT_EQ(cgi("action=add&user=boss&pwd=x&grp=users&sgrp=viewer:admin&comment="), 0);
    std::string boss = hash_of("boss");
    for (const Case &c : cases) {
        std::string reply = call(anon_anonymize_page, c.query);
        EXPECT_NE(reply.find(c.has), std::string::npos) << c.query << "\n" << reply;
        EXPECT_EQ(reply.find(c.lacks), std::string::npos) << c.query << "\n" << reply;
        // No bad request may leave the lock file behind.
        EXPECT_FALSE(exists(ANON_LOCK_FILE)) << c.query;
    }
    // The requester is kept between calls, so it is cleared here to keep it from reaching later
    // tests.
    vx_page_set_requester(nullptr);
    // An unchanged line for boss shows that the refused hard request locked nobody.
    EXPECT_EQ(hash_of("boss"), boss);
}

TEST_F(Anon, HardModeLocksEveryOtherAdministratorButTheProtectedOnes)
{
    set("Environment.SysAccount", "OrvoAnalytics");
    ASSERT_EQ(cgi("action=add&user=OrvoAnalytics&pwd=old&grp=users&sgrp=viewer:operator:admin&comment="), 0);
    ASSERT_EQ(cgi("action=add&user=boss&pwd=x&grp=users&sgrp=viewer:operator:admin&comment="), 0);
    ASSERT_EQ(cgi("action=add&user=owner&pwd=x&grp=users&sgrp=viewer:operator:admin&comment="), 0);
    ASSERT_EQ(cgi("action=add&user=clerk&pwd=x&grp=users&sgrp=viewer:operator&comment="), 0);
    std::string boss = hash_of("boss"), clerk = hash_of("clerk"), service = hash_of("OrvoAnalytics");
    // wwwa is never added here, and its line must come out of the hard request unchanged.
    std::string wwwa = hash_of("wwwa"), owner = hash_of("owner");

    /* Nobody known asks: nothing is locked. */
    EXPECT_NE(call(anon_anonymize_page, "&type=hard").find("Unknown requester"), std::string::npos);
    // Refused for the unknown requester, boss's line stays as it was.
    EXPECT_EQ(hash_of("boss"), boss);

    // The requester is set only around the one call and cleared straight after.
    vx_page_set_requester("owner");
    std::string reply = call(anon_anonymize_page, "&type=hard");
    vx_page_set_requester(nullptr);
    EXPECT_NE(reply.find("VX_OK"), std::string::npos) << reply;
    EXPECT_EQ(hash_of("owner"), owner) << "the administrator who asked keeps the access";
    EXPECT_NE(hash_of("boss"), boss);
    EXPECT_NE(hash_of("OrvoAnalytics"), service);
    EXPECT_EQ(hash_of("clerk"), clerk);
    EXPECT_EQ(hash_of("wwwa"), wwwa);
    /* The service keeps logging in: its new password is its secret. */
    std::string pwd = vx_param_get("Environment.SysPwd");
    // The new service password must be exactly 10 characters long and use only ASCII letters and
    // digits.
    EXPECT_EQ(pwd.size(), 10u);
    EXPECT_EQ(pwd.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
    EXPECT_TRUE(exists(ANON_LOCK_FILE));
}

TEST_F(Anon, LowResolutionViewSizesSamplesAndRotation)
{
    struct Case {
        int w, h, cols, rows;
    } cases[] = {{640, 480, 64, 48}, {1280, 720, 64, 36}, {320, 240, 64, 48}, {640, 360, 64, 36}};
    for (const Case &c : cases) {
        std::vector<unsigned char> img((size_t)c.w * c.h);
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++)
                img[(size_t)y * c.w + x] = (unsigned char)(x * 255 / (c.w - 1));
        // The stride equals the width. The last argument is 0 for an upright camera and 1 for an
        // upside-down one.
        anon_set_lowres(img.data(), c.w, c.h, c.w, 0);
        std::string page = call(anon_lowres_page, "");
        char head[64];
        snprintf(head, sizeof head, "{\n\t\"width\":%d,\n\t\"height\":%d,\n\t\"data0\":\"", c.cols, c.rows);
        ASSERT_EQ(page.compare(0, strlen(head), head), 0) << c.w << "x" << c.h << "\n" << page.substr(0, 60);
        // The samples are exactly cols * rows characters, one per sample.
        std::string data = page.substr(strlen(head), (size_t)c.cols * c.rows);
        // The top-left sample has value 0, and 0 is written as '#'.
        EXPECT_EQ(data[0], '#');
        // The closing text must start right after cols * rows characters, which proves the sample
        // count.
        EXPECT_EQ(page.substr(strlen(head) + data.size()), "\",\n\t\"latest\":1338\n}\n");
        /* Upright when the camera is upside down: the first sample is the
         * last pixel. */
        anon_set_lowres(img.data(), c.w, c.h, c.w, 1);
        // Once rotated, the first sample comes from the last pixel, value 255: 255 >> 3 = 31, so
        // the expected character is '#' + 31.
        EXPECT_EQ(call(anon_lowres_page, "")[strlen(head)], (char)('#' + (255 >> 3)));
    }
    /* A 0 x 0 image keeps the previous view. */
    std::string before = call(anon_lowres_page, "");
    anon_set_lowres(nullptr, 0, 0, 0, 0);
    // The view after the empty image must equal the one built before it.
    EXPECT_EQ(call(anon_lowres_page, ""), before);
}

TEST_F(Anon, CallbacksOnlyAsIdentifiersAndTheForegroundView)
{
    // The four bytes sit on either side of the 32 boundary and at both ends of the range.
    unsigned char map[4] = {0, 31, 32, 255};
    anon_set_lowres(map, 2, 2, 2, 0);
    std::string plain = call(anon_lowres_page, "");
    // A callback made of letters, a digit, an underscore and a dot wraps the unchanged JSON in
    // name( ... ).
    EXPECT_EQ(call(anon_lowres_page, "&callback=jQuery_1.cb"), "jQuery_1.cb(" + plain + ")");
    for (const char *bad : {"&callback=alert(1)//", "&callback=", "&callback=1x", "&callback=a%3Cb"})
        EXPECT_EQ(call(anon_lowres_page, bad), plain) << bad;

    anon_set_fgbg(map, 2, 2, 2);
    EXPECT_EQ(call(anon_fgbg_page, ""),
              "{\n\t\"width\":2,\n\t\"height\":2,\n\t\"data0\":\"0017\",\n\t\"latest\":1337\n}\n");
}

TEST_F(Anon, ForegroundViewOfASquareCameraIsWhole)
{
    std::vector<unsigned char> map(80 * 80, 255);
    anon_set_fgbg(map.data(), 80, 80, 80);
    std::string page = call(anon_fgbg_page, "");
    // All 6400 samples are present, one per pixel of the 80 x 80 map, and each 255 becomes '7'.
    EXPECT_NE(page.find("\"data0\":\"" + std::string(6400, '7') + "\""), std::string::npos);
}

} // namespace
