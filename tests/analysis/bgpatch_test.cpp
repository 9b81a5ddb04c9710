/* Tests of the background patch model: table file loading and its messages,
 * refused updates, the learning-rate schedule, the frame limit, and what the
 * block values mean on flat, learned and changed scenes. */
#include "analysis/bgpatch.h"
#include "analysis/bgpatch_reference.h"
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace {

// This is the directory of the shipped table file, created under the test root.
const char *TABLE_DIR = "/usr/local/packages/viru/modules/bgPatch";

class BgPatch : public testing::Test {
protected:
    void SetUp() override
    {
        root_ = test_temp_dir();
        ASSERT_FALSE(root_.empty());
        test_use_root(root_);
        // Creates /tmp inside the root as well, because the refusal cases write their table file
        // at "/tmp/t.tab".
        ASSERT_EQ(system(("mkdir -p '" + root_ + TABLE_DIR + "' '" + root_ + "/tmp'").c_str()), 0);
    }
    void TearDown() override
    {
        bgPatch_free(&model_);
        // Both images are freed in every test, including tests that never created them.
        for (VX_Image *img : {&frame_, &map_})
            FreeVxIm(img);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    /* Installs table as the shipped table file and initialises model_. */
    void init_with(const std::vector<unsigned char> &table, int w, int h)
    {
        // The loader accepts a size word of 256; the refusal cases below show 128 being rejected.
        ASSERT_TRUE(ref_write_table_file(host(BGPATCH_TABLE_PATH), 256, table.data(), table.size()));
        ASSERT_EQ(bgPatch_init(&model_, w, h, BGPATCH_TABLE_PATH), VX_OK);
        // The frame has one channel. The map has one byte per 8x8 block, so it is w/8 by h/8.
        ASSERT_EQ(CreateVxImPad(&frame_, 9, 1, w, h, 0, 0), VX_OK);
        ASSERT_EQ(CreateVxImPad(&map_, 9, 1, w / 8, h / 8, 0, 0), VX_OK);
    }
    std::string host(const std::string &camera_path) { return root_ + camera_path; }
    void fill_random(std::mt19937 &rng, int lo, int hi)
    {
        std::uniform_int_distribution<int> d(lo, hi);
        // Fills the whole buffer, padding included, so every row is random whatever the stride.
        for (size_t i = 0; i < vx_image_buffer_size(&frame_); i++)
            frame_.data[i] = (unsigned char)d(rng);
    }
    int count_map(bool (*pred)(int))
    {
        int n = 0;
        for (int y = 0; y < map_.height; y++)
            for (int x = 0; x < map_.width; x++)
                n += pred(map_.data[y * map_.stride + x]);
        return n;
    }

    std::string root_;
    bgPatch model_ = {};
    VX_Image frame_ = {}, map_ = {};
};

TEST_F(BgPatch, InitLoadsTableAndZeroesStates)
{
    std::vector<unsigned char> table = ref_make_table(REF_TABLE_MIXED);
    init_with(table, 64, 48);
    EXPECT_EQ(model_.width, 64);
    EXPECT_EQ(model_.height, 48);
    EXPECT_EQ(model_.fcnt, 0u);
    EXPECT_EQ(model_.max_fcnt, -1);
    // The table is held per process rather than in the record, hence the bgPatch_table() call
    // rather than a model field.
    EXPECT_EQ(memcmp(bgPatch_table(), table.data(), table.size()), 0);
    for (int i = 0; i < 8 * 6 * 65; i++)
        ASSERT_EQ(model_.states[i], 0) << i;
}

TEST_F(BgPatch, InitRefusesBadTablesAndSizes)
{
    std::vector<unsigned char> good = ref_make_table(REF_TABLE_CONSTANT, 9);
    // A good constant-9 table is loaded first, so each failing init below can be shown to leave it
    // in place. The record is freed at once.
    init_with(good, 16, 16); /* the table every failure below must leave in place */
    bgPatch_free(&model_);

    struct {
        const char *name;
        bool create;
        int32_t size_word;
        size_t entries;
        bool size_only_half; /* file shorter than the size word */
        int status;
        const char *message;
    } cases[] = {
        {"missing", false, 0, 0, false, VX_FILE_NOT_FOUND, "cant open '/tmp/t.tab'\n"},
        {"empty", true, 0, 0, true, VX_ILLEGAL_ARGUMENT, "cant read size from pbay.tab\n"},
        {"size 128", true, 128, 65536, false, VX_ILLEGAL_ARGUMENT, "paby.tab wrong size.\n"},
        {"30000 bytes", true, 256, 30000, false, VX_ILLEGAL_ARGUMENT, "cant read pbay.tab\n"},
        {"65535 bytes", true, 256, 65535, false, VX_ILLEGAL_ARGUMENT, "cant read pbay.tab\n"},
    };
    std::vector<unsigned char> other = ref_make_table(REF_TABLE_CONSTANT, 200);
    // other is longer than any table; each case writes only its own entry count, and the final
    // check writes all 70000 bytes.
    other.resize(70000, 200);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = host("/tmp/t.tab");
        remove(path.c_str());
        // The "empty" case writes two bytes, fewer than the four of the size word.
        if (c.create && c.size_only_half) {
            FILE *f = fopen(path.c_str(), "wb");
            ASSERT_TRUE(f);
            fputs("ab", f);
            fclose(f);
        } else if (c.create) {
            ASSERT_TRUE(ref_write_table_file(path, c.size_word, other.data(), c.entries));
        }
        bgPatch before = {};
        // The nonzero width marks the record, so the memcmp proves a failed init wrote nothing
        // into it.
        before.width = 7;
        bgPatch m = before;
        testing::internal::CaptureStderr();
        EXPECT_EQ(bgPatch_init(&m, 16, 16, "/tmp/t.tab"), c.status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(memcmp(&m, &before, sizeof m), 0); /* record untouched */
        EXPECT_EQ(bgPatch_table()[12345], 9);        /* process table untouched */
    }

    /* extra bytes after the table are ignored */
    ASSERT_TRUE(ref_write_table_file(host("/tmp/t.tab"), 256, other.data(), other.size()));
    ASSERT_EQ(bgPatch_init(&model_, 16, 16, "/tmp/t.tab"), VX_OK);
    // Entry 65535 is the last of the 65536 read; the remaining 4464 bytes of the file are ignored.
    EXPECT_EQ(bgPatch_table()[65535], 200);
    bgPatch_free(&model_);
    bgPatch_free(&model_); /* harmless twice */

    // 100 and 44 are not multiples of 8, and zero or negative sizes are refused too. In every case
    // states stays null.
    const int sizes[][2] = {{100, 48}, {64, 44}, {0, 48}, {64, -8}, {-64, 48}};
    for (const auto &s : sizes) {
        bgPatch m = {};
        EXPECT_EQ(bgPatch_init(&m, s[0], s[1], BGPATCH_TABLE_PATH), VX_ILLEGAL_ARGUMENT) << s[0] << "x" << s[1];
        EXPECT_EQ(m.states, nullptr);
    }
    EXPECT_EQ(bgPatch_init(nullptr, 64, 48, BGPATCH_TABLE_PATH), VX_ILLEGAL_ARGUMENT);
}

TEST_F(BgPatch, RefusedUpdatesCountButLearnNothing)
{
    init_with(ref_make_table(REF_TABLE_MIXED), 64, 48);
    std::mt19937 rng(3);
    fill_random(rng, 0, 255);
    ASSERT_EQ(bgPatch_update(&model_, &frame_, &map_), VX_OK);
    // 48 blocks of 65 bytes make up the whole state of a 64x48 model.
    std::vector<signed char> states(model_.states, model_.states + 48 * 65);
    // Snapshots the process-wide generator to show that refused updates draw nothing.
    uint32_t draws = bgPatch_rng_state();

    VX_Image small, colour, narrow, short_map, tall_map;
    ASSERT_EQ(CreateVxImPad(&small, 9, 1, 64, 40, 0, 0), VX_OK);
    ASSERT_EQ(CreateVxImPad(&colour, 0, 3, 64, 48, 0, 0), VX_OK);
    ASSERT_EQ(CreateVxImPad(&narrow, 9, 1, 7, 6, 0, 0), VX_OK);
    ASSERT_EQ(CreateVxImPad(&short_map, 9, 1, 8, 5, 0, 0), VX_OK);
    ASSERT_EQ(CreateVxImPad(&tall_map, 9, 1, 8, 9, 0, 0), VX_OK);
    // Frame faults (wrong size, colour, null) are refused silently. Map faults (7 wide, or 5 rows
    // where 6 are needed) also print "ajaja\n" to stderr.
    struct {
        const VX_Image *frame;
        VX_Image *map;
        const char *stderr_text;
    } cases[] = {
        {&small, &map_, ""},
        {&colour, &map_, ""},
        {nullptr, &map_, ""},
        {&frame_, &narrow, "ajaja\n"},
        {&frame_, &short_map, "ajaja\n"},
    };
    // Each refused call still advances fcnt by one, like the reference update, which counts before
    // it checks.
    uint32_t fcnt = model_.fcnt;
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(bgPatch_update(&model_, c.frame, c.map), VX_ILLEGAL_ARGUMENT);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
        EXPECT_EQ(model_.fcnt, ++fcnt);
    }
    EXPECT_EQ(memcmp(model_.states, states.data(), states.size()), 0);
    EXPECT_EQ(bgPatch_rng_state(), draws);
    /* a taller map is fine; only its first height/8 rows are written */
    memset(tall_map.data, 0xAB, vx_image_buffer_size(&tall_map));
    EXPECT_EQ(bgPatch_update(&model_, &frame_, &tall_map), VX_OK);
    // The update writes only the first six rows of the 9-row map, so byte 64 must keep its 0xAB
    // fill.
    EXPECT_EQ(tall_map.data[8 * 8], 0xAB);
    for (VX_Image *img : {&small, &colour, &narrow, &short_map, &tall_map})
        FreeVxIm(img);

    // A zeroed record that was never initialised is refused, and so is a null one.
    bgPatch unset = {};
    EXPECT_EQ(bgPatch_update(&unset, &frame_, &map_), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(bgPatch_update(nullptr, &frame_, &map_), VX_ILLEGAL_ARGUMENT);
}

TEST(BgPatchRate, Schedule)
{
    // n is the frame count capped at the limit (9000 when the limit is not positive), and k is the
    // whole step of 100/n. threshold is the 32-bit draw below which the step is k+1. For fcnt 101,
    // 6553600/101 = 64887, so k is 0 and the step is 1 only below the threshold.
    struct {
        uint32_t fcnt;
        int limit;
        uint32_t n, k, threshold;
    } cases[] = {
        {1, -1, 1, 100, 0},         /* first frame learns with step 100 */
        {2, -1, 2, 50, 0},
        {3, -1, 3, 33, 1431633919}, /* 100/3: 33 and a third */
        {100, -1, 100, 1, 0},
        {101, -1, 101, 0, 4252434431u},
        {9000, -1, 9000, 0, 47710207},
        {20000, -1, 9000, 0, 47710207}, /* the counter passes, the rate stays */
        {20000, 0, 9000, 0, 47710207},
        {20000, 1000, 1000, 0, 429457407},
        {5, 1000, 5, 20, 0},
        {0, 1000, 1000, 0, 429457407}, /* a wrapped counter never divides by 0 */
    };
    for (const auto &c : cases) {
        bgPatch_rate r = bgPatch_rate_of(c.fcnt, c.limit);
        EXPECT_EQ(r.n, c.n) << c.fcnt << "/" << c.limit;
        EXPECT_EQ(r.k, c.k) << c.fcnt << "/" << c.limit;
        EXPECT_EQ(r.threshold, c.threshold) << c.fcnt << "/" << c.limit;
    }
}

TEST(BgPatchRate, FrameLimitFromParameterText)
{
    struct {
        const char *text;
        int limit;
    } cases[] = {{"2500", 2500}, {"", 1000}, {nullptr, 1000}, {"abc", 1000}, {"0", 1000}, {"-7", 1000}, {"12x", 12}};
    // Empty, null, non-numeric and non-positive text all give 1000. Leading digits are read up to
    // the first other character, so "12x" gives 12.
    for (const auto &c : cases)
        EXPECT_EQ(bgPatch_frame_limit_from_text(c.text), c.limit) << (c.text ? c.text : "(null)");
    bgPatch m = {};
    bgPatch_set_frame_limit(&m, 1000);
    EXPECT_EQ(m.max_fcnt, 1000);
}

TEST_F(BgPatch, FlatFrameGivesFirstEntry)
{
    std::vector<unsigned char> table = ref_make_table(REF_TABLE_MIXED);
    // Flat blocks have zero spread and zero correlation, which selects entry 0 at any brightness;
    // changing it to 77 makes that visible.
    table[0] = 77;
    init_with(table, 64, 48);
    for (int value : {0, 90, 255}) {
        memset(frame_.data, value, vx_image_buffer_size(&frame_));
        ASSERT_EQ(bgPatch_update(&model_, &frame_, &map_), VX_OK);
        EXPECT_EQ(count_map([](int v) { return v == 77; }), 48) << value;
        // 48 blocks, each 51 away from 128.
        EXPECT_EQ(bgPatch_abssum(&model_), 48 * (128 - 77));
    }
}

TEST_F(BgPatch, LearnsTextureIndependentOfBrightness)
{
    // With a column table, each map value is the correlation index min(255, 2R/sd).
    init_with(ref_make_table(REF_TABLE_COLUMN), 128, 96); /* block value = correlation index */
    std::mt19937 rng(11);
    fill_random(rng, 60, 190);
    std::vector<unsigned char> scene(frame_.data, frame_.data + vx_image_buffer_size(&frame_));
    const int blocks = 16 * 12;
    // The same still frame is fed 150 times, so the coefficients settle on its texture.
    for (int t = 0; t < 150; t++)
        ASSERT_EQ(bgPatch_update(&model_, &frame_, &map_), VX_OK);
    EXPECT_GE(count_map([](int v) { return v >= 250; }), blocks * 95 / 100);
    EXPECT_EQ(model_.fcnt, 150u);

    /* darker and flatter: the same pattern still correlates */
    for (size_t i = 0; i < scene.size(); i++)
        frame_.data[i] = (unsigned char)(scene[i] / 2 + 20);
    ASSERT_EQ(bgPatch_update(&model_, &frame_, &map_), VX_OK);
    EXPECT_GE(count_map([](int v) { return v >= 240; }), blocks * 95 / 100);

    /* something else in front of it does not */
    fill_random(rng, 60, 190);
    ASSERT_EQ(bgPatch_update(&model_, &frame_, &map_), VX_OK);
    EXPECT_GE(count_map([](int v) { return v < 100; }), blocks * 95 / 100);
}

TEST_F(BgPatch, MapRowsFollowTheirStride)
{
    // 40x16 gives a 5x2 map. With stride 8, bytes 5..7 of each row are padding the update must
    // leave at 0.
    init_with(ref_make_table(REF_TABLE_CONSTANT, 140), 40, 16); /* map 5 wide, stride 8 */
    ASSERT_EQ(map_.stride, 8);
    memset(map_.data, 0, vx_image_buffer_size(&map_));
    ASSERT_EQ(bgPatch_update(&model_, &frame_, &map_), VX_OK);
    const unsigned char want[16] = {140, 140, 140, 140, 140, 0, 0, 0, 140, 140, 140, 140, 140, 0, 0, 0};
    EXPECT_EQ(memcmp(map_.data, want, 16), 0);
    // 10 blocks, each 12 away from 128.
    EXPECT_EQ(bgPatch_abssum(&model_), 10 * 12);
    EXPECT_EQ(bgPatch_update(&model_, &frame_, nullptr), VX_OK); /* the map is optional */
}

TEST_F(BgPatch, InterleavedChannelMatchesPlainFrame)
{
    init_with(ref_make_table(REF_TABLE_MIXED), 64, 48);
    bgPatch plain = {};
    ASSERT_EQ(bgPatch_init(&plain, 64, 48, BGPATCH_TABLE_PATH), VX_OK);
    VX_Image packed, plain_map;
    // A stride of 128 holds two bytes per pixel of a 64-wide row: the even bytes are noise and the
    // odd ones copy the plain frame.
    ASSERT_EQ(CreateVxImStride(&packed, 9, 1, 64, 48, 128, 0, 0), VX_OK); /* two bytes per pixel */
    ASSERT_EQ(CreateVxImPad(&plain_map, 9, 1, 8, 6, 0, 0), VX_OK);
    std::mt19937 rng(5);
    for (int t = 0; t < 20; t++) {
        fill_random(rng, 0, 255);
        for (int y = 0; y < 48; y++)
            for (int x = 0; x < 64; x++) {
                packed.data[y * 128 + 2 * x] = (unsigned char)rng();
                packed.data[y * 128 + 2 * x + 1] = frame_.data[y * 64 + x];
            }
        uint32_t start = bgPatch_rng_state();
        // Step 2 with offset 1 reads only the odd bytes. With the generator reset in between, both
        // models must match byte for byte.
        ASSERT_EQ(bgPatch_update_ex(&model_, &packed, &map_, 2, 1), VX_OK);
        bgPatch_rng_set(start);
        ASSERT_EQ(bgPatch_update(&plain, &frame_, &plain_map), VX_OK);
        ASSERT_EQ(memcmp(map_.data, plain_map.data, 48), 0) << t;
        ASSERT_EQ(memcmp(model_.states, plain.states, 48 * 65), 0) << t;
    }
    /* a step that would read past the row is refused */
    EXPECT_EQ(bgPatch_update_ex(&model_, &packed, &map_, 3, 0), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(bgPatch_update_ex(&model_, &packed, &map_, 2, 2), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(bgPatch_update_ex(&model_, &packed, &map_, 0, 0), VX_ILLEGAL_ARGUMENT);
    FreeVxIm(&packed);
    FreeVxIm(&plain_map);
    bgPatch_free(&plain);
}

} // namespace
