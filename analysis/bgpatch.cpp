/* bgpatch: the background patch model: table file, model record, learning
 * rate and the frame-level update (the block arithmetic is in bgpatch_row;
 * docs/background-model.md gives the definition all implementations share). */
#include "analysis/bgpatch.h"

#include "analysis/bgpatch_row.h"

#include "platform/lib/camroot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Shared by every model in the process: update_frame hands its address to bgPatch_row for each
// block row, so draws are taken row by row, and two models updated in turn consume one common
// sequence.
static uint32_t g_rng; /* process-wide, starts at 0, never reset */
// One table for all models; a successful bgPatch_init replaces it for every model already running.
static unsigned char g_table[BGPATCH_TABLE_DIM * BGPATCH_TABLE_DIM]; /* process-wide */

uint32_t bgPatch_rng_state(void)
{
    return g_rng;
}

// Setting the state before a frame makes that frame's draws, and so its learning, repeat exactly.
void bgPatch_rng_set(uint32_t state)
{
    g_rng = state;
}

const unsigned char *bgPatch_table(void)
{
    return g_table;
}

bgPatch_rate bgPatch_rate_of(uint32_t fcnt, int limit)
{
    bgPatch_rate r;
    uint32_t cap = limit > 0 ? (uint32_t)limit : (uint32_t)BGPATCH_DEFAULT_FRAME_LIMIT;
    r.n = fcnt < cap ? fcnt : cap;
    if (r.n == 0) /* only after the counter wraps: it has long passed the cap */
        r.n = cap;
    // Example: limit 9000, fcnt 300 gives n 300, rate 21845, k 0, f 21845 and threshold
    // 1431633919, about f / 65536 of the draw range, so a block learns with step 1 in roughly one
    // frame of three; at fcnt 1, k is 100, f 0 and threshold 0, so every block takes step 100.
    r.rate = 6553600u / r.n;
    r.k = r.rate >> 16;
    uint32_t f = r.rate & 0xFFFFu;
    // Spreads f from 16 to 32 bits; with f at most 65535 the sum stays below 2^32.
    r.threshold = f * 65535u + ((f * 65535u) >> 16);
    return r;
}

/* Loads a table file into table; the texts are the ones support staff know. */
static int load_table(const char *path, unsigned char *table)
{
    std::string host = cam_path(path);
    FILE *f = fopen(host.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "cant open '%s'\n", path);
        return VX_FILE_NOT_FOUND;
    }
    int32_t size = 0;
    int rc = VX_OK;
    // The size word is read in host byte order and must equal 256; nothing past the 65536 entries
    // is read, and a failed read can leave part of the file in table.
    if (fread(&size, 4, 1, f) != 1) {
        fprintf(stderr, "cant read size from pbay.tab\n");
        rc = VX_ILLEGAL_ARGUMENT;
    } else if (size != BGPATCH_TABLE_DIM) {
        fprintf(stderr, "paby.tab wrong size.\n");
        rc = VX_ILLEGAL_ARGUMENT;
    } else if (fread(table, 1, BGPATCH_TABLE_DIM * BGPATCH_TABLE_DIM, f) != BGPATCH_TABLE_DIM * BGPATCH_TABLE_DIM) {
        fprintf(stderr, "cant read pbay.tab\n");
        rc = VX_ILLEGAL_ARGUMENT;
    }
    fclose(f);
    return rc;
}

int bgPatch_init(bgPatch *model, int width, int height, const char *table_path)
{
    if (!model || !table_path || width <= 0 || height <= 0 || width % 8 || height % 8)
        return VX_ILLEGAL_ARGUMENT;
    // Loaded aside and copied into g_table only once the states are allocated, so a bad file or a
    // failed allocation leaves the current table as it was.
    static unsigned char loaded[sizeof g_table];
    int rc = load_table(table_path, loaded);
    if (rc != VX_OK)
        return rc;
    size_t blocks = (size_t)(width / 8) * (size_t)(height / 8);
    // Zeroed: scale 0 and 64 coefficients 0 per block. Example: 640 x 480 gives 4800 blocks,
    // 312000 bytes.
    signed char *states = (signed char *)calloc(blocks, BGPATCH_STATE_BYTES); /* malloc alignment >= 4 */
    if (!states)
        return VX_OUT_OF_MEMORY;
    memcpy(g_table, loaded, sizeof g_table);
    model->width = width;
    model->height = height;
    model->states = states;
    model->fcnt = 0;
    model->max_fcnt = -1;
    model->abssum = 0;
    return VX_OK;
}

void bgPatch_free(bgPatch *model)
{
    if (!model)
        return;
    free(model->states);
    // Nulled so a second call frees nothing; size and counters are kept.
    model->states = nullptr;
}

void bgPatch_set_frame_limit(bgPatch *model, int limit)
{
    if (model)
        model->max_fcnt = limit;
}

int bgPatch_frame_limit_from_text(const char *text)
{
    // strtol stops at the first non-digit, so "250 frames" gives 250 and text without a leading
    // number gives 0, hence 1000.
    long v = text ? strtol(text, nullptr, 10) : 0;
    if (v <= 0)
        return BGPATCH_PARAM_FRAME_LIMIT;
    return v > 0x7FFFFFFFL ? 0x7FFFFFFF : (int)v;
}

int bgPatch_abssum(const bgPatch *model)
{
    return model ? model->abssum : 0;
}

static int update_frame(bgPatch *model, const unsigned char *pixels, size_t stride, VX_Image *map)
{
    // fcnt was already raised by bgPatch_update_ex, so the first frame after init uses n = 1.
    const bgPatch_rate rate = bgPatch_rate_of(model->fcnt, model->max_fcnt);
    const int bw = model->width / 8, bh = model->height / 8;
    int abssum = 0;
    /* Between two frames the device's other work evicts the 64 KiB table:
     * its lines are fetched a share per block row, so the look-ups of the
     * later rows find it in the cache. */
    const int table_lines = BGPATCH_TABLE_DIM * BGPATCH_TABLE_DIM / 64;
    // Example: 1024 lines over 60 block rows is 18 per row; rows 0 to 55 take 18, row 56 the last
    // 16, rows 57 to 59 none.
    const int lines_per_row = bh > 0 ? (table_lines + bh - 1) / bh : 0;
    for (int r = 0; r < bh; r++) {
        for (int i = r * lines_per_row; i < (r + 1) * lines_per_row && i < table_lines; i++)
            __builtin_prefetch(g_table + (size_t)i * 64);
        const bool last = r + 1 == bh;
        // Row r starts r * 8 * stride into the pixels, r * bw * 65 bytes into the states and r *
        // map->stride into the map; the last row has no next row to fetch.
        abssum += bgPatch_row(pixels + (size_t)r * 8 * stride, stride, bw,
                              model->states + (size_t)r * bw * BGPATCH_STATE_BYTES, rate, &g_rng, g_table,
                              map ? map->data + (size_t)r * map->stride : nullptr,
                              last ? nullptr : pixels + (size_t)(r + 1) * 8 * stride,
                              last ? nullptr : model->states + (size_t)(r + 1) * bw * BGPATCH_STATE_BYTES);
    }
    model->abssum = abssum;
    return VX_OK;
}

int bgPatch_update_ex(bgPatch *model, const VX_Image *frame, VX_Image *block_map, int pixel_step,
                      int channel_offset)
{
    if (!model || !model->states)
        return VX_ILLEGAL_ARGUMENT;
    // Counted before any check, so a refused frame still moves the next frame's rate to a larger
    // n.
    model->fcnt++;
    if (!frame || !frame->data || frame->type != VX_IMG_GREY8 || frame->width != model->width ||
        frame->height != model->height)
        return VX_ILLEGAL_ARGUMENT;
    // The row's last pixel, at (width - 1) * pixel_step + channel_offset, must lie inside the
    // stride; 64-bit so the product cannot overflow. Example: width 640, step 3, offset 2 needs a
    // stride of at least 1920.
    if (pixel_step < 1 || channel_offset < 0 || channel_offset >= pixel_step ||
        (int64_t)(model->width - 1) * pixel_step + channel_offset >= (int64_t)frame->stride)
        return VX_ILLEGAL_ARGUMENT;
    if (block_map && (block_map->width != model->width / 8 || block_map->height < model->height / 8)) {
        fputs("ajaja\n", stderr);
        return VX_ILLEGAL_ARGUMENT;
    }
    if (block_map && (!block_map->data || block_map->stride < block_map->width))
        return VX_ILLEGAL_ARGUMENT;
    if (pixel_step == 1)
        return update_frame(model, frame->data + channel_offset, (size_t)frame->stride, block_map);

    /* One channel of an interleaved frame: gather it into a plain frame. */
    size_t w = (size_t)model->width, h = (size_t)model->height;
    // A width x height buffer per frame; its stride is the width.
    unsigned char *plain = (unsigned char *)malloc(w * h);
    if (!plain)
        return VX_OUT_OF_MEMORY;
    for (size_t y = 0; y < h; y++) {
        const unsigned char *src = frame->data + y * (size_t)frame->stride + channel_offset;
        for (size_t x = 0; x < w; x++)
            plain[y * w + x] = src[x * (size_t)pixel_step];
    }
    int rc = update_frame(model, plain, w, block_map);
    free(plain);
    return rc;
}

int bgPatch_update(bgPatch *model, const VX_Image *frame, VX_Image *block_map)
{
    return bgPatch_update_ex(model, frame, block_map, 1, 0);
}
