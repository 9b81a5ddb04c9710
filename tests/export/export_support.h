/* export_support: the store fixture shared by the export tests: a store on a
 * fresh root in a zone with daylight-saving time, three named regions, and
 * the test's own clock. */
#pragma once

#include "core/configure.h"
#include "common/vx_base64.h"
#include "export/hval_export.h"
#include "support/fake_clock.h"
#include "support/param_root.h"
#include "support/testroot.h"
#include "config/param.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

/* Local time of a calendar moment in the test's zone. */
inline time_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return local_moment(y, mo, d, h, mi, s);
}

/* The lines of a body, without their line ends. */
inline std::vector<std::string> lines(const std::string &body)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < body.size()) {
        size_t nl = body.find('\n', at);
        if (nl == std::string::npos)
            nl = body.size();
        out.push_back(body.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

/* Now is Tuesday 2024-03-05 10:02:30 CET; the regions are "Kasse 1",
 * "Kasse 2" and "Info" of the counter "Shop". Suites start their exports
 * after ExportStoreTest::SetUp() and close them before
 * ExportStoreTest::TearDown(). */
class ExportStoreTest : public ParamRootTest {
protected:
    void SetUp() override
    {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        ASSERT_NO_FATAL_FAILURE(ParamRootTest::SetUp());
        fake_clock_install(fake_zone::local, fake_sleep::frozen, local(2024, 3, 5, 10, 2, 30));
        c_ = std::make_unique<hmpdata>();
        ASSERT_EQ(hmpdata_open(c_.get(), 640, 480, fake_clock_time()), 0);
        const char *names[3] = {"Kasse 1", "Kasse 2", "Info"};
        for (int r = 0; r < 3; r++)
            set_region_name(r, names[r]);
        ASSERT_EQ(set_counter_name("Shop"), 0);
        serial_ = vx_param_get("root.Properties.System.SerialNumber");
    }
    /* Stores the counter's name and hands it to the store, as a start does. */
    int set_counter_name(const std::string &name)
    {
        int rc = vx_param_set("Counter.Name", name.c_str());
        configure_store(c_.get());
        return rc;
    }
    void TearDown() override
    {
        if (c_)
            hmpdata_close(c_.get());
        ParamRootTest::TearDown();
    }
    void set_region_name(int r, const char *name)
    {
        ASSERT_EQ(vx_base64_encode((const unsigned char *)name, strlen(name), c_->rois[r].name,
                                   sizeof c_->rois[r].name, nullptr),
                  VX_OK);
    }
    std::string call(api_handler h, const std::string &q)
    {
        size_t n = 0;
        const char *body = h(c_.get(), q.c_str(), &n);
        return std::string(body, n);
    }
    std::string log() const { return test_read_file(root_ + "/var/log/messages"); }

    std::string serial_;
    std::unique_ptr<hmpdata> c_;
};
