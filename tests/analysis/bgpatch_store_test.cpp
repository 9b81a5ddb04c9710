/* Tests of keeping the learned background model across a restart: a saved
 * model comes back exactly and carries on as if never stopped; a file of
 * another source, frame size or table, an old or future-dated one, a file of
 * the format without a source, and a cut or foreign file are refused and
 * leave the fresh model as it was. */
#include "analysis/bgpatch_store.h"
#include "analysis/bgpatch_reference.h"
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace {

// These are paths as the code under test sees them; SetUp creates them inside the temporary root.
const char *TABLE_DIR = "/usr/local/packages/viru/modules/bgPatch";
const char *LOCALDATA = "/usr/local/packages/viru/localdata";
// A fixed save time in seconds keeps the age checks below exact.
const time_t T0 = 1800000000;
// This source identity goes into the saved file; a load given another value is refused.
const uint64_t SOURCE = 0x5eed5eed5eed5eedull;

class BgPatchStore : public testing::Test {
protected:
    // test_use_root makes the code under test resolve its absolute paths inside root_, which is
    // why host() prefixes root_ to the same path to find the file.
    void SetUp() override
    {
        root_ = test_temp_dir();
        ASSERT_FALSE(root_.empty());
        test_use_root(root_);
        std::filesystem::create_directories(root_ + TABLE_DIR);
        std::filesystem::create_directories(root_ + LOCALDATA);
        table_ = ref_make_table(REF_TABLE_MIXED);
        install_table(table_);
    }
    void TearDown() override
    {
        for (bgPatch *m : {&a_, &b_})
            bgPatch_free(m);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void install_table(const std::vector<unsigned char> &t)
    {
        // The size word must be 256, followed by the 65536 entries.
        ASSERT_TRUE(ref_write_table_file(root_ + BGPATCH_TABLE_PATH, 256, t.data(), t.size()));
    }
    /* A model of w x h that has learned a few random frames. */
    void learned(bgPatch *m, int w, int h, int frames)
    {
        ASSERT_EQ(bgPatch_init(m, w, h, BGPATCH_TABLE_PATH), VX_OK);
        bgPatch_set_frame_limit(m, 1000);
        // The fixed seed makes every call learn from the same sequence of random frames.
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> d(0, 255);
        std::vector<unsigned char> px((size_t)w * h);
        VX_Image f = {};
        f.type = VX_IMG_GREY8, f.width = w, f.height = h, f.stride = w, f.data = px.data();
        for (int k = 0; k < frames; k++) {
            for (unsigned char &p : px)
                p = (unsigned char)d(rng);
            ASSERT_EQ(bgPatch_update(m, &f, nullptr), VX_OK);
        }
    }
    std::vector<signed char> states(const bgPatch &m)
    {
        // Copies all 65 state bytes of every block, the whole learned model, for comparison.
        return std::vector<signed char>(m.states, m.states + (size_t)(m.width / 8) * (m.height / 8) * 65);
    }
    std::string host(void) { return root_ + BGPATCH_SAVED_MODEL_PATH; }

    std::string root_;
    std::vector<unsigned char> table_;
    bgPatch a_ = {}, b_ = {};
};

TEST_F(BgPatchStore, SavedModelComesBackAndCarriesOnIdentically)
{
    learned(&a_, 64, 48, 20);
    ASSERT_EQ(bgPatch_save(&a_, BGPATCH_SAVED_MODEL_PATH, T0, SOURCE), VX_OK);
    // A successful save leaves nothing under the model name with ".new" appended.
    EXPECT_FALSE(std::filesystem::exists(host() + ".new"));
    ASSERT_EQ(bgPatch_init(&b_, 64, 48, BGPATCH_TABLE_PATH), VX_OK);
    bgPatch_set_frame_limit(&b_, 1000);
    // The load happens 60 s after the save, well inside the allowed age, and the source matches.
    ASSERT_EQ(bgPatch_load(&b_, BGPATCH_SAVED_MODEL_PATH, {T0 + 60, BGPATCH_SAVED_MAX_AGE, SOURCE}), VX_OK);
    EXPECT_EQ(states(b_), states(a_));
    EXPECT_EQ(b_.fcnt, a_.fcnt);

    /* The next frame gives the same block map and the same learning. */
    std::vector<unsigned char> px(64 * 48, 90), ma(8 * 6), mb(8 * 6);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = (unsigned char)(i * 37 % 251);
    VX_Image f = {}, out_a = {}, out_b = {};
    f.type = VX_IMG_GREY8, f.width = 64, f.height = 48, f.stride = 64, f.data = px.data();
    out_a.type = out_b.type = VX_IMG_GREY8;
    out_a.width = out_b.width = out_a.stride = out_b.stride = 8;
    out_a.height = out_b.height = 6;
    out_a.data = ma.data(), out_b.data = mb.data();
    // The generator is process-wide. Restoring its state before the second update makes both
    // models draw the same numbers, so any difference in map or states must come from the loaded
    // model.
    const uint32_t rng = bgPatch_rng_state();
    ASSERT_EQ(bgPatch_update(&a_, &f, &out_a), VX_OK);
    bgPatch_rng_set(rng);
    ASSERT_EQ(bgPatch_update(&b_, &f, &out_b), VX_OK);
    EXPECT_EQ(ma, mb);
    EXPECT_EQ(states(b_), states(a_));
}

TEST_F(BgPatchStore, RefusesFilesThatDoNotFitAndKeepsTheFreshModel)
{
    learned(&a_, 64, 48, 20);
    ASSERT_EQ(bgPatch_save(&a_, BGPATCH_SAVED_MODEL_PATH, T0, SOURCE), VX_OK);
    const std::string saved = test_read_file(host());
    ASSERT_FALSE(saved.empty());
    std::vector<unsigned char> other_table = table_;
    // One bit is flipped in a single entry, so only a check of table identity can tell the two
    // tables apart.
    other_table[200 * 256 + 10] ^= 1;
    /* The first format: magic "VXBGMOD1", a header 8 bytes shorter. */
    std::string first_format = saved.substr(0, 40) + saved.substr(48);
    first_format[7] = '1';

    struct refusal {
        const char *what;
        int width, height;
        bool other_table;
        uint64_t source;
        std::string file;
        time_t now;
        int rc;
    };
    // 48x64 has 6x8 = 48 blocks, the same as 64x48's 8x6, so the block count alone would not catch
    // that case. Files dated more than the maximum age before now, or after now, fail with
    // VX_FAIL.
    const refusal cases[] = {
        {"another frame size", 64, 40, false, SOURCE, saved, T0 + 1, VX_ILLEGAL_ARGUMENT},
        {"another width, same block count", 48, 64, false, SOURCE, saved, T0 + 1, VX_ILLEGAL_ARGUMENT},
        {"another table", 64, 48, true, SOURCE, saved, T0 + 1, VX_ILLEGAL_ARGUMENT},
        {"another source", 64, 48, false, SOURCE + 1, saved, T0 + 1, VX_ILLEGAL_ARGUMENT},
        {"no source (first format)", 64, 48, false, SOURCE, first_format, T0 + 1, VX_FILE_FORMAT},
        {"too old", 64, 48, false, SOURCE, saved, T0 + BGPATCH_SAVED_MAX_AGE + 1, VX_FAIL},
        {"dated after now", 64, 48, false, SOURCE, saved, T0 - 1, VX_FAIL},
        {"cut short", 64, 48, false, SOURCE, saved.substr(0, saved.size() - 1), T0 + 1, VX_FILE_FORMAT},
        {"longer than the states", 64, 48, false, SOURCE, saved + "x", T0 + 1, VX_FILE_FORMAT},
        {"header only", 64, 48, false, SOURCE, saved.substr(0, 48), T0 + 1, VX_FILE_FORMAT},
        {"not a model", 64, 48, false, SOURCE, std::string(saved.size(), 'x'), T0 + 1, VX_FILE_FORMAT},
        {"empty", 64, 48, false, SOURCE, "", T0 + 1, VX_FILE_FORMAT},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rewrites both the saved file and the table and re-initialises b_, so no case's
        // outcome carries into the next.
        std::ofstream(host(), std::ios::binary | std::ios::trunc) << c.file;
        install_table(c.other_table ? other_table : table_);
        bgPatch_free(&b_);
        ASSERT_EQ(bgPatch_init(&b_, c.width, c.height, BGPATCH_TABLE_PATH), VX_OK);
        EXPECT_EQ(bgPatch_load(&b_, BGPATCH_SAVED_MODEL_PATH, {c.now, BGPATCH_SAVED_MAX_AGE, c.source}), c.rc);
        // A refused load must leave the fresh model as init made it: counter 0 and every state
        // byte 0.
        EXPECT_EQ(b_.fcnt, 0u);
        for (signed char s : states(b_))
            ASSERT_EQ(s, 0);
    }
    std::filesystem::remove(host());
    EXPECT_EQ(bgPatch_load(&b_, BGPATCH_SAVED_MODEL_PATH, {T0, BGPATCH_SAVED_MAX_AGE, SOURCE}), VX_FILE_NOT_FOUND);
}

TEST_F(BgPatchStore, FailedSaveLeavesNoFileBehind)
{
    learned(&a_, 64, 48, 2);
    // The parent directory does not exist, so the write fails; the save must not create that
    // directory either.
    EXPECT_EQ(bgPatch_save(&a_, "/usr/local/packages/viru/missing/bgpatch.model", T0, SOURCE), VX_FILE_WRITE_FAILED);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/usr/local/packages/viru/missing"));
    bgPatch none = {};
    // A zeroed record that was never initialised is refused, and nothing appears at the model
    // path.
    EXPECT_EQ(bgPatch_save(&none, BGPATCH_SAVED_MODEL_PATH, T0, SOURCE), VX_ILLEGAL_ARGUMENT);
    EXPECT_FALSE(std::filesystem::exists(host()));
}

} // namespace
