/* heatmap: accumulates the foreground map of every analysed frame into
 * per-cell sums over a sliding window, renders a map as a coloured picture
 * with alpha (smoothed, normalised, quantised to 16 levels), and turns the
 * foreground inside a region into the region's heat percentage.
 *
 * Accumulation runs three times per analysed frame (the 1, 5 and 30-minute
 * maps) on the live-maps file, so it is kept to a table look-up and, once
 * the window is full, one division by a per-frame constant done as a
 * multiply. Diagnostics go to standard error, prefixed with the function. */
#include "analysis/heatmap.h"

#include "analysis/vx_image.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Index 0 is black and takes the background opacity; 1 to 15 run from blue through green to red,
// stored as R, G, B.
const unsigned char heatmap_palette[16][3] = {
    {0, 0, 0},     {0, 90, 255},  {0, 162, 255}, {0, 234, 255}, {0, 255, 234}, {0, 255, 162},
    {0, 255, 90},  {0, 255, 18},  {18, 255, 0},  {90, 255, 0},  {162, 255, 0}, {234, 255, 0},
    {255, 234, 0}, {255, 162, 0}, {255, 90, 0},  {255, 18, 0},
};

/* Per-frame contribution of a foreground byte. */
static constexpr std::array<uint8_t, 256> make_contribution(void)
{
    std::array<uint8_t, 256> t = {};
    for (int v = 0; v < 256; v++)
        t[v] = (uint8_t)(v < 50 ? 0 : v < 100 ? v / 5 : v < 150 ? v / 2 : 255);
    return t;
}
static constexpr std::array<uint8_t, 256> k_contribution = make_contribution();

heatmap *heatmap_new(uint32_t width, uint32_t height)
{
    size_t cells = (size_t)width * height;
    // Rejects a width x height that wraps size_t, then a cell count that would overflow the single
    // allocation.
    if (height != 0 && cells / height != width)
        return nullptr;
    if (cells > (SIZE_MAX - sizeof(heatmap)) / sizeof(uint32_t))
        return nullptr;
    // Record and cells in one zeroed block, so window and count start at 0 and heatmap_free is one
    // free.
    heatmap *m = (heatmap *)calloc(1, sizeof(heatmap) + cells * sizeof(uint32_t));
    if (!m)
        return nullptr;
    m->width = width;
    m->height = height;
    return m;
}

void heatmap_free(heatmap *m)
{
    free(m);
}

void heatmap_copy(heatmap *dst, const heatmap *src)
{
    if (!dst || !src || dst == src)
        return;
    // Copies src's record and cells whole; dst must have room for src's cell count.
    memcpy(dst, src, sizeof(heatmap) + (size_t)src->width * src->height * sizeof(uint32_t));
}

int heatmap_set_window(heatmap *m, uint32_t window)
{
    if (!m)
        return -1;
    m->window = window;
    // Shrinking below the frames counted rescales every cell: count 1800 to window 300 multiplies
    // each by 300 / 1800, keeping the per-frame mean; the 64-bit product cannot overflow.
    if (window != 0 && m->count > window) {
        uint32_t *c = heatmap_cells(m);
        size_t n = (size_t)m->width * m->height;
        for (size_t i = 0; i < n; i++)
            c[i] = (uint32_t)((uint64_t)c[i] * window / m->count);
        m->count = window;
    }
    return 0;
}

/* Exact s / d for s < 2^32 and 2 <= d < 2^32 as one multiply: with
 * M = ceil(2^64 / d), floor(s / d) = (M x s) >> 64 for every 32-bit s. */
struct fastdiv {
    uint64_t m;
    uint32_t d;
};

static inline fastdiv fastdiv_make(uint32_t d)
{
    // UINT64_MAX / d + 1 equals ceil(2^64 / d) for every d of at least 2; d = 1 would wrap it to
    // 0.
    return fastdiv{UINT64_MAX / d + 1, d};
}

static inline uint64_t fastdiv_div(const fastdiv &f, uint64_t s)
{
    // A cell plus a contribution can pass 2^32, outside the range where the multiply is exact, so
    // such sums take the plain division.
    if (s >> 32)
        return s / f.d;
    return (uint64_t)(((unsigned __int128)f.m * s) >> 64);
}

/* A map and a frame that fit: VX_OK, or the status heatmap_accum_fg gives. */
static int accum_check(const heatmap *m, const VX_Image *fg)
{
    if (!m || !fg || !fg->data) {
        fprintf(stderr, "heatmap_accum_fg(): NULL input\n");
        return VX_ILLEGAL_ARGUMENT;
    }
    if ((uint32_t)fg->width != m->width || (uint32_t)fg->height != m->height || fg->width < 0 || fg->height < 0) {
        fprintf(stderr, "heatmap_accum_fg(): image size different from heatmap size %dx%d vs. %dx%d\n", fg->width,
                fg->height, (int)m->width, (int)m->height);
        // Diagnostics name heatmap_accum_fg even under the several-map form; a size mismatch also
        // reports a non-8-bit image but returns VX_INPUT_IMAGE_TYPE either way.
        if (fg->bytes_per_element != 1)
            fprintf(stderr, "heatmap_accum_fg(): image is not 8-bit\n");
        return VX_INPUT_IMAGE_TYPE;
    }
    if (fg->bytes_per_element != 1) {
        fprintf(stderr, "heatmap_accum_fg(): image is not 8-bit\n");
        return VX_INPUT_IMAGE_TYPE;
    }
    return VX_OK;
}

/* How one map takes this frame: plain sum, decay, or cleared (a one-frame
 * window keeps nothing: s - s / 1). */
enum accum_mode { ACCUM_SUM, ACCUM_DECAY, ACCUM_CLEAR };
struct accum_target {
    uint32_t *cells;
    accum_mode mode;
    fastdiv div;
};

int heatmap_accum_fg_maps(heatmap *const *maps, int n, const VX_Image *fg)
{
    enum { MAX_MAPS = 8 };
    if (!maps || n < 0 || n > MAX_MAPS)
        return VX_ILLEGAL_ARGUMENT;
    accum_target t[MAX_MAPS];
    int used = 0, rc = VX_OK;
    for (int k = 0; k < n; k++) {
        heatmap *m = maps[k];
        int check = accum_check(m, fg);
        if (check != VX_OK) {
            // A map that does not fit is skipped and the first failure kept, while the other maps
            // still take the frame.
            rc = rc == VX_OK ? check : rc;
            continue;
        }
        const uint32_t count = m->count;
        // Once the window is full each cell keeps (c + f) - (c + f) / count. Example: count 300, c
        // 3000, f 60 gives 3060 - 10 = 3050; a steady f settles at f x (count - 1).
        const bool decay = m->window != 0 && count >= m->window;
        t[used].cells = heatmap_cells(m);
        t[used].mode = !decay ? ACCUM_SUM : count == 1 ? ACCUM_CLEAR : ACCUM_DECAY;
        // Only decay divides, and then count is at least 2, as fastdiv_make needs.
        t[used].div = fastdiv_make(decay && count > 1 ? count : 2);
        used++;
        // count stops at the window once reached; without a window it grows every frame.
        if (m->window == 0 || count < m->window)
            m->count = count + 1;
    }
    if (used == 0)
        return rc;
    /* One pass over the frame: each row's contributions once, into every map. */
    const uint32_t w = (uint32_t)fg->width, h = (uint32_t)fg->height;
    // Every bpp-th byte is read, so a packed image gives its first channel.
    const size_t bpp = fg->bytes_per_pixel > 0 ? (size_t)fg->bytes_per_pixel : 1;
    std::vector<uint32_t> f(w);
    for (uint32_t y = 0; y < h; y++) {
        const unsigned char *px = fg->data + (size_t)y * fg->stride;
        for (uint32_t x = 0; x < w; x++)
            f[x] = k_contribution[px[x * bpp]];
        for (int k = 0; k < used; k++) {
            uint32_t *c = t[k].cells + (size_t)y * w;
            if (t[k].mode == ACCUM_CLEAR) {
                memset(c, 0, (size_t)w * sizeof(uint32_t));
            } else if (t[k].mode == ACCUM_DECAY) {
                for (uint32_t x = 0; x < w; x++) {
                    uint64_t s = (uint64_t)c[x] + f[x];
                    uint64_t kept = s - fastdiv_div(t[k].div, s);
                    c[x] = kept > UINT32_MAX ? UINT32_MAX : (uint32_t)kept;
                }
            } else {
                for (uint32_t x = 0; x < w; x++) {
                    uint32_t s = c[x] + f[x];
                    // An unsigned wrap shows as a sum below the old cell, which then holds at
                    // UINT32_MAX.
                    c[x] = s < c[x] ? UINT32_MAX : s; /* a sum without window must not wrap */
                }
            }
        }
    }
    return rc;
}

int heatmap_accum_fg(heatmap *m, const VX_Image *fg)
{
    int rc = accum_check(m, fg);
    return rc != VX_OK ? rc : heatmap_accum_fg_maps(&m, 1, fg);
}

/* A zeroed array of n cells for the rendering steps. */
static uint32_t *heatmap_alloc(size_t n)
{
    // A zero count still asks for one cell, so an empty map does not depend on calloc(0).
    uint32_t *a = (uint32_t *)calloc(n ? n : 1, sizeof(uint32_t));
    if (!a)
        fprintf(stderr, "heatmap_alloc(): calloc\n");
    return a;
}

/* One 1-4-6-4-1 pass over `len` values `step` apart; taps outside dropped. */
static void smooth_line(const uint32_t *in, uint32_t *out, uint32_t len, size_t step)
{
    // Weights sum to 16; edge taps are dropped without renormalising, so a flat 160 reads 110 at
    // the ends and 150 next to them. 64-bit sums hold 16 x UINT32_MAX.
    static const uint64_t weight[5] = {1, 4, 6, 4, 1};
    for (uint32_t i = 0; i < len; i++) {
        uint64_t sum = 0;
        for (int t = -2; t <= 2; t++) {
            int64_t j = (int64_t)i + t;
            if (j >= 0 && j < (int64_t)len)
                sum += weight[t + 2] * in[(size_t)j * step];
        }
        out[(size_t)i * step] = (uint32_t)(sum >> 4);
    }
}

int smooth_heatmap(const heatmap *m, uint32_t *out)
{
    if (!m || !out || m->width == 0 || m->height == 0) {
        fprintf(stderr, "smooth_heatmap(): NULL or dimensions\n");
        return VX_ILLEGAL_ARGUMENT;
    }
    const uint32_t w = m->width, h = m->height;
    uint32_t *rows = heatmap_alloc((size_t)w * h);
    if (!rows)
        return VX_OUT_OF_MEMORY;
    const uint32_t *in = heatmap_cells(m);
    // Rows first into the scratch array, then columns, w apart, from it into out, which must hold
    // width x height values.
    for (uint32_t y = 0; y < h; y++)
        smooth_line(in + (size_t)y * w, rows + (size_t)y * w, w, 1);
    for (uint32_t x = 0; x < w; x++)
        smooth_line(rows + x, out + x, h, w);
    free(rows);
    return VX_OK;
}

int cap16(uint32_t *values, uint32_t n, int scaling)
{
    if (scaling == HEATMAP_STRETCH) {
        uint32_t top = 0;
        for (uint32_t i = 0; i < n; i++)
            top = std::max(top, values[i]);
        // Example: largest 1000 gives factor 0.255, so 500 becomes 127 and then level 7; an
        // all-zero map keeps factor 1.
        float factor = top ? 255.0f / (float)top : 1.0f;
        for (uint32_t i = 0; i < n; i++)
            values[i] = (uint32_t)((float)values[i] * factor);
    } else if (scaling == HEATMAP_NO_STRETCH) {
        for (uint32_t i = 0; i < n; i++) {
            // Only the first value of 256 or more is reported; the quantising below caps it at 15
            // anyway.
            if (values[i] >= 256) {
                fprintf(stderr, "cap16(): value out of range (%u), needs STRETCH scaling\n", values[i]);
                break;
            }
        }
    } else {
        fprintf(stderr, "cap16(): unknown scaling switch: %d.\n", scaling);
    }
    // Every scaling, unknown ones included, ends here: value >> 4 capped at 15 is the palette
    // index, and the result is always VX_OK.
    for (uint32_t i = 0; i < n; i++)
        values[i] = std::min<uint32_t>(values[i] >> 4, 15);
    return VX_OK;
}

int heatmap_alphaimage(const heatmap *m, VX_Image *rgba, const int *heat_opacity, const int *background_opacity,
                       const int *scaling)
{
    if (!m || !rgba || !rgba->data || !heat_opacity || !background_opacity) {
        fprintf(stderr, "heatmap_alphaimage(): NULL input\n");
        return VX_ILLEGAL_ARGUMENT;
    }
    // Only four-byte pixels with data_order 0 are drawn; the stride must hold 4 x width bytes.
    if ((rgba->type != 2 && rgba->type != 3) || rgba->data_order != 0 || rgba->bytes_per_pixel != 4) {
        fprintf(stderr, "heatmap_alphaimage(): image must be packed RGBA\n");
        return VX_TEMPLATE_IMAGE_TYPE;
    }
    if (rgba->width < 0 || rgba->height < 0 || (uint32_t)rgba->width != m->width ||
        (uint32_t)rgba->height != m->height || rgba->stride < 4 * rgba->width) {
        fprintf(stderr, "heatmap_alphaimage(): dimensions\n");
        return VX_TEMPLATE_IMAGE_TYPE;
    }
    const uint32_t w = m->width, h = m->height;
    const size_t n = (size_t)w * h;
    uint32_t *level = heatmap_alloc(n);
    if (!level)
        return VX_OUT_OF_MEMORY;
    int status = smooth_heatmap(m, level);
    if (status != VX_OK) {
        free(level);
        return status;
    }
    // Dividing by the frames counted gives a per-frame mean; with 0 or 1 frame the sums are used
    // as they are.
    if (m->count >= 2)
        for (size_t i = 0; i < n; i++)
            level[i] /= m->count;
    // Stretch is used when no scaling is given.
    cap16(level, (uint32_t)n, scaling ? *scaling : HEATMAP_STRETCH);

    // Type 2 writes R, G, B, A; type 3 swaps red and blue.
    const bool rgb = rgba->type == 2;
    // Only the low byte of each opacity is used.
    const unsigned char heat = (unsigned char)*heat_opacity, background = (unsigned char)*background_opacity;
    for (uint32_t y = 0; y < h; y++) {
        unsigned char *px = rgba->data + (size_t)y * rgba->stride;
        const uint32_t *q = level + (size_t)y * w;
        for (uint32_t x = 0; x < w; x++, px += 4) {
            const unsigned char *colour = heatmap_palette[q[x]];
            px[0] = rgb ? colour[0] : colour[2];
            px[1] = colour[1];
            px[2] = rgb ? colour[2] : colour[0];
            px[3] = q[x] ? heat : background;
        }
    }
    free(level);
    return VX_OK;
}

int heatmap_region_value(const unsigned char *fg, const unsigned char *mask, int cells, int region_cells)
{
    if (!fg || !mask || region_cells < 1)
        return 0;
    uint64_t sum = 0;
    for (int i = 0; i < cells; i++)
        sum += mask[i] & fg[i];
    uint64_t mean = sum / (uint64_t)region_cells;
    if (mean >= 176)
        return 100;
    // Rounds mean x 100 / 175: mean 1 gives 1, 88 gives 50, 175 gives 100.
    return (int)((mean * 100 + 87) / 175);
}
