/* jumpguard: the texture jumps of a compressed source kept out of the
 * foreground map (see jumpguard.h). */
#include "analysis/jumpguard.h"

#include <cstdlib>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

/* A block's change is measured on two of its eight pixel rows (1 and 5):
 * the frame is read from memory once per analysed frame, and a quarter of
 * it is a quarter of the time; a person covers more than a row. */
constexpr int ROW_STEP = 4, ROW_FIRST = 1;
constexpr int SAMPLED = VX_BLOCK * VX_BLOCK / ROW_STEP; /* pixels per block */
/* Block change, as the sum of |difference| over the sampled pixels. */
constexpr int SMALL_MIN = SAMPLED / 2; /* 0.5 grey levels per pixel: the block changed */
constexpr int MOVE_MIN = SAMPLED * 6;  /* 6 grey levels per pixel: something moved */
/* A jump: at least 1 / JUMP_SHARE of the blocks changed a little, and at
 * least JUMP_RATIO times the usual share. */
constexpr int JUMP_SHARE = 10;
constexpr int JUMP_RATIO = 3;
/* Frames, counting the jump's, whose changes are the jump's: a decoder may
 * refine a keyframe's picture over the next frames. */
constexpr int JUMP_FRAMES = 3;
/* Frames (5 s) a block stays live while it reads background: the blocks of
 * a person standing still flicker off now and then. */
constexpr int LIVE_GAP = 25;
/* The usual share moves 1 / 2^USUAL_SHIFT of the way per frame, in cells
 * times 256. */
constexpr int USUAL_SHIFT = 3;

} // namespace

struct jumpguard {
    int width, height, bw, bh;
    uint8_t *previous; /* the sampled rows of the last frame, no padding */
    uint16_t *change;  /* per block: sum of |difference| to the previous frame */
    uint8_t *was_fg;   /* per block: foreground (before the guard) last frame */
    uint8_t *live;     /* per block: something moved there since it last read background */
    uint8_t *idle;     /* per block: frames it has read background while live */
    bool have_previous;
    bool still_source; /* a jump was seen: the source repeats still parts */
    int64_t usual;    /* usual share of slightly changed blocks, cells x 256 */
    int jump_frames;  /* frames left whose changes are the jump's */
    uint32_t jumps;
};

jumpguard *jumpguard_new(int width, int height)
{
    if (width <= 0 || height <= 0 || width % VX_BLOCK || height % VX_BLOCK)
        return nullptr;
    jumpguard *g = new (std::nothrow) jumpguard{};
    if (!g)
        return nullptr;
    g->width = width;
    g->height = height;
    g->bw = width / VX_BLOCK;
    g->bh = height / VX_BLOCK;
    size_t cells = (size_t)g->bw * g->bh;
    g->previous = (uint8_t *)calloc((size_t)width * (height / ROW_STEP), 1);
    g->change = (uint16_t *)calloc(cells, sizeof *g->change);
    g->was_fg = (uint8_t *)calloc(cells, 1);
    g->live = (uint8_t *)calloc(cells, 1);
    g->idle = (uint8_t *)calloc(cells, 1);
    if (!g->previous || !g->change || !g->was_fg || !g->live || !g->idle) {
        jumpguard_free(g);
        return nullptr;
    }
    /* Until the source has shown how still it is, nothing is a jump. */
    g->usual = (int64_t)cells << 8;
    return g;
}

void jumpguard_free(jumpguard *g)
{
    if (!g)
        return;
    free(g->previous);
    free(g->change);
    free(g->was_fg);
    free(g->live);
    free(g->idle);
    delete g;
}

/* Adds the sums of |row - prev| of one pixel row to its blocks' change and
 * copies the row over prev: one pass, 16 pixels (two blocks) at a time
 * where SSE2 is there, the same sums by plain loops elsewhere. */
static void row_change(const uint8_t *row, uint8_t *prev, uint16_t *change, int width)
{
    int x = 0;
#ifdef __SSE2__
    for (; x + 16 <= width; x += 16) {
        __m128i a = _mm_loadu_si128((const __m128i *)(row + x));
        __m128i b = _mm_loadu_si128((const __m128i *)(prev + x));
        __m128i sad = _mm_sad_epu8(a, b); /* the two halves' sums, in lanes 0 and 4 */
        change[x / VX_BLOCK] = (uint16_t)(change[x / VX_BLOCK] + _mm_cvtsi128_si32(sad));
        change[x / VX_BLOCK + 1] = (uint16_t)(change[x / VX_BLOCK + 1] + _mm_extract_epi16(sad, 4));
        _mm_storeu_si128((__m128i *)(prev + x), a);
    }
#endif
    for (; x < width; x += VX_BLOCK) {
        int sum = 0;
        for (int i = x; i < x + VX_BLOCK; i++) {
            sum += abs((int)row[i] - (int)prev[i]);
            prev[i] = row[i];
        }
        change[x / VX_BLOCK] = (uint16_t)(change[x / VX_BLOCK] + sum);
    }
}

/* Per block the sum of |frame - previous| over the sampled rows; they become
 * the previous ones. */
static void measure_change(jumpguard *g, const VX_Image *frame)
{
    memset(g->change, 0, (size_t)g->bw * g->bh * sizeof *g->change);
    for (int y = ROW_FIRST, k = 0; y < g->height; y += ROW_STEP, k++)
        row_change(frame->data + (size_t)y * frame->stride, g->previous + (size_t)k * g->width,
                   g->change + (size_t)(y / VX_BLOCK) * g->bw, g->width);
}

/* Whether this frame is a texture jump; the usual share learns from the
 * frames that are not. */
static bool is_jump(jumpguard *g)
{
    const int cells = g->bw * g->bh;
    int small = 0;
    for (int c = 0; c < cells; c++)
        small += g->change[c] >= SMALL_MIN && g->change[c] < MOVE_MIN;
    int64_t share = (int64_t)small << 8;
    if (small * JUMP_SHARE >= cells && share >= JUMP_RATIO * g->usual)
        return true;
    g->usual += (share - g->usual) / (1 << USUAL_SHIFT);
    return false;
}

int jumpguard_apply(jumpguard *g, const VX_Image *frame, VX_Image *fg)
{
    if (!g || !frame || !fg || !frame->data || !fg->data)
        return VX_ILLEGAL_ARGUMENT;
    if (frame->type != VX_IMG_GREY8 || fg->type != VX_IMG_GREY8 || frame->width != g->width ||
        frame->height != g->height || fg->width != g->bw || fg->height < g->bh)
        return VX_INPUT_IMAGE_TYPE;
    measure_change(g, frame);
    if (g->have_previous && is_jump(g)) {
        if (!g->still_source) {
            /* What read foreground before the first jump keeps counting. */
            memcpy(g->live, g->was_fg, (size_t)g->bw * g->bh);
            g->still_source = true;
        }
        g->jumps++;
        g->jump_frames = JUMP_FRAMES;
    }
    g->have_previous = true;
    for (int y = 0; y < g->bh; y++) {
        uint8_t *row = fg->data + (size_t)y * fg->stride;
        for (int x = 0; x < g->bw; x++) {
            int c = y * g->bw + x;
            bool now_fg = row[x] > 0;
            g->was_fg[c] = now_fg;
            if (g->jump_frames == 0 && g->change[c] >= MOVE_MIN) {
                g->live[c] = 1;
                g->idle[c] = 0;
            } else if (now_fg) {
                g->idle[c] = 0;
            } else if (g->live[c] && ++g->idle[c] > LIVE_GAP) {
                g->live[c] = 0;
            }
            if (g->still_source && !g->live[c])
                row[x] = 0;
        }
    }
    if (g->jump_frames > 0)
        g->jump_frames--;
    return VX_OK;
}

jumpguard_stats jumpguard_stats_of(const jumpguard *g)
{
    jumpguard_stats s = {0, 0};
    if (!g)
        return s;
    s.jumps = g->jumps;
    if (g->still_source)
        for (int c = 0; c < g->bw * g->bh; c++)
            s.held += !g->live[c] && g->was_fg[c];
    return s;
}
