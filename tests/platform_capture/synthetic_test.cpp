/* The synthetic queue scene of the emulated camera (platform/capture/synthetic.h). */
#include "platform/capture/synthetic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// Lets the unique_ptr release a scene through synth_free, so every test frees its scenes even when
// an ASSERT leaves the test early.
struct SceneDeleter {
    void operator()(synth_scene *s) const { synth_free(s); }
};
using Scene = std::unique_ptr<synth_scene, SceneDeleter>;

// Wraps synth_create; the pointer is empty when creation is refused, which tests check with
// ASSERT_TRUE(s).
Scene make(int w, int h, synth_options o = {})
{
    return Scene(synth_create(w, h, o));
}

// Renders the current frame into a tightly packed buffer, with the stride equal to the width: one
// byte per pixel, so 640x480 gives 307200 bytes. Rendering does not advance the scene, as
// RenderingTwiceWithoutAStepGivesTheSameFrame checks.
std::vector<uint8_t> luma(synth_scene *s)
{
    std::vector<uint8_t> f(static_cast<size_t>(synth_width(s)) * synth_height(s));
    synth_render(s, f.data(), synth_width(s));
    return f;
}

double mean(const std::vector<uint8_t> &f)
{
    double sum = 0;
    for (uint8_t v : f)
        sum += v;
    return sum / static_cast<double>(f.size());
}

// Population standard deviation: it divides by the pixel count, not by the count minus one.
double stddev(const std::vector<uint8_t> &f)
{
    double m = mean(f), sum = 0;
    for (uint8_t v : f)
        sum += (v - m) * (v - m);
    return std::sqrt(sum / static_cast<double>(f.size()));
}

// Zero width, a height of 8, a negative width and a very large width are each refused with
// nullptr.
TEST(Synthetic, RejectsBadSizes)
{
    EXPECT_EQ(synth_create(0, 480, {}), nullptr);
    EXPECT_EQ(synth_create(640, 8, {}), nullptr);
    EXPECT_EQ(synth_create(-640, 480, {}), nullptr);
    EXPECT_EQ(synth_create(100000, 480, {}), nullptr);
}

// The warmup and one step put people into the frame, so the luma checked here is not only floor.
TEST(Synthetic, UyvyHasLumaAtOddBytesAndNeutralChroma)
{
    synth_options o;
    o.warmup = 900;
    Scene s = make(640, 480, o);
    ASSERT_TRUE(s);
    synth_step(s.get(), 0.05);
    std::vector<uint8_t> y = luma(s.get());
    /* one spare row after the frame: it must stay untouched */
    std::vector<uint8_t> uyvy(640 * 481 * 2, 0xAB);
    // The stride of 1280 bytes is 640 pixels times the two UYVY bytes per pixel.
    synth_render_uyvy(s.get(), uyvy.data(), 1280);
    for (size_t i = 0; i < y.size(); i++) {
        ASSERT_EQ(uyvy[2 * i], 128) << "chroma at byte " << 2 * i;
        ASSERT_EQ(uyvy[2 * i + 1], y[i]) << "luma at byte " << 2 * i + 1;
    }
    // From byte 614400 (640*480*2) on, the 1280-byte spare row must keep its 0xAB fill, which
    // shows the renderer writes exactly 480 rows.
    for (size_t i = 640 * 480 * 2; i < uyvy.size(); i++)
        ASSERT_EQ(uyvy[i], 0xAB);
}

// Renders with a 700-byte stride, leaving 60 padding bytes per row filled with 7. Each row's 640
// pixels must match the tight render, and the padding must be untouched.
TEST(Synthetic, RenderHonoursStride)
{
    Scene s = make(640, 480);
    std::vector<uint8_t> tight = luma(s.get());
    std::vector<uint8_t> padded(700 * 480, 7);
    synth_render(s.get(), padded.data(), 700);
    for (int y = 0; y < 480; y++) {
        // Row y sits at offset y*640 in the tight buffer and at y*700 in the padded one.
        ASSERT_TRUE(std::equal(tight.begin() + y * 640, tight.begin() + (y + 1) * 640, padded.begin() + y * 700));
        for (int x = 640; x < 700; x++)
            ASSERT_EQ(padded[y * 700 + x], 7);
    }
}

// Two scenes with the same seed and the same step sequence must match in frame, truth mask and
// per-area counts after every round.
TEST(Synthetic, SameSeedAndStepsGiveIdenticalFramesAndTruth)
{
    synth_options o;
    o.seed = 42;
    Scene a = make(640, 480, o), b = make(640, 480, o);
    // The steps include a zero step and a 60 s one. Each round adds 0.05+0.7+0+1+13.3+0.05+60+0.2
    // = 75.3 s, so 30 rounds cover 2259 s.
    const double steps[] = {0.05, 0.7, 0.0, 1.0, 13.3, 0.05, 60.0, 0.2};
    for (int round = 0; round < 30; round++) {
        for (double dt : steps) {
            synth_step(a.get(), dt);
            synth_step(b.get(), dt);
        }
        ASSERT_EQ(luma(a.get()), luma(b.get())) << "round " << round;
        // The truth mask is one byte per pixel, so 640*480 bytes are compared.
        ASSERT_EQ(0, std::memcmp(synth_truth_mask(a.get()), synth_truth_mask(b.get()), 640 * 480));
        for (int q = 0; q < SYNTH_AREAS; q++)
            ASSERT_EQ(synth_queue_count(a.get(), q), synth_queue_count(b.get(), q));
    }
}

// Rendering is a pure read of the scene: two renders with no step between them give equal frames.
TEST(Synthetic, RenderingTwiceWithoutAStepGivesTheSameFrame)
{
    synth_options o;
    o.warmup = 600;
    Scene s = make(640, 480, o);
    EXPECT_EQ(luma(s.get()), luma(s.get()));
    std::vector<uint8_t> before = luma(s.get());
    synth_step(s.get(), 0.0); /* a new noise pattern, the same scene */
    std::vector<uint8_t> after = luma(s.get());
    EXPECT_NE(before, after);
    // Only the noise changes, so the mean moves by less than 0.2 of a level.
    EXPECT_NEAR(mean(before), mean(after), 0.2);
}

TEST(Synthetic, DifferentSeedsDiffer)
{
    synth_options o1, o2;
    o1.seed = 1;
    o2.seed = 2;
    Scene a = make(640, 480, o1), b = make(640, 480, o2);
    synth_step(a.get(), 0);
    synth_step(b.get(), 0);
    // Even the first frame after a zero step differs between seeds.
    EXPECT_NE(luma(a.get()), luma(b.get()));
    /* and the people differ: count histories are not the same */
    int differ = 0;
    // 1200 one-second steps over the three areas give 3600 count comparisons; more than 300 of
    // them must differ.
    for (int i = 0; i < 1200; i++) {
        synth_step(a.get(), 1.0);
        synth_step(b.get(), 1.0);
        for (int q = 0; q < SYNTH_AREAS; q++)
            differ += synth_queue_count(a.get(), q) != synth_queue_count(b.get(), q);
    }
    EXPECT_GT(differ, 300);
}

/* The same scene with and without people: outside the truth mask the same
 * background, light and noise, only darkened in the people's soft shadows
 * (never by more than a third); clearly different inside it. In every scene
 * kind with people: the lit shop, the dim one, the noisy sensor and the fast
 * light changes (people differ from the floor in proportion to the light). */
TEST(Synthetic, TruthMaskCoversExactlyThePeople)
{
    // The minimum mean absolute luma difference inside the mask, per kind. The dim kind gets a
    // lower bound because people's contrast scales with the light.
    const struct {
        const char *kind; /* nullptr: the default scene */
        double min_inside_diff;
    } kinds[] = {{nullptr, 25.0}, {"dim", 12.0}, {"noisy", 25.0}, {"fastlight", 18.0}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.kind ? k.kind : "lit");
        synth_options with;
        with.seed = 9;
        if (k.kind) {
            ASSERT_TRUE(synth_apply_kind(k.kind, &with));
        }
        // Both scenes share seed 9 and the kind's settings and differ only in the people flag, so
        // background, light and noise are the same.
        synth_options without = with;
        without.people = false;
        Scene a = make(640, 480, with), b = make(640, 480, without);
        double inside_diff = 0;
        long inside = 0, frames_with_people = 0, shadowed = 0;
        // Sixty steps of 20 s cover 1200 s of scene time.
        for (int i = 0; i < 60; i++) {
            synth_step(a.get(), 20.0);
            synth_step(b.get(), 20.0);
            std::vector<uint8_t> fa = luma(a.get()), fb = luma(b.get());
            const uint8_t *m = synth_truth_mask(a.get());
            long n = 0;
            for (size_t p = 0; p < fa.size(); p++) {
                // Mask bytes are only 0 or 1.
                ASSERT_LE(m[p], 1);
                if (m[p]) {
                    inside_diff += std::abs(fa[p] - fb[p]);
                    n++;
                } else {
                    ASSERT_LE(fa[p], fb[p]) << "pixel " << p << " outside the truth brighter at step " << i;
                    // 3*fa+3 >= 2*fb keeps a shadowed pixel at about two thirds of its unshadowed
                    // value or more. For fb = 150 this needs fa >= 99, since 3*99+3 = 300; the +3
                    // allows for rounding.
                    ASSERT_GE(3 * fa[p] + 3, 2 * fb[p]) << "pixel " << p << " outside the truth too dark at step " << i;
                    shadowed += fa[p] < fb[p];
                }
            }
            inside += n;
            frames_with_people += n > 0;
            // The mask is non-empty exactly when the scene reports people as visible.
            EXPECT_EQ(n > 0, synth_people_visible(a.get()) > 0);
        }
        ASSERT_GT(frames_with_people, 40);
        EXPECT_GT(shadowed, 0);
        // Shadowed pixels, summed over all frames, must stay under half the truth pixels.
        EXPECT_LT(shadowed, inside / 2);
        EXPECT_GT(inside_diff / static_cast<double>(inside), k.min_inside_diff);
    }
}

/* The dim shop, the noisy sensor and the fast light changes are the lit
 * scene with one thing changed: the same people at the same places (the
 * same truth), deterministic, and the light or noise as named. */
TEST(Synthetic, SceneKindsChangeOnlyLightOrNoise)
{
    // The reference scene: seed 4, constant light and a long warmup. Each kind below starts from
    // these options.
    synth_options lit;
    lit.seed = 4;
    lit.light_amplitude = 0;
    lit.warmup = 900;
    // Dim halves the brightness at the default noise; noisy doubles the noise to 5 at full light;
    // fastlight keeps the noise but swings the gain between 0.7 and 1.3 within 20 s.
    const struct {
        const char *kind;
        double mean_ratio;       /* mean luma against the lit scene's */
        double noise_sigma;      /* per-pixel noise of the empty scene */
        double gain_lo, gain_hi; /* light gain over 20 s */
    } kinds[] = {
        {"dim", 0.5, 2.5, 0.5, 0.5},
        {"noisy", 1.0, 5.0, 1.0, 1.0},
        {"fastlight", 1.0, 2.5, 0.7, 1.3},
    };
    Scene base = make(640, 480, lit);
    const double base_mean = mean(luma(base.get()));
    // Copies the reference truth mask, so each kind's mask can be compared with it.
    const std::vector<uint8_t> base_truth(synth_truth_mask(base.get()), synth_truth_mask(base.get()) + 640 * 480);
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.kind);
        synth_options o = lit;
        ASSERT_TRUE(synth_apply_kind(k.kind, &o));
        Scene a = make(640, 480, o), b = make(640, 480, o);
        // A kind must not move the people: right after creation, its truth matches the reference
        // scene's.
        EXPECT_EQ(0, std::memcmp(synth_truth_mask(a.get()), base_truth.data(), base_truth.size()));
        // The mean ratio is checked only for kinds whose gain stays fixed; fastlight's gain
        // varies.
        if (k.gain_lo == k.gain_hi) {
            EXPECT_NEAR(mean(luma(a.get())) / base_mean, k.mean_ratio, 0.03);
        }
        // lo starts above any gain and hi below any gain, so the first sample sets both.
        double lo = 10, hi = 0;
        for (int i = 0; i < 100; i++) { /* 20 s, as the service analyses it */
            synth_step(a.get(), 0.2);
            synth_step(b.get(), 0.2);
            lo = std::min(lo, synth_light_gain(a.get()));
            hi = std::max(hi, synth_light_gain(a.get()));
        }
        EXPECT_NEAR(lo, k.gain_lo, 0.01);
        EXPECT_NEAR(hi, k.gain_hi, 0.01);
        // Two scenes of the same kind stay identical after 100 steps.
        EXPECT_EQ(luma(a.get()), luma(b.get()));
        EXPECT_EQ(0, std::memcmp(synth_truth_mask(a.get()), synth_truth_mask(b.get()), 640 * 480));

        /* the sensor noise, from two frames of the empty scene */
        o.people = false;
        // Sets the light amplitude back to zero after the kind was applied, so the two frames
        // differ only in noise.
        o.light_amplitude = 0;
        Scene empty = make(640, 480, o);
        std::vector<uint8_t> f1 = luma(empty.get());
        synth_step(empty.get(), 0.2);
        std::vector<uint8_t> f2 = luma(empty.get());
        double sum2 = 0;
        for (size_t p = 0; p < f1.size(); p++)
            sum2 += (static_cast<double>(f1[p]) - f2[p]) * (static_cast<double>(f1[p]) - f2[p]);
        // Two independent noisy frames differ with sigma times the square root of 2, so halving
        // the mean square gives sigma back. For sigma 2.5 the rms difference is about 3.54, and
        // 3.54 squared over 2 gives 2.5 squared.
        EXPECT_NEAR(std::sqrt(sum2 / static_cast<double>(f1.size()) / 2.0), k.noise_sigma, 0.3);
    }
    synth_options o;
    // An unknown kind name and a null name are both refused.
    EXPECT_FALSE(synth_apply_kind("sunny", &o));
    EXPECT_FALSE(synth_apply_kind(nullptr, &o));
}

/* Real scenes hold people who stand for minutes where a background model
 * learns them: besides the queues (whose pixels a line of people covers for
 * minutes anyway), somebody lingers in a gangway between the lanes, where
 * everybody else walks through. */
TEST(Synthetic, SomebodyStandsBesideTheLanesForMinutes)
{
    synth_options o;
    o.seed = 5;
    // The 8-pixel margin below is in pixels of this 160x120 frame.
    Scene s = make(160, 120, o); /* a quarter of the size is enough, and quick */
    // For each pixel, the number of consecutive one-second steps it has been both in the truth
    // mask and beside the lanes.
    std::vector<int> run(160 * 120, 0);
    int longest = 0;
    for (int i = 0; i < 3600; i++) {
        synth_step(s.get(), 1.0);
        const uint8_t *m = synth_truth_mask(s.get());
        for (int y = 0; y < 120; y++)
            for (int x = 0; x < 160; x++) {
                int k = y * 160 + x;
                /* beside the lanes: level with the areas, at least 8 pixels
                 * (32 design units) from each side of every area */
                bool beside = true;
                for (int q = 0; q < SYNTH_AREAS; q++) {
                    synth_rect r = synth_area_rect(s.get(), q);
                    // A pixel counts as beside the lanes only if it lies within every area's rows
                    // and at least 8 columns left or right of every area.
                    beside = beside && y >= r.y && y < r.y + r.h && (x < r.x - 8 || x >= r.x + r.w + 8);
                }
                // The run resets to zero as soon as the pixel leaves the mask or the gangway.
                run[k] = m[k] && beside ? run[k] + 1 : 0;
                longest = std::max(longest, run[k]);
            }
    }
    // At least 120 consecutive seconds: somebody stands at one gangway pixel for two minutes or
    // more.
    EXPECT_GE(longest, 120);
}

// For each of three seeds, an hour of one-second steps must empty every queue at least once and
// bring it to 4 or more.
TEST(Synthetic, QueuesGoFromEmptyToLongWithinAnHour)
{
    for (uint64_t seed : {1ull, 2ull, 3ull}) {
        synth_options o;
        o.seed = seed;
        Scene s = make(640, 480, o);
        // lo starts at 99, above any count, and hi at 0.
        int lo[SYNTH_AREAS] = {99, 99, 99}, hi[SYNTH_AREAS] = {0, 0, 0};
        double sum[SYNTH_AREAS] = {};
        for (int i = 0; i < 3600; i++) {
            synth_step(s.get(), 1.0);
            for (int q = 0; q < SYNTH_AREAS; q++) {
                int c = synth_queue_count(s.get(), q);
                ASSERT_GE(c, 0);
                // Counts stay within 0..SYNTH_QUEUE_MAX, which also makes them valid indexes in
                // AreaCoverageFollowsTheQueueCount.
                ASSERT_LE(c, SYNTH_QUEUE_MAX);
                lo[q] = std::min(lo[q], c);
                hi[q] = std::max(hi[q], c);
                sum[q] += c;
            }
        }
        for (int q = 0; q < SYNTH_AREAS; q++) {
            EXPECT_EQ(lo[q], 0) << "seed " << seed << " queue " << q;
            EXPECT_GE(hi[q], 4) << "seed " << seed << " queue " << q;
        }
        /* the three queues behave differently */
        EXPECT_FALSE(sum[0] == sum[1] && sum[1] == sum[2]);
        // 3600 steps of 1.0 s add up to 3600 s of scene time.
        EXPECT_NEAR(synth_time(s.get()), 3600.0, 1e-6);
    }
}

/* The per-area person coverage grows with the queue count: what a region
 * occupancy -> people estimate relies on. */
TEST(Synthetic, AreaCoverageFollowsTheQueueCount)
{
    // Averages the share of each area covered by truth pixels, grouped by that area's queue count
    // at that moment.
    Scene s = make(640, 480);
    double cover_by_count[SYNTH_QUEUE_MAX + 1] = {};
    int samples_by_count[SYNTH_QUEUE_MAX + 1] = {};
    for (int i = 0; i < 1800; i++) {
        synth_step(s.get(), 2.0);
        const uint8_t *m = synth_truth_mask(s.get());
        for (int q = 0; q < SYNTH_AREAS; q++) {
            synth_rect r = synth_area_rect(s.get(), q);
            long covered = 0;
            for (int y = r.y; y < r.y + r.h; y++)
                for (int x = r.x; x < r.x + r.w; x++)
                    covered += m[y * 640 + x];
            int c = synth_queue_count(s.get(), q);
            // The covered share of the area: for a 64x320 area of 20480 pixels, 2048 covered
            // pixels give 0.1.
            cover_by_count[c] += static_cast<double>(covered) / (r.w * r.h);
            samples_by_count[c]++;
        }
    }
    ASSERT_GT(samples_by_count[0], 0);
    ASSERT_GT(samples_by_count[1], 0);
    ASSERT_GT(samples_by_count[6], 0);
    double c0 = cover_by_count[0] / samples_by_count[0];
    double c1 = cover_by_count[1] / samples_by_count[1];
    double c3 = cover_by_count[3] / samples_by_count[3];
    double c6 = cover_by_count[6] / samples_by_count[6];
    // An empty area stays under 5 percent coverage, and each larger count must add a clear margin:
    // 0.03 from 0 to 1, then 0.05 to 3 and to 6.
    EXPECT_LT(c0, 0.05);
    EXPECT_GT(c1, c0 + 0.03);
    EXPECT_GT(c3, c1 + 0.05);
    EXPECT_GT(c6, c3 + 0.05);
}

TEST(Synthetic, AreaRectanglesFor640x480)
{
    Scene s = make(640, 480);
    // At 640x480 the three areas are 64x320 columns at x = 96, 288 and 480, spaced 192 apart, with
    // rows 112 to 431.
    const synth_rect want[SYNTH_AREAS] = {{96, 112, 64, 320}, {288, 112, 64, 320}, {480, 112, 64, 320}};
    for (int q = 0; q < SYNTH_AREAS; q++) {
        synth_rect r = synth_area_rect(s.get(), q);
        EXPECT_EQ(r.x, want[q].x);
        EXPECT_EQ(r.y, want[q].y);
        EXPECT_EQ(r.w, want[q].w);
        EXPECT_EQ(r.h, want[q].h);
    }
    // Index 3 is past the last area: it gives a zero-width rectangle and a count of -1, as does
    // -1.
    synth_rect bad = synth_area_rect(s.get(), 3);
    EXPECT_EQ(bad.w, 0);
    EXPECT_EQ(synth_queue_count(s.get(), -1), -1);
    EXPECT_EQ(synth_queue_count(s.get(), 3), -1);
}

// Areas at other heights, with the width fixed at 640: height 360 gives rows 80..319, height 640
// gives rows 144..575. x and w stay as at 480, every edge is a multiple of 16, and each area fits
// inside the frame.
TEST(Synthetic, OtherAnalysisSizesWork)
{
    struct Case {
        int h, y, rh;
    };
    for (Case c : {Case{360, 80, 240}, Case{640, 144, 432}}) {
        SCOPED_TRACE(c.h);
        synth_options o;
        // A short warmup is enough here, since queues are followed for 1800 s anyway.
        o.warmup = 60;
        Scene s = make(640, c.h, o);
        ASSERT_TRUE(s);
        for (int q = 0; q < SYNTH_AREAS; q++) {
            synth_rect r = synth_area_rect(s.get(), q);
            EXPECT_EQ(r.x, 96 + 192 * q);
            EXPECT_EQ(r.w, 64);
            EXPECT_EQ(r.y, c.y);
            EXPECT_EQ(r.h, c.rh);
            EXPECT_EQ(r.x % 16, 0);
            EXPECT_EQ(r.y % 16, 0);
            EXPECT_EQ(r.w % 16, 0);
            EXPECT_EQ(r.h % 16, 0);
            EXPECT_LE(r.y + r.h, c.h);
        }
        // Rendering UYVY every 100 steps covers the packed output at these heights too.
        std::vector<uint8_t> uyvy(640 * c.h * 2);
        int hi[SYNTH_AREAS] = {};
        long truth_pixels = 0;
        for (int i = 0; i < 1800; i++) {
            synth_step(s.get(), 1.0);
            for (int q = 0; q < SYNTH_AREAS; q++)
                hi[q] = std::max(hi[q], synth_queue_count(s.get(), q));
            if (i % 100 == 0) {
                synth_render_uyvy(s.get(), uyvy.data(), 1280);
                const uint8_t *m = synth_truth_mask(s.get());
                for (int k = 0; k < 640 * c.h; k++)
                    truth_pixels += m[k];
            }
        }
        for (int q = 0; q < SYNTH_AREAS; q++)
            EXPECT_GE(hi[q], 3) << "queue " << q;
        EXPECT_GT(truth_pixels, 0);
        std::vector<uint8_t> f = luma(s.get());
        EXPECT_GT(mean(f), 80);
        EXPECT_LT(mean(f), 170);
    }
}

// Without people or noise the floor alone must have a mean between 100 and 150 and a standard
// deviation between 8 and 45.
TEST(Synthetic, BackgroundIsTexturedWithModerateContrast)
{
    synth_options o;
    o.people = false;
    o.noise_sigma = 0;
    Scene s = make(640, 480, o);
    std::vector<uint8_t> f = luma(s.get());
    EXPECT_GT(mean(f), 100);
    EXPECT_LT(mean(f), 150);
    EXPECT_GT(stddev(f), 8);
    EXPECT_LT(stddev(f), 45);
    /* texture inside a floor tile: neighbouring pixels differ */
    int changes = 0;
    // Compares 40 neighbouring pairs on row 300 (x 200..240); more than 10 must differ.
    for (int x = 200; x < 240; x++)
        changes += f[300 * 640 + x] != f[300 * 640 + x + 1];
    EXPECT_GT(changes, 10);
}

// Noise is checked through the difference of two frames of an empty scene with constant light,
// which removes the background.
TEST(Synthetic, SensorNoiseHasTheRequestedSize)
{
    synth_options o;
    o.people = false;
    o.light_amplitude = 0;
    o.noise_sigma = 2.5;
    Scene s = make(640, 480, o);
    std::vector<uint8_t> a = luma(s.get());
    synth_step(s.get(), 0.05);
    std::vector<uint8_t> b = luma(s.get());
    double sum = 0, sum2 = 0;
    for (size_t k = 0; k < a.size(); k++) {
        double d = static_cast<double>(a[k]) - b[k];
        sum += d;
        sum2 += d * d;
    }
    double n = static_cast<double>(a.size());
    // Variance as mean square minus squared mean of the per-pixel difference.
    double sd = std::sqrt(sum2 / n - (sum / n) * (sum / n));
    EXPECT_NEAR(sd, 2.5 * std::sqrt(2.0), 0.4); /* difference of two noisy frames */
    EXPECT_NEAR(sum / n, 0.0, 0.1);

    // With zero noise a step leaves an empty, constant-light frame unchanged.
    o.noise_sigma = 0;
    Scene quiet = make(640, 480, o);
    std::vector<uint8_t> q1 = luma(quiet.get());
    synth_step(quiet.get(), 0.05);
    EXPECT_EQ(q1, luma(quiet.get()));
}

// At night each of 60 ten-second steps must give a frame with mean 10..20, a standard deviation of
// 1..4, no visible people, an empty mask and all counts zero.
TEST(Synthetic, NightIsDarkNoiseOnly)
{
    synth_options o;
    o.night = true;
    Scene s = make(640, 480, o);
    for (int i = 0; i < 60; i++) {
        synth_step(s.get(), 10.0);
        std::vector<uint8_t> f = luma(s.get());
        double m = mean(f);
        EXPECT_GE(m, 10);
        EXPECT_LE(m, 20);
        EXPECT_GT(stddev(f), 1.0); /* there is noise */
        EXPECT_LT(stddev(f), 4.0); /* and nothing else */
        EXPECT_EQ(synth_people_visible(s.get()), 0);
        const uint8_t *m8 = synth_truth_mask(s.get());
        // Counts mask bytes equal to 1.
        EXPECT_EQ(std::count(m8, m8 + 640 * 480, 1), 0);
        for (int q = 0; q < SYNTH_AREAS; q++)
            EXPECT_EQ(synth_queue_count(s.get(), q), 0);
    }
}

// Amplitude 0.5 and a period of 400 s. The expected gains of 1, 1.5 and 0.5 at 0, 100 and 300 s
// fit 1 + 0.5 sin(2πt/400).
TEST(Synthetic, LightRampScalesTheMean)
{
    synth_options o;
    o.people = false;
    o.light_amplitude = 0.5;
    o.light_period = 400;
    Scene s = make(640, 480, o);
    double m0 = mean(luma(s.get()));
    EXPECT_NEAR(synth_light_gain(s.get()), 1.0, 1e-9);
    synth_step(s.get(), 100); /* a quarter period: gain 1.5 */
    EXPECT_NEAR(synth_light_gain(s.get()), 1.5, 1e-6);
    double m1 = mean(luma(s.get()));
    synth_step(s.get(), 200); /* three quarters: gain 0.5 */
    EXPECT_NEAR(synth_light_gain(s.get()), 0.5, 1e-6);
    double m2 = mean(luma(s.get()));
    EXPECT_NEAR(m1 / m0, 1.5, 0.08); /* a few highlights clip at 255 */
    // At gain 0.5 nothing clips, so the ratio is held more tightly than at 1.5.
    EXPECT_NEAR(m2 / m0, 0.5, 0.03);

    /* the default light change is a few percent */
    Scene d = make(640, 480);
    // Over 600 s the default light gain must vary by more than 0.02 and less than 0.1.
    double lo = 10, hi = 0;
    for (int i = 0; i < 600; i++) {
        synth_step(d.get(), 1.0);
        lo = std::min(lo, synth_light_gain(d.get()));
        hi = std::max(hi, synth_light_gain(d.get()));
    }
    EXPECT_GT(hi - lo, 0.02);
    EXPECT_LT(hi - lo, 0.1);
}

// With noise and light change off, any difference inside the mask comes from people. Both darker
// and lighter people must be common over 120 steps of 15 s.
TEST(Synthetic, PeopleAreDarkerAndLighterThanTheFloor)
{
    synth_options with, without;
    without.people = false;
    with.noise_sigma = without.noise_sigma = 0;
    with.light_amplitude = without.light_amplitude = 0;
    Scene a = make(640, 480, with), b = make(640, 480, without);
    long darker = 0, lighter = 0;
    for (int i = 0; i < 120; i++) {
        synth_step(a.get(), 15.0);
        synth_step(b.get(), 15.0);
        std::vector<uint8_t> fa = luma(a.get()), fb = luma(b.get());
        const uint8_t *m = synth_truth_mask(a.get());
        for (size_t k = 0; k < fa.size(); k++) {
            if (!m[k])
                continue;
            // Darker by more than 30 levels: for fb = 140 this needs fa <= 109.
            darker += fa[k] + 30 < fb[k];
            lighter += fa[k] > fb[k] + 30;
        }
    }
    EXPECT_GT(darker, 10000);
    EXPECT_GT(lighter, 5000);
}

} // namespace
