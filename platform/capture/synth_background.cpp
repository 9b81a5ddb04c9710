/* synth_background: the static background of the synthetic scene and the
 * sensor-noise table, both computed once when a scene is created. */
#include "platform/capture/synth_internal.h"

#include <algorithm>
#include <cmath>

namespace synth
{

namespace
{

float unit(uint32_t h)
{
    return static_cast<float>(h) * (1.0f / 4294967295.0f);
}

/* Smooth value noise in [-1, 1] on a lattice of the given cell size. */
float value_noise(uint64_t seed, float x, float y, float cell)
{
    float u = x / cell, v = y / cell;
    float fu = std::floor(u), fv = std::floor(v);
    int iu = static_cast<int>(fu), iv = static_cast<int>(fv);
    float tu = u - fu, tv = v - fv;
    tu = tu * tu * (3 - 2 * tu);
    tv = tv * tv * (3 - 2 * tv);
    float a = unit(hash3(seed, iu, iv)), b = unit(hash3(seed, iu + 1, iv));
    float c = unit(hash3(seed, iu, iv + 1)), d = unit(hash3(seed, iu + 1, iv + 1));
    float top = a + (b - a) * tu, bot = c + (d - c) * tu;
    return (top + (bot - top) * tv) * 2.0f - 1.0f;
}

float sq(float v)
{
    return v * v;
}

/* Background luma at design point (X, Y); px, py are the pixel indices (for
 * the fine, per-pixel grain). */
float background_at(uint64_t seed, float X, float Y, int px, int py)
{
    float grain = (unit(hash3(seed ^ 0xb6, px, py)) - 0.5f) * 8.0f; /* +/-4 */
    float v;

    /* floor: 48-unit tiles with grout, a mottled texture and some specks */
    {
        float fy = Y - DESK_Y0;
        int tx = static_cast<int>(std::floor(X / 48.0f)), ty = static_cast<int>(std::floor(fy / 48.0f));
        float mx = X - 48.0f * static_cast<float>(tx), my = fy - 48.0f * static_cast<float>(ty);
        v = 116.0f + static_cast<float>(hash3(seed ^ 0x711e, tx, ty) % 14u);
        v += 7.0f * value_noise(seed ^ 0x30, X, Y, 18.0f) + 3.0f * value_noise(seed ^ 0x31, X, Y, 5.0f);
        if (mx < 1.6f || my < 1.6f)
            v = 96.0f + 3.0f * value_noise(seed ^ 0x32, X, Y, 9.0f);
        if (hash3(seed ^ 0x5bec, px, py) % 40u == 0)
            v -= 14.0f;
    }

    /* wall above the counters, with panel joints */
    if (Y < DESK_Y0) {
        v = 150.0f + 4.0f * value_noise(seed ^ 0x40, X, Y, 30.0f);
        if (std::fmod(X + 20.0f, 80.0f) < 2.0f)
            v = 122.0f;
        if (Y > DESK_Y0 - 4.0f)
            v = 100.0f; /* skirting */
    }

    /* shadow of the counters on the floor */
    if (Y >= DESK_Y1 && Y < DESK_Y1 + 10.0f)
        v *= 0.82f + 0.18f * (Y - DESK_Y1) / 10.0f;

    for (int lane = 0; lane < SYNTH_AREAS; lane++) {
        float c = LANE_X[lane];
        /* the counter: light top, dark edge, wood-grain front */
        if (std::fabs(X - c) < DESK_HALF_W && Y >= DESK_Y0 && Y < DESK_Y1) {
            if (Y < 52.0f) {
                v = 182.0f + 3.0f * value_noise(seed ^ 0x50, X, Y, 8.0f);
                if (X > c + 18.0f && X < c + 48.0f && Y > 38.0f && Y < 50.0f)
                    v = 42.0f; /* till */
                if (X > c - 52.0f && X < c - 30.0f && Y > 40.0f && Y < 50.0f)
                    v = 220.0f; /* papers */
            } else if (Y < 55.0f) {
                v = 62.0f;
            } else {
                v = 88.0f + 9.0f * std::sin(X * 0.9f + 3.0f * value_noise(seed ^ 0x51, X, Y, 14.0f)) +
                    3.0f * value_noise(seed ^ 0x52, X, Y, 4.0f);
                if (std::fabs(X - c) > DESK_HALF_W - 3.0f)
                    v = 70.0f;
            }
        }
        /* stanchions: posts along both sides of the lane and the belt between */
        for (int side = -1; side <= 1; side += 2) {
            float bx = c + static_cast<float>(side) * 44.0f;
            if (std::fabs(X - bx) < 0.9f && Y > 140.0f && Y < 396.0f)
                v = 72.0f;
            for (int k = 0; k < 5; k++) {
                float by = 140.0f + 64.0f * static_cast<float>(k);
                float d2 = sq(X - bx) + sq(Y - by);
                if (d2 < sq(4.5f))
                    v = d2 < sq(1.6f) ? 150.0f : 50.0f;
            }
        }
    }

    /* a pillar on the left */
    if (X > 6.0f && X < 34.0f && Y > DESK_Y0 && Y < 380.0f) {
        float u = (X - 20.0f) / 14.0f;
        v = 168.0f * (1.0f - 0.35f * u * u) + 2.0f * value_noise(seed ^ 0x60, X, Y, 6.0f);
        if (Y > 368.0f)
            v = 95.0f;
    }
    /* a potted plant at the bottom left */
    {
        float d2 = sq(X - 44.0f) + sq((Y - 418.0f) * 1.2f);
        if (d2 < sq(28.0f))
            v = 45.0f + 40.0f * std::max(0.0f, value_noise(seed ^ 0x70, X, Y, 5.0f)) +
                10.0f * value_noise(seed ^ 0x71, X, Y, 2.0f);
        if (std::fabs(X - 44.0f) < 17.0f - (Y - 440.0f) * 0.15f && Y > 440.0f && Y < 470.0f)
            v = 76.0f + 4.0f * value_noise(seed ^ 0x72, X, Y, 3.0f);
    }
    /* a waste bin on the right */
    {
        float d2 = sq(X - 610.0f) + sq((Y - 300.0f) * 1.3f);
        if (d2 < sq(14.0f))
            v = d2 > sq(11.0f) ? 105.0f : 55.0f;
    }
    /* a warning sign on the right */
    if (Y > 130.0f && Y < 172.0f && std::fabs(X - 606.0f) < (Y - 128.0f) * 0.35f) {
        v = 205.0f;
        if (std::fabs(Y - 156.0f) < 3.0f && std::fabs(X - 606.0f) < 6.0f)
            v = 60.0f;
    }

    /* lens vignetting */
    float r2 = sq((X - 320.0f) / 320.0f) + sq((Y - 240.0f) / 240.0f);
    v *= 1.0f - 0.10f * r2;
    return v + grain;
}

} // namespace

void build_background(synth_scene *s)
{
    size_t n = static_cast<size_t>(s->w) * s->h;
    s->bg.assign(n, 15);
    if (s->opt.night)
        return; /* dark and flat: noise only */
    uint64_t seed = mix64(s->opt.seed ^ 0xbacc);
    for (int y = 0; y < s->h; y++) {
        float Y = (static_cast<float>(y) + 0.5f) / s->sy;
        for (int x = 0; x < s->w; x++) {
            float X = (static_cast<float>(x) + 0.5f) / s->sx;
            float v = background_at(seed, X, Y, x, y);
            s->bg[static_cast<size_t>(y) * s->w + x] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
        }
    }
}

void build_noise(synth_scene *s)
{
    size_t n = static_cast<size_t>(NOISE_OFFSETS) + static_cast<size_t>(s->w) * s->h;
    s->noise.assign(n, 0);
    double sigma = s->opt.noise_sigma;
    if (sigma <= 0)
        return;
    Rng r(s->opt.seed ^ 0x9015e);
    for (size_t i = 0; i < n; i += 2) {
        /* Box-Muller: two gaussian samples per pair of uniforms */
        double u1 = 1.0 - r.uni(), u2 = r.uni();
        double m = sigma * std::sqrt(-2.0 * std::log(u1));
        double a = m * std::cos(6.283185307179586 * u2), b = m * std::sin(6.283185307179586 * u2);
        s->noise[i] = static_cast<int8_t>(std::clamp(std::lround(a), -127L, 127L));
        if (i + 1 < n)
            s->noise[i + 1] = static_cast<int8_t>(std::clamp(std::lround(b), -127L, 127L));
    }
}

} // namespace synth
