/* bgpatch_row: one row of 8 x 8 blocks of the background patch update.
 *
 * The result is bit-exact to the step-by-step definition (kept as the
 * reference in the tests); the speed comes from doing the work in passes
 * over a chunk of blocks:
 *   1. pixel sums S, Q and the correlation sums (pure loads and adds);
 *   2. mean, spread and correlation R for all blocks at once, branch-free
 *      (the compiler vectorises it; the square root is a float root with
 *      exact integer correction);
 *   3. the generator draws and, for the few blocks whose draw says so, the
 *      learning; this is the only sequential pass;
 *   4. contrast and correlation indexes (float quotients, corrected to the
 *      exact integer floor) and the table look-up.
 * R computed in pass 2 from the coefficients before learning is what the
 * learning path would add up pixel by pixel: sum c (p - m) = sum c p - m sum c. */
#include "analysis/bgpatch_row.h"

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/* On x86-64 the row is also compiled for AVX2 (the same plain code with
 * eight 32-bit lanes) and the processor picks at load time; elsewhere (the
 * camera's ARM, with NEON as its baseline) one build serves. A
 * ThreadSanitizer build keeps one too: the loader runs the picker before the
 * sanitizer's runtime is up, and the instrumented picker crashes. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define ROW_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ROW_CLONES
#endif

static const uint32_t RNG_MUL = 0x91E6D6A5u;
static const uint32_t SCALE_DRAW_LIMIT = 0x3FFFFFFu; /* one draw in 64 */
enum { CHUNK = 128 };

/* Draw j + 1 after state s0 is jump_mul[j] * s0 + jump_add[j] (mod 2^32):
 * each draw is the affine map s -> MUL * s + MUL. */
struct RngJump {
    uint32_t mul[64], add[64];
};
static constexpr RngJump make_jump(void)
{
    RngJump j{};
    uint32_t m = 1, a = 0;
    for (int i = 0; i < 64; i++) {
        m = m * RNG_MUL;
        a = (a + 1u) * RNG_MUL;
        j.mul[i] = m;
        j.add[i] = a;
    }
    return j;
}
static constexpr RngJump k_jump = make_jump();

/* floor(a / b) for 0 <= a < 2^24, 0 < b < 2^24 with a / b <= 2^16: the
 * float quotient is off by at most one, the two corrections make it exact. */
static inline int32_t exact_div(int32_t a, int32_t b)
{
    int32_t q = (int32_t)((float)a / (float)b);
    q -= q * b > a;
    q += (q + 1) * b <= a;
    return q;
}

/* Learns one block with a non-zero step: pattern coefficients at once, the
 * scale through the draws that reach it, in pixel order. Returns the scale
 * as a full integer (its byte keeps the low 8 bits). Always inlined, so
 * that each compiled form of the row has its own. */
static inline __attribute__((always_inline)) int learn_block(const unsigned char *__restrict px, size_t stride,
                                                             int m, int sd, int step, signed char *__restrict st,
                                                             uint32_t *rng)
{
    signed char *__restrict c = st + 1;
    int e[64];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            int i = 8 * y + x;
            int ci = c[i];
            int diff = 128 * (px[y * stride + x] - m) - sd * ci;
            c[i] = (signed char)(ci + (diff > 0 ? step : 0) - (diff < 0 ? step : 0));
            e[i] = diff < 0 ? -diff : diff;
        }
    /* All 64 draws at once (a vector loop), then only the hits, in pixel
     * order: about one draw in 64 reaches the scale. */
    uint32_t s0 = *rng;
    unsigned char hit[64];
    for (int j = 0; j < 64; j++)
        hit[j] = k_jump.mul[j] * s0 + k_jump.add[j] < SCALE_DRAW_LIMIT;
    *rng = k_jump.mul[63] * s0 + k_jump.add[63];
    int s = st[0];
    for (int w = 0; w < 64; w += 8) {
        uint64_t bytes;
        memcpy(&bytes, hit + w, 8);
        while (bytes) {
            int j = w + __builtin_ctzll(bytes) / 8;
            bytes &= bytes - 1; /* a hit byte is 1: clears it */
            if (e[j] < 16 * s)
                s -= step;
            if (16 * s < e[j])
                s += step;
        }
    }
    st[0] = (signed char)s;
    return s;
}

/* Sum p, sum p^2, sum c p and sum c over one block. */
#if defined(__SSE2__)
static inline void block_sums(const unsigned char *p, size_t stride, const signed char *c, int32_t *sum,
                              int32_t *sq, int32_t *cp, int32_t *cs)
{
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi8((char)0x80);
    __m128i s1 = zero, s2 = zero, s3 = zero, s4 = zero;
    for (int y = 0; y < 8; y += 2) { /* two pixel rows per register */
        __m128i pv = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)(p + y * stride)),
                                        _mm_loadl_epi64((const __m128i *)(p + (y + 1) * stride)));
        __m128i cv = _mm_loadu_si128((const __m128i *)(c + 8 * y));
        __m128i plo = _mm_unpacklo_epi8(pv, zero), phi = _mm_unpackhi_epi8(pv, zero);
        __m128i sign = _mm_cmpgt_epi8(zero, cv);
        __m128i clo = _mm_unpacklo_epi8(cv, sign), chi = _mm_unpackhi_epi8(cv, sign);
        s1 = _mm_add_epi64(s1, _mm_sad_epu8(pv, zero));
        s2 = _mm_add_epi32(s2, _mm_add_epi32(_mm_madd_epi16(plo, plo), _mm_madd_epi16(phi, phi)));
        s3 = _mm_add_epi32(s3, _mm_add_epi32(_mm_madd_epi16(clo, plo), _mm_madd_epi16(chi, phi)));
        s4 = _mm_add_epi64(s4, _mm_sad_epu8(_mm_xor_si128(cv, bias), zero)); /* sum of c + 128 */
    }
    s1 = _mm_add_epi64(s1, _mm_unpackhi_epi64(s1, s1));
    s4 = _mm_add_epi64(s4, _mm_unpackhi_epi64(s4, s4));
    s2 = _mm_add_epi32(s2, _mm_unpackhi_epi64(s2, s2));
    s2 = _mm_add_epi32(s2, _mm_shuffle_epi32(s2, 1));
    s3 = _mm_add_epi32(s3, _mm_unpackhi_epi64(s3, s3));
    s3 = _mm_add_epi32(s3, _mm_shuffle_epi32(s3, 1));
    *sum = _mm_cvtsi128_si32(s1);
    *sq = _mm_cvtsi128_si32(s2);
    *cp = _mm_cvtsi128_si32(s3);
    *cs = _mm_cvtsi128_si32(s4) - 64 * 128;
}
#else
static inline void block_sums(const unsigned char *__restrict p, size_t stride, const signed char *__restrict c,
                              int32_t *sum, int32_t *sq, int32_t *cp, int32_t *cs)
{
    int32_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            int v = p[y * stride + x], k = c[8 * y + x];
            s1 += v;
            s2 += v * v;
            s3 += k * v;
            s4 += k;
        }
    *sum = s1;
    *sq = s2;
    *cp = s3;
    *cs = s4;
}
#endif

ROW_CLONES static int row_chunk(const unsigned char *__restrict px, size_t stride, int n, signed char *__restrict st,
                     const bgPatch_rate &rate, uint32_t *rng, const unsigned char *__restrict table,
                     unsigned char *__restrict out, const unsigned char *next_px, const signed char *next_st)
{
    int32_t sum[CHUNK], sq[CHUNK], cp[CHUNK], cs[CHUNK];
    int32_t mean[CHUNK], sd[CHUNK], corr[CHUNK], scale[CHUNK];

    /* 1: sums over the 64 pixels of every block, while the same blocks of
     * the next block row are fetched: its 8 pixel rows every 8 blocks (a
     * cache line each), its states a line per block */
    for (int b = 0; b < n; b++) {
        if (next_px && b % 8 == 0)
            for (int y = 0; y < 8; y++)
                __builtin_prefetch(next_px + y * stride + 8 * b);
        if (next_st)
            __builtin_prefetch(next_st + (size_t)b * BGPATCH_STATE_BYTES + 64);
        block_sums(px + 8 * b, stride, st + (size_t)b * BGPATCH_STATE_BYTES + 1, &sum[b], &sq[b], &cp[b], &cs[b]);
    }

    /* 2: mean, exact floor(sqrt(V)) (V < 2^20), correlation */
    for (int b = 0; b < n; b++) {
        int32_t m = sum[b] >> 6;
        int32_t v = sq[b] - ((sum[b] * sum[b]) >> 6);
        int32_t r = (int32_t)__builtin_sqrtf((float)v);
        r -= r * r > v;
        r += (r + 1) * (r + 1) <= v;
        mean[b] = m;
        sd[b] = r;
        corr[b] = cp[b] - m * cs[b];
    }

    /* 3: one draw per block; learning where it says so */
    uint32_t g = *rng;
    for (int b = 0; b < n; b++) {
        signed char *blk = st + (size_t)b * BGPATCH_STATE_BYTES;
        g = (g + 1u) * RNG_MUL;
        int step = (int)(g < rate.threshold ? rate.k + 1 : rate.k);
        if (step == 0) {
            scale[b] = blk[0];
        } else {
            *rng = g;
            scale[b] = learn_block(px + 8 * b, stride, mean[b], sd[b], step, blk, rng);
            g = *rng;
        }
    }
    *rng = g;

    /* 4: indexes, then look-up */
    int32_t index[CHUNK];
    for (int b = 0; b < n; b++) {
        int32_t d = sd[b] > 1 ? sd[b] : 1;
        int32_t a = corr[b] > 0 ? 2 * corr[b] : 0;
        a = a < 256 * d ? a : 256 * d; /* the index stops at 255 anyway */
        int32_t col = exact_div(a, d);
        col = col > 255 ? 255 : col;
        int32_t sigma = (scale[b] * 97164) >> 16;
        sigma = sigma < 1 ? 1 : sigma;
        int32_t row = exact_div(64 * sd[b], 2 * sigma);
        row = row > 255 ? 255 : row;
        index[b] = row * BGPATCH_TABLE_DIM + col;
    }
    int abssum = 0;
    for (int b = 0; b < n; b++) {
        int v = table[index[b]];
        abssum += v < 128 ? 128 - v : v - 128;
    }
    if (out)
        for (int b = 0; b < n; b++)
            out[b] = table[index[b]];
    return abssum;
}

int bgPatch_row(const unsigned char *px, size_t stride, int blocks, signed char *states, const bgPatch_rate &rate,
                uint32_t *rng, const unsigned char *table, unsigned char *out, const unsigned char *next_px,
                const signed char *next_states)
{
    int abssum = 0;
    for (int b0 = 0; b0 < blocks; b0 += CHUNK) {
        int n = blocks - b0 < CHUNK ? blocks - b0 : CHUNK;
        abssum += row_chunk(px + 8 * b0, stride, n, states + (size_t)b0 * BGPATCH_STATE_BYTES, rate, rng, table,
                            out ? out + b0 : nullptr, next_px ? next_px + 8 * b0 : nullptr,
                            next_states ? next_states + (size_t)b0 * BGPATCH_STATE_BYTES : nullptr);
    }
    return abssum;
}
