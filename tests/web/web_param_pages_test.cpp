/* The parameter pages against hostile input: what an operator may write, how
 * pairs are split and decoded, what the reply says, the pair cap, a password
 * set after factory defaults, and JSON pages that stay valid whatever the
 * values. */
#include "support/param_root.h"
#include "config/secrets.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <string>

namespace {

class ParamPages : public ParamRootTest {
protected:
    // Fetches "params.json" through the page handler and parses it. The caller owns the result and
    // must pass it to cJSON_Delete. The check is EXPECT, not ASSERT, so a null document lets the
    // test go on; the failure message shows at most the first 2000 characters of the body.
    cJSON *params_json()
    {
        std::string body = page("params.json", "");
        cJSON *doc = cJSON_Parse(body.c_str());
        EXPECT_NE(doc, nullptr) << body.substr(0, 2000);
        return doc;
    }
    static std::string member(cJSON *doc, const char *group, const char *name)
    {
        const char *v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc, group), name));
        return v ? v : "<none>";
    }
};

TEST_F(ParamPages, OperatorsWriteTheServicesOwnExistingParametersOnly)
{
    // Kept so the test can show that the refused write left this outside setting exactly as it
    // was.
    std::string router = vx_param_get("root.Network.Routing.DefaultRouter");
    struct Case {
        const char *query, *reply;
    } cases[] = {
        {"&root.Network.Routing.DefaultRouter=192.0.2.1", "Not written: root.Network.Routing.DefaultRouter\n"},
        {"&root.NewGroup.Evil=1&Counter.Name=Kept", "Not written: root.NewGroup.Evil\n"},
        {"&root.viru.Counter0Name=Raw", "Not written: root.viru.Counter0Name\n"},
        {"&NewGroup.Evil=1&Counter.NoSuch=2", "Not written: NewGroup.Evil Counter.NoSuch\n"},
        {"&root.Brand.ProdNbr=Q1615%22,%22Injected%22:%22yes", "Not written: root.Brand.ProdNbr\n"},
        {"&Counter.Name=Kept&Counter.ConvSpeed=3", "OK\n"},
        {"&Counter.Name=Kept", "OK\n"}, /* unchanged counts as done */
    };
    // The reply names every refused name of a request, separated by single spaces, or says "OK". A
    // name that is already set to the requested value still counts as written.
    for (const Case &c : cases)
        EXPECT_EQ(page("setparams", c.query), c.reply) << c.query;
    EXPECT_EQ(vx_param_get("root.Network.Routing.DefaultRouter"), router);
    // A name that was never created reads back as the empty string, so the refused new group left
    // nothing behind.
    EXPECT_STREQ(vx_param_get("NewGroup.Evil"), "");
    EXPECT_STREQ(vx_param_get("Counter.Name"), "Kept");
    EXPECT_STREQ(vx_param_get("Counter.ConvSpeed"), "3");
    cJSON *doc = params_json();
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(doc, "NewGroup"), nullptr);
    // The quote-and-colon text in the refused product number neither changed the model name nor
    // became a member of its own ("Injected").
    EXPECT_NE(member(doc, "Static", "ModelName").find("Q"), std::string::npos);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc, "Static"), "Injected"), nullptr);
    cJSON_Delete(doc);
}

/* A value its setting cannot take refuses the whole save, naming the setting
 * and why: nothing of it is written and the service does not restart. */
TEST_F(ParamPages, AValueItsSettingRefusesStopsTheWholeWrite)
{
    // Sets a known state, then drains the change notices so that param_changed() at the end counts
    // only what the refused writes did.
    ASSERT_EQ(page("setparams", "&Counter.Name=Before&Counter.ConvSpeed=2"), "OK\n");
    drain_param_changes();
    struct Case {
        const char *query, *reply;
    } cases[] = {
        {"&Counter.Name=After&Counter.ConvSpeed=9",
         "Not written: Counter.ConvSpeed must be 1, 2, 3 or 4; nothing was written\n"},
        {"&Schedule.Holidays=02-30-2026%3B&Counter.Name=After",
         "Not written: Schedule.Holidays must be real dates MM-DD-YYYY separated by \",\" and ended by \";\"; "
         "nothing was written\n"},
        {"&Counter.HeatLimits=A,4%3BB,4,37%3BC,4,37%3B&Counter.Enabled=maybe",
         "Not written: Counter.HeatLimits must be three entries \"name,low,high;\" with whole numbers; "
         "Counter.Enabled must be 0 or 1; nothing was written\n"},
        {"&WebReportUpload.Url=127.0.0.1:8090&Counter.Name=After",
         "Not written: WebReportUpload.Url must begin with http:// or https://; nothing was written\n"},
    };
    for (const Case &c : cases) {
        // Clears any earlier failure status, so the 400 read after the call belongs to this
        // request alone.
        vx_page_take_failure();
        // When several settings are wrong, each reason is listed, joined by "; ", before the
        // closing "nothing was written" (see the third case).
        EXPECT_EQ(page("setparams", c.query), c.reply) << c.query;
        EXPECT_EQ(vx_page_take_failure(), 400) << "a refused write is answered as refused: " << c.query;
    }
    EXPECT_STREQ(vx_param_get("Counter.Name"), "Before");
    EXPECT_STREQ(vx_param_get("Counter.ConvSpeed"), "2");
    EXPECT_EQ(param_changed(), 0);
}

/* An upload address written with a trailing "/" is stored without it, so
 * the reporters' own paths follow it with one "/". */
TEST_F(ParamPages, AnAddressIsStoredInItsNormalForm)
{
    // The first address is fully percent-encoded and the second is raw. Both end in "/", and only
    // that final "/" is dropped: "/in/" becomes "/in".
    EXPECT_EQ(page("setparams", "&WebReportUpload.Url=http%3A%2F%2F127.0.0.1%3A8090%2F&Httppost.Url=http://push.invalid/in/"),
              "OK\n");
    EXPECT_STREQ(vx_param_get("WebReportUpload.Url"), "http://127.0.0.1:8090");
    EXPECT_STREQ(vx_param_get("Httppost.Url"), "http://push.invalid/in");
}

TEST_F(ParamPages, PairsAreSplitBeforeTheyAreDecoded)
{
    // Kept to prove that text decoded inside a value never becomes a second pair.
    std::string speed = vx_param_get("Counter.ConvSpeed");
    struct Case {
        const char *query, *name, *value;
    } cases[] = {
        {"&Counter.Name=Shop%26Counter.ConvSpeed%3D4", "Counter.Name", "Shop&Counter.ConvSpeed=4"},
        {"&Counter%2EName=a%20b", "Counter.Name", "a b"},
        {"&Counter.Name=x=y", "Counter.Name", "x=y"},
        {"&Counter.Name=100%25+", "Counter.Name", "100%+"},
    };
    // Traced case by case: "%26" and "%3D" decode inside the value only. The name itself is
    // decoded ("%2E" becomes "."). Only the first "=" splits, so "x=y" stays whole. "%25" becomes
    // "%" while "+" stays "+", not a space.
    for (const Case &c : cases) {
        EXPECT_EQ(page("nosyncsetparams", c.query), "OK\n") << c.query;
        EXPECT_EQ(vx_param_get(c.name), std::string(c.value)) << c.query;
    }
    EXPECT_EQ(vx_param_get("Counter.ConvSpeed"), speed);
    // A malformed escape refuses only its own pair. ConvSpeed from the same request is still
    // written, unlike the refusals by value in the test above.
    EXPECT_EQ(page("setparams", "&Counter.Name=%zz&Counter.ConvSpeed=2"), "Not written: Counter.Name\n");
    EXPECT_STREQ(vx_param_get("Counter.ConvSpeed"), "2");
}

TEST_F(ParamPages, ABulkWriteHasAPairCap)
{
    std::string many;
    for (int k = 0; k < 257; k++)
        many += "&Counter.Name=v" + std::to_string(k);
    std::string before = vx_param_get("Counter.Name");
    // With 257 pairs nothing is written and the reply starts with "Too many parameters". rfind at
    // position 0 tests for a prefix.
    EXPECT_EQ(page("setparams", many).rfind("Too many parameters", 0), 0u);
    EXPECT_EQ(vx_param_get("Counter.Name"), before);
    many.clear();
    for (int k = 0; k < 256; k++)
        many += "&Counter.Name=v" + std::to_string(k);
    // Exactly 256 pairs are accepted, and the pairs are applied in order.
    EXPECT_EQ(page("setparams", many), "OK\n");
    EXPECT_STREQ(vx_param_get("Counter.Name"), "v255") << "the last of a repeated name wins";
}

TEST_F(ParamPages, APasswordSetRightAfterFactoryDefaultsIsKept)
{
    EXPECT_EQ(page("setparams", "&Environment.SysPwd=before"), "OK\n");
    EXPECT_EQ(page("factory-defaults", ""), "OK\n");
    // Factory defaults leave the password empty.
    EXPECT_STREQ(vx_param_get("Environment.SysPwd"), "");
    // "%26" decodes to "&", so the stored password holds a literal ampersand.
    EXPECT_EQ(page("setparams", "&Environment.SysPwd=after%26more"), "OK\n");
    EXPECT_STREQ(vx_param_get("Environment.SysPwd"), "after&more");
    /* ... and survives a restart of the service. */
    param_cleanup();
    param_init();
    EXPECT_STREQ(vx_param_get("Environment.SysPwd"), "after&more");
    cJSON *doc = params_json();
    // The listing never shows the password, only the mask "****".
    EXPECT_EQ(member(doc, "Environment", "SysPwd"), "****");
    cJSON_Delete(doc);
}

TEST_F(ParamPages, JsonPagesEscapeEveryValue)
{
    // Writes the raw stored line, with escaped quotes and backslashes, then reloads so the value
    // comes from the file's own unescaping.
    ASSERT_TRUE(test_set_params(root_, "root.viru.Counter0Name=\"a.b=c \\\"q\\\" \\\\ end\"\n"));
    param_cleanup();
    param_init();
    // The message holds a quote, a tab and the control byte 0x02, and each must survive JSON
    // escaping.
    param_add_error("E_TEST", "a \"quoted\"\tmessage\x02");
    cJSON *doc = params_json();
    EXPECT_EQ(member(doc, "Counter", "Name"), "a.b=c \"q\" \\ end");
    cJSON *errors = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc, "Static"), "Errors");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(errors, "E_TEST")), "a \"quoted\"\tmessage\x02");
    cJSON_Delete(doc);
    std::string body = page("params.json", "");
    EXPECT_NE(body.find("message\\u0002"), std::string::npos);
    std::string errors_page = page("errors.json", "");
    cJSON *e = cJSON_Parse(errors_page.c_str());
    ASSERT_NE(e, nullptr) << errors_page;
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(e, "errors"), "E_TEST")),
                 "a \"quoted\"\tmessage\x02");
    cJSON_Delete(e);
    param_remove_error("a \"quoted\"\tmessage\x02");
}

/* A stored value that is not UTF-8 still lists as valid JSON text: each
 * stray byte becomes U+FFFD, well-formed characters stay. */
TEST_F(ParamPages, ListingReplacesBytesThatAreNotUtf8)
{
    // In order: a valid two-byte character, a lone 0xff, a lead byte cut short by "(", a
    // three-byte sequence UTF-8 does not allow, and a valid four-byte character. Each invalid byte
    // becomes one U+FFFD: one, one (the "(" is kept), then three.
    ASSERT_EQ(vx_param_set_ex("Counter.Lens", "\xc3\xa9-\xff-\xc3(-\xed\xa0\x80-\xf0\x9f\x98\x80", 0), PARAM_OK);
    cJSON *doc = params_json();
    EXPECT_EQ(member(doc, "Counter", "Lens"),
              "\xc3\xa9-\xef\xbf\xbd-\xef\xbf\xbd(-\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd-\xf0\x9f\x98\x80");
    cJSON_Delete(doc);
}

} // namespace
