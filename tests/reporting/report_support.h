/* report_support: the fixture of the report and reporter tests: a parameter
 * store and a people ring on a fresh root, three named regions, a fake UTC
 * clock, and helpers that fill the ring and read documents back. */
#pragma once

#include "common/vx_base64.h"
#include "common/vx_cipher.h"
#include "storage/hmpdata.h"
#include "support/fake_clock.h"
#include "support/param_root.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

/* 2024-03-05 10:00:00 UTC. */
constexpr time_t k_now = 1709632800;

/* A parsed JSON document, deleted with the holder. */
using json_doc = std::unique_ptr<cJSON, void (*)(cJSON *)>;

inline json_doc parse_json(const std::string &text)
{
    return json_doc(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
}

/* Base64 text back to bytes; deciphered when enciphered. */
inline std::string decode_body(const std::string &body, bool enciphered)
{
    std::vector<unsigned char> raw(body.size() + 4);
    size_t n = 0;
    if (vx_base64_decode(body.data(), body.size(), raw.data(), raw.size(), &n) != VX_OK)
        return "";
    if (enciphered)
        vx_cipher_apply(raw.data(), n, raw.data(), n);
    return std::string((const char *)raw.data(), n);
}

/* The [time, people] samples of region array `a` of a document's "data". */
inline std::vector<std::pair<uint32_t, int>> doc_samples(const cJSON *doc, int a)
{
    std::vector<std::pair<uint32_t, int>> out;
    const cJSON *region = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(doc, "data"), a);
    const cJSON *pair;
    cJSON_ArrayForEach(pair, region)
    out.push_back({(uint32_t)cJSON_GetArrayItem(pair, 0)->valuedouble, cJSON_GetArrayItem(pair, 1)->valueint});
    return out;
}

class ReportStoreTest : public ParamRootTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ParamRootTest::SetUp());
        fake_clock_install(fake_zone::utc, fake_sleep::frozen, k_now);
        store_ = std::make_unique<hmpdata>();
        hmpdata_open(store_.get(), 640, 480, k_now);
        const char *names[3] = {"Kasse 1", "Kasse 2", "Info"};
        for (int r = 0; r < 3; r++) {
            set_region(r, names[r]);
            store_->rois[r].mid_peop = 2 + r;
            store_->rois[r].high_peop = 6 + r;
        }
        set("Counter.Name", "Shop");
    }
    void TearDown() override
    {
        hmpdata_close(store_.get());
        ParamRootTest::TearDown();
    }
    void set_region(int r, const std::string &name, const char *cells = "10,11,12")
    {
        ASSERT_EQ(vx_base64_encode((const unsigned char *)name.data(), name.size(), store_->rois[r].name,
                                   sizeof store_->rois[r].name, nullptr),
                  VX_OK);
        snprintf(store_->rois[r].cells, sizeof store_->rois[r].cells, "%s", cells);
    }
    /* The people record of minute t: counts (t / 60) % 50 + region. */
    void put_minute(time_t t)
    {
        uint32_t stamp = (uint32_t)(t - t % 60);
        uint32_t *rec = store_->people + (size_t)hmpdata_index(stamp, 60, HVALPEOPLE_SAMPLES) * 5;
        for (int r = 0; r < 3; r++)
            rec[2 + r] = expected_people(stamp, r);
        rec[0] = stamp;
    }
    void put_minutes(time_t from, int count)
    {
        for (int k = 0; k < count; k++)
            put_minute(from + 60 * k);
    }
    static int expected_people(uint32_t stamp, int r) { return (int)(stamp / 60 % 50) + r; }
    std::string log() const { return test_read_file(root_ + "/var/log/messages"); }
    std::unique_ptr<hmpdata> store_;
};
