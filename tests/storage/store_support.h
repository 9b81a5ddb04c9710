/* store_support: a store opened on a fresh camera root with a chosen "now",
 * and raw access to the ring files as a reader on disk sees them. */
#pragma once

#include "storage/hmpdata.h"
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

/* 2018-06-25 10:00:00 UTC: a multiple of 900, so of every sample time. */
constexpr uint32_t k_t0 = 1529920800;

/* Whole file as 32-bit words (empty when missing). */
inline std::vector<uint32_t> store_words(const std::string &host_path)
{
    std::string bytes = test_read_file(host_path);
    std::vector<uint32_t> w(bytes.size() / 4);
    if (!w.empty())
        memcpy(w.data(), bytes.data(), w.size() * 4);
    return w;
}

/* Record `index` (k values) of a ring file's words: slot time, reserved, values. */
inline std::vector<uint32_t> store_record(const std::vector<uint32_t> &words, uint32_t index, int k)
{
    size_t at = (size_t)index * (2 + k);
    if (at + 2 + k > words.size())
        return {};
    return std::vector<uint32_t>(words.begin() + at, words.begin() + at + 2 + k);
}

/* Writes a fine record straight into the mapped fine file. */
inline void store_put_fine(hmpdata *c, uint32_t expected, uint32_t stored, uint32_t v0, uint32_t v1, uint32_t v2)
{
    uint32_t *rec = c->superres + (size_t)hmpdata_index(expected, 20, HVAL_SUPERRES_SAMPLES) * 5;
    rec[0] = stored;
    rec[2] = v0;
    rec[3] = v1;
    rec[4] = v2;
}

inline void store_set_limits(hmpdata *c, int r, int low_t, int high_t, int mid, int high, int max)
{
    c->rois[r].low_t = low_t;
    c->rois[r].high_t = high_t;
    c->rois[r].mid_peop = mid;
    c->rois[r].high_peop = high;
    c->rois[r].max_peop = max;
}

/* A fresh root per test; open() and reopen() with a controllable now. */
class StoreTest : public ::testing::Test
{
  protected:
    std::string root_;
    std::unique_ptr<hmpdata> c_;

    void SetUp() override
    {
        root_ = test_make_root();
        ASSERT_FALSE(root_.empty());
        test_use_root(root_);
    }
    void TearDown() override { close(); }

    /* How often a store of this fixture called its clear hook. */
    static inline int cleared_count = 0;
    hmpdata *open(time_t now, int height = 480)
    {
        close();
        c_ = std::make_unique<hmpdata>();
        EXPECT_EQ(hmpdata_open(c_.get(), 640, height, now), 0);
        c_->cfg.cleared = [] { cleared_count++; };
        return c_.get();
    }
    void close()
    {
        if (c_)
            hmpdata_close(c_.get());
        c_.reset();
    }
    std::string host(const char *camera_path) const { return root_ + camera_path; }
    std::vector<uint32_t> words(const char *camera_path) const { return store_words(host(camera_path)); }
    /* Empties the root's /tmp, as a reboot does. */
    void reboot_tmp() const { ASSERT_EQ(system(("rm -rf '" + root_ + "/tmp/'*").c_str()), 0); }
    std::string log() const { return test_read_file(root_ + "/var/log/messages"); }
};
