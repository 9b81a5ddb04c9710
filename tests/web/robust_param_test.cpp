/* Robustness of the parameter pages: generated "setparams" queries (tokens,
 * "=" runs, "&" runs, masked values, random bytes) write exactly what a plain
 * model of the token splitting and decoding says, and the "params.json"
 * listing is whole, valid JSON holding every value as it is, whatever the
 * values. Fixed seeds. */
#include "support/param_root.h"
#include "config/param.h"
#include "web/web.h"
#include "support/test_rng.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <glib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

class RobustParam : public ParamRootTest {};

TEST_F(RobustParam, GeneratedSetparamsQueriesWriteWhatTheTokensSay)
{
    /* Free-text settings: their values meet no check but the decoding. */
    const char *const names[] = {"Counter.Ccdw", "Counter.Lens", "WebReportUpload.User"}; /* in name order, as the reply lists them */
    const char *const values[] = {"", "1", "a b", "x=y", "****", "a****b", "%41", "\"q\"", "\xc3\xa9", "0", "=="};
    Rng r(77);
    for (int i = 0; i < 300; i++) {
        /* Each name at most once per query, so that the model's answer is
         * one value per name. */
        std::string q;
        std::map<std::string, std::string> want;
        for (const char *n : names) {
            if (!r.chance(50))
                continue;
            std::string v = r.pick(values);
            if (r.chance(10))
                v += std::string(1 + r.below(3), (char)(' ' + r.below(90)));
            if (v.find('&') != std::string::npos)
                v.erase(v.find('&'));
            std::string lead(r.below(3), '=');
            bool bare = v.empty() && r.chance(50); /* "name" alone: the empty value */
            q += std::string(1 + r.below(2), '&') + lead + n + (bare ? "" : "=" + v);
            want[n] = v;
        }
        if (r.chance(20))
            q += "&" + std::string(1 + r.below(4), '=');
        bool nodot = r.chance(10);
        if (nodot)
            q += "&NoDot=1&=&&";
        std::map<std::string, std::string> before;
        for (const char *n : names)
            before[n] = vx_param_get(n);
        /* Each value is decoded on its own; one that does not decode, or
         * that holds the password mask "****" beside other text, is not
         * written and named in the reply. The mask alone keeps the value
         * ("****" below stands for "unchanged"). */
        std::string failed;
        for (auto &[n, v] : want) {
            char *d = g_uri_unescape_string(v.c_str(), nullptr);
            std::string decoded = d ? d : "";
            bool masked = d && decoded.find("****") != std::string::npos;
            if (!d || (masked && decoded.find_first_not_of('*') != std::string::npos))
                failed += (failed.empty() ? "" : " ") + n;
            v = !d || masked ? "****" : decoded;
            g_free(d);
        }
        if (nodot)
            failed += (failed.empty() ? "" : " ") + std::string("NoDot");
        std::string out = page("nosyncsetparams", q);
        EXPECT_EQ(out, q.empty() ? "need arguments" : failed.empty() ? "OK\n" : "Not written: " + failed + "\n") << q;
        for (const char *n : names) {
            std::string now = vx_param_get(n);
            auto it = want.find(n);
            if (it == want.end() || it->second.find("****") != std::string::npos) {
                EXPECT_EQ(now, before[n]) << n << " after " << q;
            } else {
                EXPECT_TRUE(now == it->second || now == before[n]) << n << " = '" << now << "' after " << q;
            }
        }
    }
}

TEST_F(RobustParam, ListingIsWholeValidJsonWhateverTheValues)
{
    const size_t lengths[] = {0, 1, 100, 4700, 4800, 9000, 10000};
    Rng r(5);
    for (int i = 0; i < 40; i++) {
        std::string v;
        size_t n = r.pick(lengths);
        for (size_t k = 0; k < n; k++)
            v += "A0=\"\\/,x .{}"[r.below(12)];
        if (r.chance(30))
            v += "Injected0Member=1";
        set("Camera.AspectRatio", v.c_str());
        set("Counter.Mask", v.c_str());
        std::string body = page("params.json", r.chance(50) ? "" : "&variable=cfg");
        size_t brace = body.find('{');
        ASSERT_NE(brace, std::string::npos);
        cJSON *doc = cJSON_Parse(body.c_str() + brace);
        ASSERT_NE(doc, nullptr) << n;
        cJSON *camera = cJSON_GetObjectItemCaseSensitive(doc, "Camera");
        cJSON *counter = cJSON_GetObjectItemCaseSensitive(doc, "Counter");
        EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(camera, "AspectRatio")), v) << n;
        EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(counter, "Mask")), v) << n;
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(doc, "Injected"), nullptr);
        EXPECT_NE(cJSON_GetObjectItemCaseSensitive(doc, "Static"), nullptr) << "the page is never cut";
        cJSON_Delete(doc);
    }
}

} // namespace
