/* The jump guard on small frames: a still (compressed) source whose whole
 * texture jumps, a person walking in, and a noisy sensor that never jumps. */
#include "analysis/jumpguard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

const int W = 64, H = 64, BW = W / 8, BH = H / 8;

struct fixture {
    jumpguard *g = jumpguard_new(W, H);
    VX_Image frame = {}, fg = {};
    std::vector<uint8_t> scene; /* what the source shows, before noise */
    uint32_t noise_state = 1;
    int noise = 0; /* +/- grey levels of sensor noise per frame (0: a still source) */

    fixture()
    {
        CreateVxImPad(&frame, VX_IMG_GREY8, 1, W, H, 0, 0);
        CreateVxImPad(&fg, VX_IMG_GREY8, 1, BW, BH, 0, 0);
        scene.resize((size_t)W * H);
        for (int i = 0; i < W * H; i++)
            scene[(size_t)i] = (uint8_t)(100 + (i * 37) % 23); /* a fine texture */
    }
    ~fixture()
    {
        jumpguard_free(g);
        FreeVxIm(&frame);
        FreeVxIm(&fg);
    }
    /* The whole texture redrawn: every pixel 2 grey levels off. */
    void texture_jump()
    {
        for (int i = 0; i < W * H; i++)
            scene[(size_t)i] = (uint8_t)(scene[(size_t)i] + (i % 2 ? 2 : -2));
    }
    /* A person's worth of change in block (bx, by). */
    void person_at(int bx, int by, int grey)
    {
        for (int y = by * 8; y < by * 8 + 8; y++)
            for (int x = bx * 8; x < bx * 8 + 8; x++)
                scene[(size_t)y * W + x] = (uint8_t)grey;
    }
    /* One frame with the model's verdict `levels` (row-major, BW x BH; null:
     * all background); returns the map after the guard. */
    std::vector<uint8_t> step(const std::vector<uint8_t> *levels = nullptr)
    {
        for (int i = 0; i < W * H; i++) {
            int v = scene[(size_t)i];
            if (noise) {
                noise_state = noise_state * 1103515245u + 12345u;
                v += (int)((noise_state >> 16) % (2 * noise + 1)) - noise;
            }
            frame.data[(size_t)(i / W) * frame.stride + i % W] = (uint8_t)v;
        }
        for (int c = 0; c < BW * BH; c++)
            fg.data[(size_t)(c / BW) * fg.stride + c % BW] = levels ? (*levels)[(size_t)c] : 0;
        EXPECT_EQ(jumpguard_apply(g, &frame, &fg), VX_OK);
        std::vector<uint8_t> out((size_t)BW * BH);
        for (int c = 0; c < BW * BH; c++)
            out[(size_t)c] = fg.data[(size_t)(c / BW) * fg.stride + c % BW];
        return out;
    }
    void quiet(int frames)
    {
        for (int f = 0; f < frames; f++)
            step();
    }
};

std::vector<uint8_t> blocks_at(std::initializer_list<int> cells, uint8_t level = 200)
{
    std::vector<uint8_t> m((size_t)BW * BH, 0);
    for (int c : cells)
        m[(size_t)c] = level;
    return m;
}

TEST(JumpGuard, KeyframeTextureNeverReadsAsForeground)
{
    fixture f;
    ASSERT_NE(f.g, nullptr);
    f.quiet(20);
    f.texture_jump();
    /* The model turns blocks foreground at the jump and long after it:
     * nothing moved there, so none of it counts. */
    const std::vector<uint8_t> noise_blocks = blocks_at({3, 17, 40, 41});
    EXPECT_EQ(f.step(&noise_blocks), blocks_at({}));
    EXPECT_EQ(jumpguard_stats_of(f.g).jumps, 1u);
    EXPECT_EQ(jumpguard_stats_of(f.g).held, 4u);
    for (int t = 0; t < 60; t++)
        EXPECT_EQ(f.step(&noise_blocks), blocks_at({})) << "frame " << t;
}

TEST(JumpGuard, PeopleWhoWalkInCountStandingStillToo)
{
    fixture f;
    f.quiet(20);
    f.texture_jump();
    f.step();
    f.quiet(5);
    /* Somebody walks into block 10 and stands still there. */
    f.person_at(2, 1, 20);
    const std::vector<uint8_t> person = blocks_at({10});
    EXPECT_EQ(f.step(&person), person);
    for (int t = 0; t < 40; t++)
        ASSERT_EQ(f.step(&person), person) << "frame " << t;
    /* The model loses them for up to 25 frames (5 s) and finds them again. */
    f.quiet(25);
    EXPECT_EQ(f.step(&person), person);
    /* Lost for longer, the block is empty floor again until something moves. */
    f.quiet(26);
    EXPECT_EQ(f.step(&person), blocks_at({}));
    /* Another keyframe moves nothing either. */
    f.texture_jump();
    EXPECT_EQ(f.step(&person), blocks_at({}));
    EXPECT_EQ(jumpguard_stats_of(f.g).jumps, 2u);
}

TEST(JumpGuard, ForegroundBeforeTheFirstJumpKeepsCounting)
{
    fixture f;
    const std::vector<uint8_t> there = blocks_at({5, 6});
    for (int t = 0; t < 20; t++)
        ASSERT_EQ(f.step(&there), there);
    f.texture_jump();
    EXPECT_EQ(f.step(&there), there);
    EXPECT_EQ(jumpguard_stats_of(f.g).jumps, 1u);
}

TEST(JumpGuard, ANoisySensorNeverJumpsAndItsMapIsUntouched)
{
    fixture f;
    f.noise = 3; /* every block changes by about 2 grey levels every frame */
    for (int t = 0; t < 200; t++) {
        if (t % 50 == 25)
            f.texture_jump();
        std::vector<uint8_t> levels((size_t)BW * BH);
        for (int c = 0; c < BW * BH; c++)
            levels[(size_t)c] = (uint8_t)((c * 7 + t * 13) % 5 == 0 ? 150 : 0);
        ASSERT_EQ(f.step(&levels), levels) << "frame " << t;
    }
    EXPECT_EQ(jumpguard_stats_of(f.g).jumps, 0u);
}

TEST(JumpGuard, RefusesWhatDoesNotFit)
{
    EXPECT_EQ(jumpguard_new(0, 64), nullptr);
    EXPECT_EQ(jumpguard_new(60, 64), nullptr);
    fixture f;
    VX_Image small = {}, wide = {};
    CreateVxImPad(&small, VX_IMG_GREY8, 1, W / 2, H, 0, 0);
    CreateVxImPad(&wide, VX_IMG_GREY8, 1, BW + 1, BH, 0, 0);
    EXPECT_EQ(jumpguard_apply(f.g, &small, &f.fg), VX_INPUT_IMAGE_TYPE);
    EXPECT_EQ(jumpguard_apply(f.g, &f.frame, &wide), VX_INPUT_IMAGE_TYPE);
    EXPECT_EQ(jumpguard_apply(nullptr, &f.frame, &f.fg), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(jumpguard_apply(f.g, nullptr, &f.fg), VX_ILLEGAL_ARGUMENT);
    FreeVxIm(&small);
    FreeVxIm(&wide);
    jumpguard_free(nullptr);
}

} // namespace
