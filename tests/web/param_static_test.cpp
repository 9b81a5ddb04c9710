/* params.json: each secret appears once, masked, and "Static" carries the
 * camera geometry and the anonymous-mode flag. */
#include "support/param_root.h"

#include <gtest/gtest.h>

namespace
{

class ParamsJson : public ParamRootTest
{
  protected:
    // Calls the all-parameters generator directly with an empty query and copies the body by its
    // length.
    static std::string page()
    {
        size_t len = 0;
        const char *body = gen_allparams_page(nullptr, "", &len);
        return std::string(body, len);
    }
    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        // Each search resumes one character past the last match, so overlapping occurrences are
        // counted too.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
};

TEST_F(ParamsJson, EachSecretOnceAndMaskedWhenSet)
{
    set("Environment.SysPwd", "service-secret");
    set("WebReportUpload.Pass", "upload-secret");
    std::string p = page();
    EXPECT_EQ(count(p, "\"SysPwd\""), 1u) << p;
    EXPECT_EQ(count(p, "\"ProxyPass\""), 1u);
    // The quotes around Pass keep ProxyPass out of this count, since its name has y before Pass.
    EXPECT_EQ(count(p, "\"Pass\""), 3u); /* WebReportUpload, Httppost and Mqtt, one each */
    EXPECT_NE(p.find("\"SysPwd\" : \"****\""), std::string::npos);
    // Neither value set above may appear anywhere, since both contain secret.
    EXPECT_EQ(p.find("secret"), std::string::npos);
}

TEST_F(ParamsJson, StaticCarriesGeometryAndAnonymousFlag)
{
    set("Counter.FakeModel", "1");
    set("Counter.Lens", "2.8");
    set("Counter.Ccdw", "1e99");
    // Ccdw set to 1e99 is expected back as -1 in Static, while the lens value comes back as set.
    std::string p = page();
    for (const char *member :
         {"\"Lens\" : 2.8,", "\"LensLambda\" : ", "\"Ccdw\" : -1,", "\"DigitalZoomFactor\" : 1,", "\"Anonymous\" : 0,"})
        EXPECT_NE(p.find(member), std::string::npos) << member << "\n" << p.substr(p.find("\"Static\""));
}

} // namespace
