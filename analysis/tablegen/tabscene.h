/* tabscene: the synthetic sequences the decision table is calibrated and
 * scored on, shared by the calibration tool, the quality benchmark and the
 * quality test: the scene options of a sequence, the brightness/contrast
 * steps applied to rendered frames and the person coverage of each 8 x 8
 * block. Header only. */
#pragma once

#include "platform/capture/synthetic.h"

#include <algorithm>
#include <cstdint>

/* A person covers a block when at least this many of its 64 pixels are
 * person (30 %). */
enum { TABSCENE_COVER_MIN = 20 };

/* The synthetic scene's options for one sequence: its seed, the global light
 * change (amplitude and period in seconds), night and whether people come. */
static inline synth_options tabscene_options(uint64_t seed, double light, double period, bool night, bool people)
{
    synth_options opt;
    opt.seed = seed;
    opt.light_amplitude = light;
    opt.light_period = period;
    opt.night = night;
    opt.people = people;
    return opt;
}

/* A kind of scene the table is calibrated and scored on. The calibration
 * (calibrate.cpp) and the benchmarks use different seeds of each kind: the
 * seed also draws the background, so a held-out seed is another shop. */
struct tabscene_kind {
    const char *name;
    double light, period; /* global light swing (fraction) and its period in seconds */
    double brightness;    /* 1 lit, 0.5 a dim shop on the same sensor */
    double noise;         /* sensor noise sigma in grey levels */
    bool night, people, steps;
};

static const tabscene_kind TABSCENE_KINDS[] = {
    {"queue", 0.03, 300, 1.0, 2.5, false, true, false},
    {"light ramp +/-50 %", 0.5, 120, 1.0, 2.5, false, true, false},
    {"brightness/contrast steps", 0.03, 300, 1.0, 2.5, false, true, true},
    {"dim shop (half light)", 0.03, 300, 0.5, 2.5, false, true, false},
    {"noisy sensor (sigma 5)", 0.03, 300, 1.0, 5.0, false, true, false},
    {"fast light +/-30 % in 20 s", 0.3, 20, 1.0, 2.5, false, true, false},
    {"no people, light +/-20 %", 0.2, 90, 1.0, 2.5, false, false, false},
    {"no people, steps", 0.03, 300, 1.0, 2.5, false, false, true},
    {"no people, dim", 0.03, 300, 0.5, 2.5, false, false, false},
    {"night", 0.03, 300, 1.0, 2.5, true, false, false},
};
enum { TABSCENE_KIND_COUNT = sizeof TABSCENE_KINDS / sizeof TABSCENE_KINDS[0] };

static inline synth_options tabscene_kind_options(const tabscene_kind &k, uint64_t seed)
{
    synth_options opt = tabscene_options(seed, k.light, k.period, k.night, k.people);
    opt.brightness = k.brightness;
    opt.noise_sigma = k.noise;
    return opt;
}

/* Every 20 s of scene time the frame's gain and offset jump to the next of
 * six settings (gain 0.7 to 1.35, offset -30 to +25): sudden, uniform
 * changes of brightness and contrast such as an automatic exposure makes. */
static inline void tabscene_apply_step(uint8_t *luma, int n, double t)
{
    static const double gain[6] = {1.0, 1.35, 0.7, 1.0, 1.2, 0.8};
    static const int offset[6] = {0, -30, 25, 20, 0, -10};
    int k = (int)(t / 20.0) % 6;
    for (int i = 0; i < n; i++)
        luma[i] = (uint8_t)std::clamp((int)(luma[i] * gain[k] + offset[k] + 0.5), 0, 255);
}

/* Person pixels per 8 x 8 block from the per-pixel truth mask. */
static inline void tabscene_block_cover(const uint8_t *mask, int width, int height, uint8_t *cover)
{
    int bw = width / 8, bh = height / 8;
    std::fill(cover, cover + bw * bh, 0);
    for (int y = 0; y < bh * 8; y++)
        for (int x = 0; x < bw * 8; x++)
            cover[(y / 8) * bw + x / 8] += mask[y * width + x] != 0;
}
