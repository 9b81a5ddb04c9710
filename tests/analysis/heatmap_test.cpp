/* Heat maps: per-frame contributions, the windowed decay and its rescaling,
 * the smoothing filter at the borders, level quantising, painting, and the
 * region heat value. */
#include "analysis/heatmap.h"
#include "analysis/vx_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct MapDeleter {
    void operator()(heatmap *m) const { heatmap_free(m); }
};
using MapPtr = std::unique_ptr<heatmap, MapDeleter>;

MapPtr make_map(uint32_t w, uint32_t h, uint32_t fill = 0)
{
    MapPtr m(heatmap_new(w, h));
    if (m)
        for (uint32_t i = 0; i < w * h; i++)
            heatmap_cells(m.get())[i] = fill;
    return m;
}

/* An 8-bit grey image every pixel of which is v. */
struct Grey {
    VX_Image img = {};
    Grey(int w, int h, unsigned char v, int stride = 0)
    {
        if (stride)
            CreateVxImStride(&img, VX_IMG_GREY8, 1, w, h, stride, 0, 0);
        else
            CreateVxImPad(&img, VX_IMG_GREY8, 1, w, h, 0, 0);
        memset(img.data, v, vx_image_buffer_size(&img));
    }
    ~Grey() { FreeVxIm(&img); }
};

struct Rgba {
    VX_Image img = {};
    Rgba(int type, int w, int h) { CreateVxImPad(&img, type, 4, w, h, 0, 0); }
    ~Rgba() { FreeVxIm(&img); }
    const unsigned char *px(int x, int y) const { return img.data + y * img.stride + 4 * x; }
};

TEST(HeatmapAccum, ContributionStepsFollowTheForegroundLevel)
{
    /* One frame, one value per cell; the second row and the row padding hold
     * 255 and must not leak into the first row. */
    const unsigned char v[8] = {0, 49, 50, 99, 100, 149, 150, 255};
    const uint32_t want[8] = {0, 0, 10, 19, 50, 74, 255, 255};
    MapPtr m = make_map(8, 2);
    Grey fg(8, 2, 255, 16);
    memcpy(fg.img.data, v, 8);
    ASSERT_EQ(heatmap_accum_fg(m.get(), &fg.img), VX_OK);
    for (int x = 0; x < 8; x++) {
        EXPECT_EQ(heatmap_cells(m.get())[x], want[x]) << "foreground " << (int)v[x];
        EXPECT_EQ(heatmap_cells(m.get())[8 + x], 255u);
    }
    EXPECT_EQ(m->count, 1u);
    ASSERT_EQ(heatmap_accum_fg(m.get(), &fg.img), VX_OK);
    EXPECT_EQ(heatmap_cells(m.get())[2], 20u) << "no window: a plain sum";
    EXPECT_EQ(m->count, 2u);
}

TEST(HeatmapAccum, FullWindowDecaysAndSettlesNearTheContribution)
{
    MapPtr m = make_map(5, 5);
    heatmap_set_window(m.get(), 300);
    Grey hot(5, 5, 200);
    for (int i = 0; i < 3000; i++)
        ASSERT_EQ(heatmap_accum_fg(m.get(), &hot.img), VX_OK);
    EXPECT_EQ(m->count, 300u) << "count stops at the window";
    uint32_t c = heatmap_cells(m.get())[12];
    /* Fixed point of s - s / 300 with s = cell + 255. */
    EXPECT_EQ((c + 255) / 300, 255u);
    EXPECT_NEAR(c / 300.0, 255.0, 1.0);

    /* An empty scene drains it again. */
    Grey cold(5, 5, 0);
    for (int i = 0; i < 3000; i++)
        heatmap_accum_fg(m.get(), &cold.img);
    EXPECT_LT(heatmap_cells(m.get())[12] / 300.0, 1.0);
}

TEST(HeatmapAccum, DecayMatchesTheDivisionForAnyCountAndCell)
{
    /* The decay replaces the division by a multiply: check it against the
     * plain formula, including cells whose sum passes 32 bits. */
    const uint32_t counts[] = {2, 3, 7, 300, 1500, 9000, 36001, 0x80000001u, 0xFFFFFFFFu};
    std::mt19937 rng(3);
    for (uint32_t count : counts) {
        MapPtr m = make_map(16, 16);
        std::vector<uint32_t> before(256);
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i < 4 ? 0xFFFFFFFFu - i * 100 : i < 8 ? count - 1 : (uint32_t)rng();
            before[i] = heatmap_cells(m.get())[i] = c;
        }
        m->count = m->window = count;
        Grey fg(16, 16, 0);
        for (int i = 0; i < 256; i++)
            fg.img.data[(i / 16) * fg.img.stride + i % 16] = (unsigned char)(i * 7);
        ASSERT_EQ(heatmap_accum_fg(m.get(), &fg.img), VX_OK);
        for (int i = 0; i < 256; i++) {
            unsigned char v = (unsigned char)(i * 7);
            uint64_t f = v < 50 ? 0 : v < 100 ? v / 5 : v < 150 ? v / 2 : 255;
            uint64_t s = before[i] + f;
            uint64_t want = std::min<uint64_t>(s - s / count, UINT32_MAX); /* saturates, never wraps */
            ASSERT_EQ(heatmap_cells(m.get())[i], want) << "count " << count << " cell " << i;
        }
        EXPECT_EQ(m->count, count);
    }
}

TEST(HeatmapAccum, OnePassIntoSeveralMapsEqualsOneMapAtATime)
{
    /* The loop's three live maps in one pass: a map without window, one
     * still filling, one decaying, one of a one-frame window, and one of
     * another size that is refused while the others still take the frame. */
    struct setup {
        uint32_t window, count;
    } maps[] = {{0, 5}, {300, 10}, {40, 40}, {1, 1}};
    std::mt19937 rng(11);
    MapPtr one[4], many[4];
    for (int k = 0; k < 4; k++) {
        one[k] = make_map(20, 15);
        many[k] = make_map(20, 15);
        for (uint32_t i = 0; i < 300; i++)
            heatmap_cells(one[k].get())[i] = heatmap_cells(many[k].get())[i] = (uint32_t)rng() >> (k * 4);
        one[k]->window = many[k]->window = maps[k].window;
        one[k]->count = many[k]->count = maps[k].count;
    }
    MapPtr wrong = make_map(21, 15, 3);
    heatmap *all[6] = {many[0].get(), many[1].get(), wrong.get(), many[2].get(), nullptr, many[3].get()};
    Grey fg(20, 15, 0, 24);
    for (int frame = 0; frame < 50; frame++) {
        for (int i = 0; i < 300; i++)
            fg.img.data[(i / 20) * fg.img.stride + i % 20] = (unsigned char)rng();
        for (auto &m : one)
            ASSERT_EQ(heatmap_accum_fg(m.get(), &fg.img), VX_OK);
        testing::internal::CaptureStderr();
        EXPECT_EQ(heatmap_accum_fg_maps(all, 6, &fg.img), VX_INPUT_IMAGE_TYPE);
        testing::internal::GetCapturedStderr();
    }
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(many[k]->count, one[k]->count);
        EXPECT_EQ(0, memcmp(heatmap_cells(many[k].get()), heatmap_cells(one[k].get()), 300 * sizeof(uint32_t)));
    }
    EXPECT_EQ(heatmap_cells(wrong.get())[0], 3u);
    EXPECT_EQ(wrong->count, 0u);
    EXPECT_EQ(heatmap_accum_fg_maps(all, 9, &fg.img), VX_ILLEGAL_ARGUMENT);
}

TEST(HeatmapAccum, RefusesImagesOfAnotherSizeOrDepth)
{
    struct Case {
        int w, h, bytes_per_element;
        const char *err;
    } cases[] = {
        {6, 5, 1, "heatmap_accum_fg(): image size different from heatmap size 6x5 vs. 5x5\n"},
        {6, 5, 2,
         "heatmap_accum_fg(): image size different from heatmap size 6x5 vs. 5x5\n"
         "heatmap_accum_fg(): image is not 8-bit\n"},
        {5, 5, 2, "heatmap_accum_fg(): image is not 8-bit\n"},
    };
    for (const Case &c : cases) {
        MapPtr m = make_map(5, 5, 7);
        Grey fg(c.w, c.h, 255);
        fg.img.bytes_per_element = c.bytes_per_element;
        testing::internal::CaptureStderr();
        EXPECT_EQ(heatmap_accum_fg(m.get(), &fg.img), VX_INPUT_IMAGE_TYPE);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(heatmap_cells(m.get())[0], 7u);
        EXPECT_EQ(m->count, 0u);
    }
}

TEST(HeatmapWindow, LoweringTheWindowKeepsTheAverage)
{
    struct Case {
        uint32_t count, window, cell, want_count, want_cell;
    } cases[] = {
        {1500, 300, 1500 * 200, 300, 300 * 200}, /* 5 minutes to 1: cells / 5 */
        {1500, 300, 7, 300, 1},                  /* 7 x 300 / 1500, truncated */
        {1500, 300, 0xFFFFFFFFu, 300, 858993459}, /* wide product: no overflow */
        {100, 300, 5000, 100, 5000},              /* below the window: unchanged */
        {1500, 0, 5000, 1500, 5000},              /* no window: the sum stays */
    };
    for (const Case &c : cases) {
        MapPtr m = make_map(5, 5, c.cell);
        m->count = c.count;
        m->window = 1500;
        ASSERT_EQ(heatmap_set_window(m.get(), c.window), 0);
        EXPECT_EQ(m->window, c.window);
        EXPECT_EQ(m->count, c.want_count) << c.count << " -> " << c.window;
        EXPECT_EQ(heatmap_cells(m.get())[24], c.want_cell) << c.count << " -> " << c.window;
    }
    EXPECT_EQ(heatmap_set_window(nullptr, 300), -1);
}

TEST(HeatmapCopy, CopiesHeaderAndCells)
{
    MapPtr src = make_map(80, 60, 9), dst = make_map(80, 60);
    ASSERT_TRUE(src && dst);
    src->image_width = 640;
    src->image_height = 480;
    src->count = 42;
    src->window = 300;
    heatmap_cells(src.get())[4799] = 1234;
    heatmap_copy(dst.get(), src.get());
    EXPECT_EQ(memcmp(dst.get(), src.get(), sizeof(heatmap) + 4800 * 4), 0);
}

TEST(HeatmapSmooth, BorderTapsAreDroppedWithoutRenormalising)
{
    /* A constant map of 256: a row pass gives 11/16 at the first cell
     * (6 + 4 + 1), 15/16 at the second (4 + 6 + 4 + 1) and 16/16 inside;
     * the column pass does the same again. */
    MapPtr flat = make_map(7, 6, 256);
    std::vector<uint32_t> out(42);
    ASSERT_EQ(smooth_heatmap(flat.get(), out.data()), VX_OK);
    struct Cell {
        int x, y;
        uint32_t want;
    } flat_cells[] = {
        {0, 0, 121}, /* (11 x ((11 x 256) >> 4)) >> 4 */
        {1, 0, 165}, /* row 240, column 11 */
        {1, 1, 225}, /* 15 x 240 >> 4 */
        {2, 2, 256}, {3, 2, 256}, {6, 2, 176}, {5, 3, 240}, {6, 5, 121},
    };
    for (const Cell &c : flat_cells)
        EXPECT_EQ(out[c.y * 7 + c.x], c.want) << "cell " << c.x << "," << c.y;

    /* Only the middle row set: the column pass keeps 6/16 of it in that row
     * and 1/16 two rows away, so the row pass shows through. */
    MapPtr line = make_map(7, 5);
    const uint32_t row[7] = {160, 80, 16, 0, 0, 48, 32};
    memcpy(heatmap_cells(line.get()) + 14, row, sizeof row);
    std::vector<uint32_t> l(35);
    ASSERT_EQ(smooth_heatmap(line.get(), l.data()), VX_OK);
    /* Row pass: first (6 x0 + 4 x1 + x2) >> 4 = 81, second (4 x0 + 6 x1 +
     * 4 x2 + x3) >> 4 = 74, last (6 x6 + 4 x5 + x4) >> 4 = 24. */
    EXPECT_EQ(l[14 + 0], (6u * 81) >> 4);
    EXPECT_EQ(l[14 + 1], (6u * 74) >> 4);
    EXPECT_EQ(l[14 + 6], (6u * 24) >> 4);
    EXPECT_EQ(l[0], 81u >> 4);
    EXPECT_EQ(l[7 + 1], (4u * 74) >> 4);

    testing::internal::CaptureStderr();
    MapPtr empty = make_map(0, 5);
    EXPECT_EQ(smooth_heatmap(empty.get(), out.data()), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "smooth_heatmap(): NULL or dimensions\n");
}

TEST(HeatmapLevels, ScalingSwitchChoosesStretchOrRange)
{
    struct Case {
        int scaling;
        std::vector<uint32_t> in, want;
        const char *err;
    } cases[] = {
        /* factor 255 / 100: 50 -> 127 (127.5 truncated) -> level 7 */
        {HEATMAP_STRETCH, {0, 100, 50, 16}, {0, 15, 7, 2}, ""},
        {HEATMAP_STRETCH, {0, 0, 0}, {0, 0, 0}, ""}, /* factor 1 */
        {HEATMAP_NO_STRETCH,
         {15, 16, 255, 300, 400},
         {0, 1, 15, 15, 15},
         "cap16(): value out of range (300), needs STRETCH scaling\n"},
        {HEATMAP_NO_STRETCH, {17, 255}, {1, 15}, ""},
        {7, {32, 1000}, {2, 15}, "cap16(): unknown scaling switch: 7.\n"},
    };
    for (Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(cap16(c.in.data(), (uint32_t)c.in.size(), c.scaling), VX_OK);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(c.in, c.want) << "switch " << c.scaling;
    }
}

TEST(HeatmapRender, EmptyMapIsBackgroundEverywhere)
{
    MapPtr m = make_map(6, 5);
    Rgba img(2, 6, 5);
    int heat = 90, background = 40;
    ASSERT_EQ(heatmap_alphaimage(m.get(), &img.img, &heat, &background, nullptr), VX_OK);
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 6; x++) {
            const unsigned char *p = img.px(x, y);
            EXPECT_EQ(std::vector<int>(p, p + 4), std::vector<int>({0, 0, 0, 40})) << x << "," << y;
        }
}

TEST(HeatmapRender, PaletteOrderFollowsTheImageType)
{
    /* Constant map, count 4: the centre is the largest value and gets level
     * 15 (255, 18, 0); the corner is 472 of 1000 after smoothing, stretched to
     * 120, level 7 (0, 255, 18). */
    struct Case {
        int type;
        int centre[4], corner[4];
    } cases[] = {
        {2, {255, 18, 0, 200}, {0, 255, 18, 200}},
        {3, {0, 18, 255, 200}, {18, 255, 0, 200}},
    };
    for (const Case &c : cases) {
        MapPtr m = make_map(5, 5, 4000);
        m->count = 4;
        Rgba img(c.type, 5, 5);
        int heat = 200, background = 40, stretch = HEATMAP_STRETCH;
        ASSERT_EQ(heatmap_alphaimage(m.get(), &img.img, &heat, &background, &stretch), VX_OK);
        EXPECT_EQ(std::vector<int>(img.px(2, 2), img.px(2, 2) + 4), std::vector<int>(c.centre, c.centre + 4))
            << "type " << c.type;
        EXPECT_EQ(std::vector<int>(img.px(0, 0), img.px(0, 0) + 4), std::vector<int>(c.corner, c.corner + 4))
            << "type " << c.type;
    }
}

TEST(HeatmapRender, RefusesMissingInputsAndWrongImages)
{
    MapPtr m = make_map(5, 5);
    Rgba good(2, 5, 5), wide(2, 6, 5);
    Grey grey(5, 5, 0);
    VX_Image planar = {};
    CreateVxImPad(&planar, 2, 4, 5, 5, 1, 0);
    int heat = 90, background = 40;
    struct Case {
        const heatmap *map;
        VX_Image *img;
        const int *heat;
        int status;
        const char *err;
    } cases[] = {
        {nullptr, &good.img, &heat, VX_ILLEGAL_ARGUMENT, "heatmap_alphaimage(): NULL input\n"},
        {m.get(), &good.img, nullptr, VX_ILLEGAL_ARGUMENT, "heatmap_alphaimage(): NULL input\n"},
        {m.get(), &grey.img, &heat, VX_TEMPLATE_IMAGE_TYPE, "heatmap_alphaimage(): image must be packed RGBA\n"},
        {m.get(), &planar, &heat, VX_TEMPLATE_IMAGE_TYPE, "heatmap_alphaimage(): image must be packed RGBA\n"},
        {m.get(), &wide.img, &heat, VX_TEMPLATE_IMAGE_TYPE, "heatmap_alphaimage(): dimensions\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(heatmap_alphaimage(c.map, c.img, c.heat, &background, nullptr), c.status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    FreeVxIm(&planar);
}

TEST(HeatmapRegion, MeanForegroundRoundsToAPercentage)
{
    struct Case {
        unsigned char fg;
        int region_cells;
        int want;
    } cases[] = {
        {87, 4, 50},  /* (87 x 100 + 87) / 175 */
        {1, 4, 1},    {0, 4, 0}, {174, 4, 99}, {175, 4, 100}, {176, 4, 100}, {255, 4, 100},
        {176, 0, 0},  /* empty region */
        {200, 8, 57}, /* a cell listed twice counts twice: mean 100 */
    };
    for (const Case &c : cases) {
        /* Four cells inside the mask, four outside that are always hot. */
        unsigned char fg[8], mask[8] = {255, 255, 255, 255, 0, 0, 0, 0};
        memset(fg, 255, sizeof fg);
        memset(fg, c.fg, 4);
        EXPECT_EQ(heatmap_region_value(fg, mask, 8, c.region_cells), c.want)
            << "foreground " << (int)c.fg << ", " << c.region_cells << " cells";
    }
}

} // namespace
