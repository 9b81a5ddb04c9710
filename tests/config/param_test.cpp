/* The parameter store: name mapping, reads and writes through the camera's
 * parameter service, secrets, the change flag, the bulk-write pages, the
 * listing and error pages, factory defaults and the service password. */
#include "platform/lib/parameter.h"
#include "support/fake_clock.h"
#include "support/param_root.h"
#include "support/testroot.h"
#include "config/param.h"
#include "web/web.h"
#include "config/messages.h"
#include "config/secrets.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <set>
#include <string>

namespace {

// Builds on ParamRootTest's camera root and drains pending change notifications, so param_changed
// starts at 0 in each test.
class ParamStore : public ParamRootTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ParamRootTest::SetUp());
        drain_param_changes();
    }
};

TEST(ParamNames, DotBecomesZeroOutsideTheCamerasOwnNames)
{
    struct Case {
        const char *name, *mapped;
        int rc;
    } cases[] = {
        {"Counter.Roi", "Counter0Roi", 0},
        {"WebReportUpload.Url", "WebReportUpload0Url", 0},
        {"Counter.Roi.Extra", "Counter0Roi.Extra", 0}, /* only the first dot */
        {"root.Brand.ProdNbr", "root.Brand.ProdNbr", 0},
        {"NoDot", "", 1},
    };
    // The first dot becomes the digit 0, names starting with "root." pass unchanged, and a name
    // without a dot fails with 1.
    for (const Case &c : cases) {
        char out[64] = "";
        EXPECT_EQ(param_map_name(c.name, out, sizeof out), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.mapped);
        }
    }
}

TEST_F(ParamStore, ReadsWritesAndTheChangeFlag)
{
    EXPECT_STREQ(vx_param_get("Counter.Enabled"), "1"); /* from the package defaults */
    EXPECT_STREQ(vx_param_get("root.Brand.ProdNbr"), "Q1615");
    // Unmappable and unknown names both read as the empty string, not null.
    EXPECT_STREQ(vx_param_get("NoDot"), "");
    EXPECT_STREQ(vx_param_get("Counter.NoSuchThing"), "");

    EXPECT_EQ(vx_param_set_ex("Counter.Name", "Checkout 3", 0), PARAM_OK);
    EXPECT_EQ(param_changed(), 0) << "a write without sync leaves the flag";
    EXPECT_STREQ(vx_param_get("Counter.Name"), "Checkout 3");
    EXPECT_EQ(vx_param_set("Counter.Name", "Checkout 3"), PARAM_UNCHANGED);
    EXPECT_EQ(param_changed(), 0) << "an unchanged value is no change";
    EXPECT_EQ(vx_param_set("Counter.Name", "Checkout 4"), PARAM_OK);
    EXPECT_EQ(param_changed(), 1);
    EXPECT_EQ(param_changed(), 0) << "test and clear";
    EXPECT_EQ(vx_param_set("NoDot", "x"), PARAM_FAILED);

    /* Written values live in the camera's store: a new session reads them. */
    param_cleanup();
    web_cleanup();
    param_init();
    web_register_param_pages();
    EXPECT_STREQ(vx_param_get("Counter.Name"), "Checkout 4");
}

TEST_F(ParamStore, SecretsNeverReachTheCameraStore)
{
    // A secret reads back and repeats as PARAM_UNCHANGED, yet must be absent from params.conf,
    // while params.meta is still written.
    EXPECT_EQ(vx_param_set("Httppost.Pass", "s3cret"), PARAM_OK);
    EXPECT_STREQ(vx_param_get("Httppost.Pass"), "s3cret");
    EXPECT_EQ(vx_param_set("Httppost.Pass", "s3cret"), PARAM_UNCHANGED);
    std::string store = test_read_file(root_ + "/etc/params/params.conf");
    EXPECT_EQ(store.find("s3cret"), std::string::npos);
    EXPECT_NE(test_read_file(root_ + "/usr/local/packages/viru/localdata/params.meta"), "");
}

TEST_F(ParamStore, WriteByConfclientIsSeenByTheService)
{
    // test_set_params writes the camera store directly, from outside the service, and the next get
    // sees the new value.
    ASSERT_TRUE(test_set_params(root_, "root.viru.Counter0ConvSpeed=\"3\"\n"));
    EXPECT_STREQ(vx_param_get("Counter.ConvSpeed"), "3");
    /* The change callback logs it on the library's thread. */
    std::string log;
    // The log line is written on another thread, so the file is polled up to 50 times, 100 ms
    // apart, about five seconds in all.
    for (int k = 0; k < 50; k++) {
        log = test_read_file(root_ + "/var/log/messages");
        if (log.find("Orvo reports that Counter0ConvSpeed has been set to 3") != std::string::npos)
            break;
        usleep(100000);
    }
    EXPECT_NE(log.find("param: Orvo reports that Counter0ConvSpeed has been set to 3 succesfully."), std::string::npos);
}

TEST_F(ParamStore, BulkWritesSkipMaskedValuesAndSynchroniseOnce)
{
    struct Case {
        const char *page, *query, *reply;
        int changed;
    } cases[] = {
        {"setparams", "", "need arguments", 0},
        {"setparams", "Counter.Name=A&Httppost.Pass=****", "OK\n", 1},
        {"setparams", "&&===&", "OK\n", 0},            /* "="-only tokens: nothing to write, nothing failed */
        {"setparams", "Counter.Mask", "OK\n", 1},      /* no "=": the empty value */
        {"nosyncsetparams", "Counter.Name=B", "OK\n", 0},
        {"setparams", "NoDot=1&Counter.Name=B", "Not written: NoDot\n", 0}, /* failures are named */
        {"setparams", "Httppost.Pass=ab****cd&Counter.Name=B", "Not written: Httppost.Pass\n", 0},
    };
    // The starting values are a password to keep and a mask to blank; param_changed clears as it
    // reads, so the loop drains the flag.
    vx_param_set_ex("Httppost.Pass", "keep", 0);
    vx_param_set_ex("Counter.Mask", "2,1", 0);
    while (param_changed()) {
    }
    // Cases run in order on shared state, so each expected flag depends on earlier writes: after
    // the no-sync write of B, setting B again is unchanged and raises no flag, even beside a
    // failure.
    for (const Case &c : cases) {
        EXPECT_EQ(page(c.page, c.query), c.reply) << c.query;
        EXPECT_EQ(param_changed(), c.changed) << c.query;
    }
    EXPECT_STREQ(vx_param_get("Counter.Name"), "B");
    EXPECT_STREQ(vx_param_get("Httppost.Pass"), "keep");
    EXPECT_STREQ(vx_param_get("Counter.Mask"), "");
    std::string log = test_read_file(root_ + "/var/log/messages");
    // The skipped all-asterisk value is logged by name only.
    EXPECT_NE(log.find("Neglecting param Httppost.Pass\n"), std::string::npos);
    EXPECT_EQ(log.find("ab****cd"), std::string::npos) << "a password is never logged";
}

/* A password is on disk when its write is answered, with or without the
 * restart: the secrets file holds it at once. */
TEST_F(ParamStore, APasswordIsSavedBeforeTheWriteIsAnswered)
{
    // Right after the reply, both pages are checked by loading the secrets file into a fresh
    // table.
    for (const char *pg : {"nosyncsetparams", "setparams"}) {
        std::string value = std::string("pw-") + pg;
        ASSERT_EQ(page(pg, ("&WebReportUpload.Pass=" + value).c_str()), "OK\n");
        struct hashmap *t = vx_secret_table_new();
        ASSERT_EQ(vx_secret_table_load(t, VX_SECRET_FILE), 0);
        EXPECT_STREQ(vx_secret_table_get(t, "WebReportUpload.Pass"), value.c_str()) << pg;
        vx_secret_table_free(t);
    }
}

TEST_F(ParamStore, ErrorTableHoldsTenDistinctMessages)
{
    // Twelve distinct codes and texts; DUP repeats t0's text and must be ignored.
    static const char *const codes[12] = {"E0", "E1", "E2", "E3", "E4", "E5", "E6", "E7", "E8", "E9", "E10", "E11"};
    static const char *const texts[12] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10", "t11"};
    param_add_error(codes[0], texts[0]);
    param_add_error("DUP", texts[0]); /* same message: nothing changes */
    for (int k = 1; k < 12; k++)
        param_add_error(codes[k], texts[k]);
    std::string body = page("errors.json", "");
    cJSON *doc = cJSON_Parse(body.c_str());
    ASSERT_NE(doc, nullptr) << body;
    cJSON *errors = cJSON_GetObjectItem(doc, "errors");
    ASSERT_NE(errors, nullptr);
    // E0 to E9 fill the ten slots, so E10 and E11 are dropped.
    EXPECT_EQ(cJSON_GetArraySize(errors), 10);
    EXPECT_STREQ(cJSON_GetObjectItem(errors, "E0")->valuestring, "t0");
    EXPECT_EQ(cJSON_GetObjectItem(errors, "DUP"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(errors, "E10"), nullptr) << "the eleventh is dropped";
    cJSON_Delete(doc);
    // Removal goes by message text, not by code, and the freed slot then takes E10.
    param_remove_error("t3");
    EXPECT_EQ(page("errors.json", "").find("\"E3\""), std::string::npos);
    param_add_error("E10", "t10");
    EXPECT_NE(page("errors.json", "").find("\"E10\":\"t10\""), std::string::npos) << "a freed slot is reused";
}

TEST_F(ParamStore, ListingQuotesValuesAndMasksSecrets)
{
    // The quote and slash must survive the listing's quoting and parse back unchanged.
    vx_param_set_ex("Counter.Name", "Say \"hi\" / bye", 0);
    vx_param_set_ex("WebReportUpload.Pass", "longsecret", 0);
    vx_param_set_ex("Httppost.Pass", "x", 0);
    param_add_error("NIGHTERROR", "Night mode.");
    std::string body = page("params.json", "");
    cJSON *doc = cJSON_Parse(body.c_str());
    ASSERT_NE(doc, nullptr) << body;
    cJSON *counter = cJSON_GetObjectItem(doc, "Counter");
    ASSERT_NE(counter, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(counter, "Name")->valuestring, "Say \"hi\" / bye");
    EXPECT_STREQ(cJSON_GetObjectItem(counter, "Enabled")->valuestring, "1");
    // A set secret lists as four asterisks whatever its length, and Httppost.Pass lists as empty
    // even though it is set.
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "WebReportUpload"), "Pass")->valuestring, "****");
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "Httppost"), "Pass")->valuestring, "");
    EXPECT_EQ(body.find("longsecret"), std::string::npos);
    cJSON *stat = cJSON_GetObjectItem(doc, "Static");
    ASSERT_NE(stat, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(stat, "Width")->valueint, 640);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(stat, "Errors"), "NIGHTERROR")->valuestring, "Night mode.");
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "Build"), "Version")->valuestring, "2.4.1");
    cJSON_Delete(doc);

    /* As a script; a name that is not an identifier is not taken. */
    EXPECT_EQ(page("params.json", "&variable=cfg").rfind("var cfg = {", 0), 0u);
    EXPECT_EQ(page("params.json", "&variable=a<b>").rfind("{", 0), 0u);
}

TEST_F(ParamStore, FactoryDefaultsReadTheFlatDefaultsFile)
{
    std::string file = root_ + "/usr/local/packages/viru/param.conf.default";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Lines take the form name="value", with trailing attributes, blanks around '=' and CRLF
    // allowed; the unquoted value and the name without 0 are logged and skipped.
    fputs("Counter0Name=\"Lane\" type=\"string\"\n"
          "Counter0MaxFcnt = \"500\"   \r\n"
          "\n"
          "Counter0Mask=missing quotes\n"
          "NoZeroHere=\"x\"\n"
          "Limits0LumLower=\"80\" type =\"int\"\n",
          f);
    const std::string roi(5000, 'r'); /* far longer than any buffer a line might be read into */
    fputs(("Counter0Roi=\"" + roi + "\"\n").c_str(), f);
    fputs("Limits0LumUpper=\"95\"\n", f);
    fclose(f);
    vx_param_set_ex("Counter.Mask", "2,7", 0);
    EXPECT_EQ(page("factory-defaults", ""), "OK\n");
    // Applying the file raises the change flag.
    EXPECT_EQ(param_changed(), 1);
    EXPECT_STREQ(vx_param_get("Counter.Name"), "Lane");
    EXPECT_STREQ(vx_param_get("Counter.MaxFcnt"), "500");
    EXPECT_STREQ(vx_param_get("Limits.LumLower"), "80");
    EXPECT_EQ(vx_param_get("Counter.Roi"), roi);
    EXPECT_STREQ(vx_param_get("Limits.LumUpper"), "95");
    // The malformed Mask line was skipped, so the earlier value remains.
    EXPECT_STREQ(vx_param_get("Counter.Mask"), "2,7");
    std::string log = test_read_file(root_ + "/var/log/messages");
    EXPECT_NE(log.find("could not determine value"), std::string::npos);
    EXPECT_NE(log.find("could not determine group"), std::string::npos);
}

/* The package's own defaults file restores everything a user changed,
 * the regions too (its region line runs to hundreds of characters). */
TEST_F(ParamStore, FactoryDefaultsRestoreThePackageRegions)
{
    std::string file = root_ + "/usr/local/packages/viru/param.conf.default";
    std::string text = test_read_file(file);
    // 14 is the length of the searched prefix, newline included, so at points at the first
    // character of the region value.
    size_t at = text.find("\nCounter0Roi=\"");
    ASSERT_NE(at, std::string::npos);
    at += 14;
    std::string roi = text.substr(at, text.find('"', at) - at);
    ASSERT_GT(roi.size(), 200u);
    set("Counter.Roi", "user,#000000,1,1-2");
    EXPECT_EQ(page("factory-defaults", ""), "OK\n");
    EXPECT_EQ(vx_param_get("Counter.Roi"), roi);
}

/* Both pages tell the camera's time, like every other page. */
TEST_F(ParamStore, ErrorsAndParamsPagesReadTheCameraClock)
{
    // The clock is frozen in UTC; errors.json shows it as epoch seconds and params.json as 14
    // digits.
    fake_clock_install(fake_zone::utc, fake_sleep::frozen, local_moment(2031, 3, 4, 5, 6, 7));
    EXPECT_NE(page("errors.json", "").find("\"timestamp\":\"" + std::to_string(fake_clock_time()) + "\""),
              std::string::npos);
    EXPECT_NE(page("params.json", "").find("\"Timestamp\" : 20310304050607,"), std::string::npos)
        << page("params.json", "");
}

TEST(ServicePassword, DrawnFromTheSystemRandomSource)
{
    std::set<std::string> seen;
    for (int k = 0; k < 20; k++) {
        char pwd[21];
        // 20 characters plus the terminator fit in pwd.
        ASSERT_EQ(param_random_password(pwd, 20), 0);
        std::string p(pwd);
        EXPECT_EQ(p.size(), 20u);
        EXPECT_EQ(p.find_first_not_of("abcdefghijklmnopqrstuvxyzABCDEFGHIJKLMNOPQRSTUVXYZ0123456789"),
                  std::string::npos)
            << p;
        // The set collects the 20 draws so that duplicates show in its size.
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), 20u) << "passwords made in the same second differ";
}

} // namespace
