/* synth_render: frames (luma or UYVY) and the truth mask of the synthetic
 * scene. One pass over the frame applies the light gain and sensor noise to
 * the precomputed background; the floor darkens in the people's shadows; the
 * people are then drawn inside their bounding boxes, back to front. Shadows
 * are not in the truth mask: a detector should not report them. */
#include "platform/capture/synth_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace synth
{

namespace
{

/* Calls fn(y, xa, xb, head) for every covered run of pixels of a person:
 * head runs first, then the body parts of the row outside the head run. */
template <class Fn> void for_each_run(const synth_scene *s, const Geometry &g, Fn fn)
{
    for (int y = g.y0; y <= g.y1; y++) {
        int ha = 0, hb = -1, ba = 0, bb = -1;
        bool head = ellipse_span(g.hcx, g.hcy, g.hrx, g.hry, y, s->w, &ha, &hb);
        bool body = ellipse_span(g.bcx, g.bcy, g.brx, g.bry, y, s->w, &ba, &bb);
        if (head)
            fn(y, ha, hb, true);
        if (!body)
            continue;
        if (!head || bb < ha || ba > hb) {
            fn(y, ba, bb, false);
        } else {
            if (ba < ha)
                fn(y, ba, ha - 1, false);
            if (bb > hb)
                fn(y, hb + 1, bb, false);
        }
    }
}

inline int texture(uint32_t seed, int lx, int ly, int amp)
{
    uint32_t h = (static_cast<uint32_t>(lx) * 73856093u) ^ (static_cast<uint32_t>(ly) * 19349663u) ^ seed;
    h *= 0x9e3779b1u;
    h ^= h >> 15;
    return static_cast<int>(((h >> 8) & 255u) * static_cast<uint32_t>(amp) >> 7) - amp;
}

/* Smooth value noise in [-amp, amp] on a lattice of `cell` pixels (1-D when
 * ly is always 0): the cloth's folds and a fabric's blotches. */
inline int lattice(uint32_t seed, int i, int j, int amp)
{
    uint32_t h = (static_cast<uint32_t>(i) * 0x8da6b343u) ^ (static_cast<uint32_t>(j) * 0xd8163841u) ^ seed;
    h *= 0x9e3779b1u;
    h ^= h >> 16;
    return static_cast<int>((h & 511u) * static_cast<uint32_t>(amp) >> 8) - amp;
}
inline int smooth_noise(uint32_t seed, int lx, int ly, int cell, int amp)
{
    const int i = lx / cell, j = ly / cell, tx = lx % cell, ty = ly % cell;
    const int a = lattice(seed, i, j, amp), b = lattice(seed, i + 1, j, amp);
    const int c = lattice(seed, i, j + 1, amp), d = lattice(seed, i + 1, j + 1, amp);
    const int top = a * (cell - tx) + b * tx, bottom = c * (cell - tx) + d * tx;
    return (top * (cell - ty) + bottom * ty) / (cell * cell);
}

inline int clamp255(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

uint32_t noise_offset(const synth_scene *s)
{
    return static_cast<uint32_t>(mix64(s->opt.seed * 0x100000001b3ull ^ mix64(s->steps)) % NOISE_OFFSETS);
}

int gain_q8(const synth_scene *s)
{
    long g = std::lround(light_gain(s) * 256.0);
    return static_cast<int>(std::clamp(g, 0L, 4096L));
}

/* Gain and noise on the background, 16 pixels at a time where SSE2 is there
 * (the same arithmetic as the scalar loop: ((b * g) >> 8) + noise, clamped).
 * Returns the number of pixels done. */
template <int PS> int background_row_simd(uint8_t *row, const uint8_t *b, const int8_t *n, int w, int g)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i gain = _mm_set1_epi16(static_cast<int16_t>(g));
    const __m128i chroma = _mm_set1_epi8(static_cast<char>(128));
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        __m128i bv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + x));
        __m128i nv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(n + x));
        __m128i b0 = _mm_unpacklo_epi8(bv, zero), b1 = _mm_unpackhi_epi8(bv, zero);
        /* (b * g) >> 8 from the 32-bit product: low and high 16-bit halves */
        __m128i p0 =
            _mm_or_si128(_mm_srli_epi16(_mm_mullo_epi16(b0, gain), 8), _mm_slli_epi16(_mm_mulhi_epu16(b0, gain), 8));
        __m128i p1 =
            _mm_or_si128(_mm_srli_epi16(_mm_mullo_epi16(b1, gain), 8), _mm_slli_epi16(_mm_mulhi_epu16(b1, gain), 8));
        __m128i n0 = _mm_srai_epi16(_mm_unpacklo_epi8(nv, nv), 8), n1 = _mm_srai_epi16(_mm_unpackhi_epi8(nv, nv), 8);
        __m128i v = _mm_packus_epi16(_mm_adds_epi16(p0, n0), _mm_adds_epi16(p1, n1));
        if constexpr (PS == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(row + x), v);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(row + 2 * x), _mm_unpacklo_epi8(chroma, v));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(row + 2 * x + 16), _mm_unpackhi_epi8(chroma, v));
        }
    }
    return x;
#else
    (void)row, (void)b, (void)n, (void)w, (void)g;
    return 0;
#endif
}

/* The soft shadow a person casts on the floor under ceiling lights: an
 * ellipse around the feet, a little to one side, darkest at its centre. It
 * darkens what is already drawn (so overlapping shadows deepen). */
void draw_shadow(const synth_scene *s, const Person &p, uint8_t *out, int stride, int ps)
{
    const Geometry g = person_geometry(s, p);
    const float cx = g.bcx + 0.2f * g.brx, cy = g.bcy + 0.9f * g.bry;
    const float rx = 1.25f * g.brx, ry = 0.45f * g.bry;
    for (int y = std::max(0, static_cast<int>(cy - ry)); y <= std::min(s->h - 1, static_cast<int>(cy + ry)); y++) {
        int xa, xb;
        if (!ellipse_span(cx, cy, rx, ry, y, s->w, &xa, &xb))
            continue;
        const float dy = (static_cast<float>(y) + 0.5f - cy) / ry;
        uint8_t *row = out + static_cast<size_t>(y) * stride + (ps - 1);
        for (int x = xa; x <= xb; x++) {
            const float dx = (static_cast<float>(x) + 0.5f - cx) / rx;
            const float d2 = std::min(dx * dx + dy * dy, 1.0f);
            const int keep = 256 - static_cast<int>(static_cast<float>(p.shadow) * 2.56f * (1.0f - d2));
            row[x * ps] = static_cast<uint8_t>((row[x * ps] * keep) >> 8);
        }
    }
}

/* PS: bytes per pixel of the output (1 luma, 2 UYVY with luma at odd bytes). */
template <int PS> void render(synth_scene *s, uint8_t *out, int stride)
{
    const int w = s->w, h = s->h;
    const int g = gain_q8(s);
    const int8_t *noise = s->noise.data() + noise_offset(s);
    for (int y = 0; y < h; y++) {
        uint8_t *row = out + static_cast<size_t>(y) * stride;
        const uint8_t *b = s->bg.data() + static_cast<size_t>(y) * w;
        const int8_t *n = noise + static_cast<size_t>(y) * w;
        int x = background_row_simd<PS>(row, b, n, w, g);
        for (; x < w; x++) {
            int v = ((b[x] * g) >> 8) + n[x];
            v = v < 0 ? 0 : v > 255 ? 255 : v;
            if constexpr (PS == 1) {
                row[x] = static_cast<uint8_t>(v);
            } else {
                row[2 * x] = 128;
                row[2 * x + 1] = static_cast<uint8_t>(v);
            }
        }
    }

    int order[MAX_PEOPLE];
    int count = draw_order(s, order);
    for (int k = 0; k < count; k++)
        draw_shadow(s, s->people[order[k]], out, stride, PS);
    for (int k = 0; k < count; k++) {
        const Person &p = s->people[order[k]];
        Geometry geo = person_geometry(s, p);
        const int bx = static_cast<int>(std::floor(geo.bcx));
        const int by = static_cast<int>(std::floor(geo.bcy - geo.bry));
        const float body_h = 2.0f * geo.bry;
        const int shirt_rows = static_cast<int>(0.58f * body_h);
        const int period = std::max(1, static_cast<int>(std::lround(p.period * std::min(s->sx, s->sy))));
        const float inv_brx = 1.0f / geo.brx, inv_hrx = 1.0f / geo.hrx, inv_body_h = 1.0f / body_h;
        const int fold = std::max(2, static_cast<int>(std::lround(p.fold_period * std::min(s->sx, s->sy))));
        const float side = 0.01f * static_cast<float>(p.side_shade);
        for_each_run(s, geo, [&](int y, int xa, int xb, bool head) {
            uint8_t *row = out + static_cast<size_t>(y) * stride;
            const int8_t *n = noise + static_cast<size_t>(y) * w;
            const int ly = y - by;
            for (int x = xa; x <= xb; x++) {
                const int lx = x - bx + 1024;
                int v;
                float u, light;
                if (head) {
                    v = p.hair + texture(p.tex_seed ^ 0x4ead, lx, ly, p.tex_amp);
                    u = (static_cast<float>(x) + 0.5f - geo.hcx) * inv_hrx;
                    light = 1.06f;
                } else {
                    if (ly < shirt_rows) {
                        v = p.shirt;
                        if (p.clothing == PATTERNED) {
                            int on = p.pattern == 1   ? (ly / period) & 1
                                     : p.pattern == 2 ? (lx / period) & 1
                                                      : ((lx / period) + (ly / period)) & 1;
                            if (on)
                                v += p.stripe_amp;
                        } else if (p.clothing == FABRIC) {
                            v += smooth_noise(p.tex_seed ^ 0xfab, lx, ly, period, p.stripe_amp);
                        }
                    } else {
                        v = p.trousers;
                    }
                    v += texture(p.tex_seed, lx, ly, p.tex_amp);
                    v += smooth_noise(p.tex_seed ^ 0xf01d, lx, 0, fold, p.fold_amp);
                    u = (static_cast<float>(x) + 0.5f - geo.bcx) * inv_brx;
                    light = 1.04f - 0.18f * static_cast<float>(ly) * inv_body_h; /* lit from above */
                    if (ly < shirt_rows) { /* the arms hang beside the torso: a shaded crease, then the sleeve */
                        const float au = std::fabs(u);
                        if (au > 0.56f && au < 0.68f)
                            light *= 0.8f;
                        else if (au >= 0.68f)
                            light *= 1.06f;
                    }
                }
                /* rounded shape, lit from one side */
                light *= (1.0f - 0.28f * u * u) * (1.0f - side * u);
                v = static_cast<int>(static_cast<float>(v) * light);
                v = ((clamp255(v) * g) >> 8) + n[x];
                row[x * PS + (PS - 1)] = static_cast<uint8_t>(clamp255(v));
            }
        });
    }
}

} // namespace

} // namespace synth

using namespace synth;

void synth_render(synth_scene *scene, uint8_t *luma, int stride)
{
    render<1>(scene, luma, stride < scene->w ? scene->w : stride);
}

void synth_render_uyvy(synth_scene *scene, uint8_t *out, int stride)
{
    render<2>(scene, out, stride < 2 * scene->w ? 2 * scene->w : stride);
}

const uint8_t *synth_truth_mask(synth_scene *scene)
{
    if (scene->truth_valid)
        return scene->truth.data();
    std::memset(scene->truth.data(), 0, scene->truth.size());
    int order[MAX_PEOPLE];
    int count = draw_order(scene, order);
    for (int k = 0; k < count; k++) {
        Geometry geo = person_geometry(scene, scene->people[order[k]]);
        for_each_run(scene, geo, [&](int y, int xa, int xb, bool) {
            std::memset(scene->truth.data() + static_cast<size_t>(y) * scene->w + xa, 1,
                        static_cast<size_t>(xb - xa + 1));
        });
    }
    scene->truth_valid = true;
    return scene->truth.data();
}
