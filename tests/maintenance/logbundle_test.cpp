/* The log bundle and the log page. */
#include "maintenance/logbundle.h"

#include "maintenance/anonymize.h"
#include "maintenance/run.h"
#include "platform/lib/camroot.h"
#include "support/param_root.h"
#include "tests/maintenance/maint_support.h"

#include <gtest/gtest.h>

#include <map>

namespace
{

class LogBundle : public ParamRootTest
{
  protected:
    // Turns the generated bundle into a name-to-content map. For a name that appears twice, the
    // later member wins.
    std::map<std::string, std::string> bundle()
    {
        size_t len = 0;
        const char *body = log_generate_page(nullptr, "", &len);
        std::map<std::string, std::string> m;
        for (auto &p : test_read_archive(std::string(body, len)))
            m[p.first] = p.second;
        return m;
    }
};

TEST_F(LogBundle, HoldsTheDiagnosticFilesAndASnapshot)
{
    // The capture-variable is removed from the environment before the bundle is built; the
    // snapshot checks below, including the status "good", are made with it absent.
    unsetenv("VIRU_CAPTURE");
    ASSERT_TRUE(maint_write_file(cam_path("/usr/local/packages/viru/localdata/count.buf"), "COUNTS"));
    ASSERT_TRUE(maint_write_file(cam_path("/var/log/app.log"), "app line\n"));
    auto m = bundle();
    for (const char *name : {"genlog/date", "genlog/df", "genlog/running_processes", "genlog/allparams",
                             "genlog/ls_of_usr_local_packages", "genlog/app.log", "genlog/version", "genlog/image.jpg"})
        EXPECT_EQ(m.count(name), 1u) << name;
    // count.buf is copied into the bundle unchanged.
    EXPECT_EQ(m["genlog/count.buf"], "COUNTS");
    EXPECT_NE(m["genlog/allparams"].find("root.Brand.ProdNbr="), std::string::npos);
    EXPECT_EQ(m["genlog/app.log"], "app line\n");
    EXPECT_EQ(m["genlog/version"], "Vistrel\n2.4.1-\n2018-06-25");
    EXPECT_EQ(m["genlog/image_status"], "good");
    // The snapshot must begin with the JPEG start-of-image bytes FF D8.
    EXPECT_EQ(m["genlog/image.jpg"].substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(m.count("genlog/image_not_availible.txt"), 0u);
}

TEST_F(LogBundle, AnonymousModeLeavesThePictureOut)
{
    // An empty lock file is enough to count as anonymous mode.
    ASSERT_TRUE(maint_write_file(cam_path(ANON_LOCK_FILE), ""));
    auto m = bundle();
    EXPECT_EQ(m.count("genlog/image.jpg"), 0u);
    EXPECT_EQ(m["genlog/image_not_availible.txt"], "The camera is anonymized and no image is thus availible.\n");
}

TEST_F(LogBundle, LogPageShowsOneSectionPerServiceInDescendingOrder)
{
    // The expected section layout assumes the non-legacy log scheme, so the test stops if the
    // legacy scheme is reported.
    ASSERT_EQ(log_legacy_scheme(), 0); /* the emulated camera's firmware is recent */
    ASSERT_TRUE(maint_write_file(cam_path("/var/log/app.log"), "APP TEXT\n"));
    ASSERT_TRUE(maint_write_file(cam_path("/var/log/boot.log"), "BOOT TEXT\n"));
    ASSERT_TRUE(maint_write_file(cam_path("/var/log/boot.log.1"), "OLD BOOT\n"));
    size_t len = 0;
    std::string page(log_show_page(nullptr, "", &len));
    // The body must be text without embedded NULs, since its C-string length must equal the
    // reported length.
    EXPECT_EQ(page.size(), len);
    // Each banner is a rule line of a space, 43 '=' and a newline, then the name indented by four
    // spaces, a second rule and a blank line.
    std::string rule = " " + std::string(43, '=') + "\n";
    size_t boot = page.find(rule + "    Boot\n" + rule + "\n");
    size_t app = page.find(rule + "    App\n" + rule + "\n");
    ASSERT_NE(boot, std::string::npos) << page;
    ASSERT_NE(app, std::string::npos) << page;
    // Sections follow the names in descending order, so Boot comes before App.
    EXPECT_LT(boot, app);
    /* Both boot files under one banner, the newer name first. */
    EXPECT_LT(page.find("OLD BOOT"), page.find("BOOT TEXT"));
    // The search starts past the first Boot title (a rule is 45 characters and the title line is
    // 9), so a second Boot banner would be found.
    EXPECT_EQ(page.find("    Boot\n", boot + rule.size() + 10), std::string::npos);
    EXPECT_NE(page.find("APP TEXT", app), std::string::npos);
}

} // namespace
