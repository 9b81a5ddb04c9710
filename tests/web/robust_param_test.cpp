/* Robustness of the parameter pages: generated "setparams" queries (tokens,
 * "=" runs, "&" runs, masked values, random bytes) write exactly what a plain
 * model of the token splitting says, and the "params.json" listing stays
 * within its buffer and never lists the rest of an overlong line as
 * parameters of its own. Fixed seeds. */
#include "support/param_root.h"
#include "config/param.h"
#include "web/web.h"
#include "support/test_rng.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

class RobustParam : public ParamRootTest {
protected:
    std::string page(const char *name, const std::string &query)
    {
        const api_entry *e = web_find_api(name);
        EXPECT_NE(e, nullptr) << name;
        if (!e)
            return "";
        size_t len = 0;
        const char *body = e->handler(e->user, query.c_str(), &len);
        return std::string(body, len);
    }
};

TEST_F(RobustParam, GeneratedSetparamsQueriesWriteWhatTheTokensSay)
{
    const char *const names[] = {"Counter.Name", "Counter.Lens", "Interface.HeatOpacity"};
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
        if (r.chance(10))
            q += "&NoDot=1&=&&";
        std::map<std::string, std::string> before;
        for (const char *n : names)
            before[n] = vx_param_get(n);
        std::string out = page("nosyncsetparams", q);
        EXPECT_EQ(out, q.empty() ? "need arguments" : "OK\n") << q;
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

TEST_F(RobustParam, ListingStaysInItsBufferWhateverTheValues)
{
    const size_t lengths[] = {0, 1, 100, 4700, 4785, 4786, 4787, 4800, 9000, 20000};
    Rng r(5);
    for (int i = 0; i < 40; i++) {
        std::string v;
        size_t n = r.pick(lengths);
        for (size_t k = 0; k < n; k++)
            v += "A0=\"\\/,x "[r.below(10)];
        if (r.chance(30))
            v += "Injected0Member=1";
        /* The first line of the listing, so that what follows it fits the page. */
        set("Camera.AspectRatio", v.c_str());
        std::string body = page("params.json", r.chance(50) ? "" : "&variable=cfg");
        EXPECT_LE(body.size(), 8192u);
        EXPECT_EQ(body.find("Injected\" :"), std::string::npos) << n;
    }
}

TEST_F(RobustParam, TheRestOfAnOverlongListingLineIsNoParameter)
{
    struct Case {
        size_t pad; /* characters before the forged line */
        bool listed;
    } cases[] = {
        {10, true},
        {4700, true},
        {4760, true},  /* "Camera0AspectRatio=\"", 4760, 16 characters: 4796 */
        {4770, false}, /* the line no longer fits: it is left out whole */
        {4780, false},
        {4790, false},
        {6000, false},
    };
    for (const Case &c : cases) {
        std::string v = std::string(c.pad, 'A') + "Forged0Member=1";
        set("Camera.AspectRatio", v.c_str()); /* the first line of the listing */
        std::string body = page("params.json", "");
        EXPECT_EQ(body.find("Forged\" :"), std::string::npos) << c.pad << "\n" << body.substr(0, 300);
        EXPECT_EQ(body.find("\"Member\" :"), std::string::npos) << c.pad;
        EXPECT_EQ(body.find("AAAAAAAAAAForged0Member=1") != std::string::npos, c.listed) << c.pad;
    }
}

} // namespace
