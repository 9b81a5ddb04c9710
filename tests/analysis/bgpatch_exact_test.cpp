/* The fast background update against the plain reference: block maps, block
 * states, abssum, frame counter and generator state must agree bit for bit
 * after every frame, on noise and on a synthetic scene, across the learning
 * schedule. */
#include "analysis/bgpatch.h"
#include "analysis/bgpatch_reference.h"
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

namespace {

enum SceneKind { SCENE_NOISE, SCENE_STREET };

/* Frame t of a scene. The street is a fixed texture with sensor noise, a
 * slow brightness drift, flat and saturated patches and two moving
 * "people"; noise is new uniform noise every frame. Both read their noise
 * from a random pool at a frame-dependent offset (cheap, and never
 * block-aligned). */
void make_frame(VX_Image *img, SceneKind kind, int t, const std::vector<unsigned char> &texture,
                const std::vector<unsigned char> &pool)
{
    const int w = img->width, h = img->height;
    const unsigned char *noise = pool.data() + (size_t)(t * 40503) % (pool.size() - (size_t)w * h);
    for (int y = 0; y < h; y++) {
        unsigned char *row = img->data + (size_t)y * img->stride;
        const unsigned char *n = noise + (size_t)y * w;
        if (kind == SCENE_NOISE) {
            memcpy(row, n, (size_t)w);
            continue;
        }
        const unsigned char *tex = texture.data() + (size_t)y * w;
        const int drift = (t % 60) - 30, px = (t * 7) % w, qx = w - 1 - (t * 3) % w;
        for (int x = 0; x < w; x++) {
            int v = tex[x] + (n[x] % 9) - 4 + drift;
            if (x < 48 && y < 40)
                v = 90; /* flat wall: spread 0 */
            else if (x >= w - 40 && y < 24)
                v = 255; /* blown-out lamp */
            else if (x >= px && x < px + 40 && y >= h / 3 && y < h / 3 + 120)
                v = 30 + ((x * 13 + y * 7 + t) & 63); /* person, own texture */
            else if (x <= qx && x > qx - 56 && y >= h / 2 && y < h / 2 + 100)
                v = 200 - ((x ^ y) & 31);
            row[x] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

struct ExactCase {
    const char *name;
    int width, height, frames;
    SceneKind scene;
    RefTableKind table;
    int frame_limit;   /* model's frame limit */
    uint32_t fcnt0;    /* counter to start from */
    uint32_t rng0;     /* generator state to start from */
};

void PrintTo(const ExactCase &c, std::ostream *os)
{
    *os << c.name;
}

class BgPatchExact : public testing::TestWithParam<ExactCase> {};

TEST_P(BgPatchExact, MatchesReferenceBitForBit)
{
    const ExactCase &c = GetParam();
    std::string root = test_temp_dir();
    ASSERT_FALSE(root.empty());
    test_use_root(root);
    std::string dir = root + "/usr/local/packages/viru/modules/bgPatch";
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    std::vector<unsigned char> table = ref_make_table(c.table, 60);
    ASSERT_TRUE(ref_write_table_file(dir + "/pbay-grynbus.tab", 256, table.data(), table.size()));

    bgPatch fast = {};
    ASSERT_EQ(bgPatch_init(&fast, c.width, c.height, BGPATCH_TABLE_PATH), VX_OK);
    RefPatch ref;
    ref_init(&ref, c.width, c.height, table, c.rng0);
    bgPatch_rng_set(c.rng0);
    bgPatch_set_frame_limit(&fast, c.frame_limit);
    ref.max_fcnt = c.frame_limit;
    fast.fcnt = ref.fcnt = c.fcnt0;

    VX_Image frame, map_fast, map_ref;
    ASSERT_EQ(CreateVxImPad(&frame, 9, 1, c.width, c.height, 0, 0), VX_OK);
    ASSERT_EQ(CreateVxImPad(&map_fast, 9, 1, c.width / 8, c.height / 8, 0, 0), VX_OK);
    ASSERT_EQ(CreateVxImPad(&map_ref, 9, 1, c.width / 8, c.height / 8, 0, 0), VX_OK);
    std::mt19937 rng(1234);
    std::vector<unsigned char> texture((size_t)c.width * c.height), pool((size_t)c.width * c.height + 65536);
    for (auto &px : texture)
        px = (unsigned char)(40 + rng() % 170);
    for (auto &px : pool)
        px = (unsigned char)rng();

    const size_t state_bytes = (size_t)c.width * c.height / 64 * 65;
    for (int t = 0; t < c.frames; t++) {
        make_frame(&frame, c.scene, t, texture, pool);
        ASSERT_EQ(bgPatch_update(&fast, &frame, &map_fast), VX_OK);
        ASSERT_EQ(ref_update(&ref, &frame, &map_ref), VX_OK);
        ASSERT_EQ(bgPatch_rng_state(), ref.rng) << "frame " << t;
        ASSERT_EQ(fast.fcnt, ref.fcnt);
        ASSERT_EQ(bgPatch_abssum(&fast), ref.abssum) << "frame " << t;
        ASSERT_EQ(memcmp(map_fast.data, map_ref.data, vx_image_buffer_size(&map_ref)), 0) << "frame " << t;
        ASSERT_EQ(memcmp(fast.states, ref.states.data(), state_bytes), 0) << "frame " << t;
    }
    /* The run must have exercised something: the maps are not uniform. */
    int lo = 255, hi = 0;
    for (size_t i = 0; i < vx_image_buffer_size(&map_ref); i++) {
        lo = std::min<int>(lo, map_ref.data[i]);
        hi = std::max<int>(hi, map_ref.data[i]);
    }
    EXPECT_LT(lo, hi);

    FreeVxIm(&frame);
    FreeVxIm(&map_fast);
    FreeVxIm(&map_ref);
    bgPatch_free(&fast);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BgPatchExact,
    testing::Values(
        /* the whole early schedule: steps 100, 50, 33 ... down to fractions */
        ExactCase{"street640x480", 640, 480, 300, SCENE_STREET, REF_TABLE_MIXED, -1, 0, 0},
        ExactCase{"noise640x360", 640, 360, 200, SCENE_NOISE, REF_TABLE_MIXED, 50, 0, 0xDEADBEEFu},
        /* steady state, crossing the default cap of 9000 */
        ExactCase{"street640x360late", 640, 360, 200, SCENE_STREET, REF_TABLE_MIXED, 0, 8900, 77},
        /* a small limit: learning at rate 100/120 for good */
        ExactCase{"street640x480cap", 640, 480, 150, SCENE_STREET, REF_TABLE_THRESHOLD, 120, 100, 5},
        ExactCase{"noise64x48rows", 64, 48, 400, SCENE_NOISE, REF_TABLE_ROW, 30, 0, 0xFFFFFFFFu}),
    [](const testing::TestParamInfo<ExactCase> &info) { return std::string(info.param.name); });

} // namespace
