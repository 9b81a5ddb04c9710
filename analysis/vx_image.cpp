/* vx_image: the image record and its primitives.
 *
 * A VX_Image describes a rectangle of pixels; it owns at most one buffer.
 * Headers over somebody else's pixels (a captured frame) allocate nothing
 * and freeing them never touches those pixels. Also here: the erode/dilate
 * filters the foreground map goes through and a growable-array helper. */
#include "analysis/vx_image.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

/* Bytes per element and per pixel of a type with a channel count; false when
 * the type is unknown or needs another channel count. */
static bool image_layout(int type, int channels, int *bpe, int *bpp)
{
    if (channels < 1)
        return false;
    int need = 0; /* 0: any channel count */
    switch (type) {
    case 0: case 1: case 8: *bpe = 1; *bpp = channels; need = 3; break;
    case 2: case 3: *bpe = 1; *bpp = channels; need = 4; break;
    case 4: *bpe = 1; *bpp = channels; break;
    case 5: case 6: *bpe = 4; *bpp = 4 * channels; break;
    case 7: *bpe = 8; *bpp = 8 * channels; break;
    case 9: *bpe = 1; *bpp = 1; need = 1; break;
    case 10: case 11: case 12: case 13: case 18: case 19: *bpe = 0; *bpp = 2; need = 3; break;
    case 14: case 15: case 16: case 17: *bpe = 0; *bpp = 4; need = 3; break;
    case 20: *bpe = 2; *bpp = 2 * channels; break;
    default: return false;
    }
    return need == 0 || channels == need;
}

/* Fills *out when the combination is valid. Without an explicit stride the
 * row size is rounded up to 4 bytes; an explicit stride must hold a row. */
static int image_header(VX_Image *out, int type, int channels, int width, int height, bool explicit_stride,
                        int stride, int data_order, int origin)
{
    int bpe = 0, bpp = 0;
    if (!image_layout(type, channels, &bpe, &bpp))
        return VX_ILLEGAL_ARGUMENT;
    if (data_order < 0 || data_order > 3 || (origin != 0 && origin != 1 && origin != 4))
        return VX_ILLEGAL_ARGUMENT;
    if (width < 0 || height < 0)
        return VX_ILLEGAL_ARGUMENT;
    int64_t row = (int64_t)width * bpp;
    if (data_order != 0)
        row /= channels; /* planar: a row holds one channel */
    if (!explicit_stride) {
        int64_t rounded = (row + 3) / 4 * 4;
        if (rounded > INT_MAX)
            return VX_ILLEGAL_ARGUMENT;
        stride = (int)rounded;
    }
    if (stride < row)
        return VX_ILLEGAL_ARGUMENT;

    VX_Image img = {};
    img.type = type;
    img.channels = channels;
    img.bytes_per_element = bpe;
    img.bytes_per_pixel = bpp;
    img.data_order = data_order;
    img.origin = origin;
    img.width = width;
    img.height = height;
    img.full_width = width;
    img.full_height = height;
    img.stride = stride;
    *out = img;
    return VX_OK;
}

size_t vx_image_buffer_size(const VX_Image *img)
{
    if (!img)
        return 0;
    size_t size = (size_t)img->stride * (size_t)img->full_height;
    if (img->data_order != 0)
        size *= (size_t)img->channels;
    return size;
}

static int image_create(VX_Image *img, int type, int channels, int width, int height, bool explicit_stride,
                        int stride, int data_order, int origin, bool allocate)
{
    if (!img)
        return VX_ILLEGAL_ARGUMENT;
    int rc = image_header(img, type, channels, width, height, explicit_stride, stride, data_order, origin);
    if (rc != VX_OK) {
        /* Leave nothing a later FreeVxIm could mistake for a buffer. */
        img->data = nullptr;
        img->buffer = nullptr;
        return rc;
    }
    if (!allocate)
        return VX_OK;
    size_t size = vx_image_buffer_size(img);
    /* calloc(0) may return null; one byte keeps "data set" meaning "ok". */
    img->buffer = (unsigned char *)calloc(size ? size : 1, 1);
    if (!img->buffer)
        return VX_OUT_OF_MEMORY;
    img->data = img->buffer;
    return VX_OK;
}

int CreateVxImHeader(VX_Image *img, int type, int channels, int width, int height, int data_order, int origin)
{
    return image_create(img, type, channels, width, height, false, 0, data_order, origin, false);
}

int CreateVxImPad(VX_Image *img, int type, int channels, int width, int height, int data_order, int origin)
{
    return image_create(img, type, channels, width, height, false, 0, data_order, origin, true);
}

int CreateVxImStride(VX_Image *img, int type, int channels, int width, int height, int stride, int data_order,
                     int origin)
{
    return image_create(img, type, channels, width, height, true, stride, data_order, origin, true);
}

int FreeVxIm(VX_Image *img)
{
    if (!img)
        return VX_OK;
    /* Pixels without a buffer belong to someone else (a captured frame):
     * only the owned buffer is ever released. */
    free(img->buffer);
    img->buffer = nullptr;
    img->data = nullptr;
    return VX_OK;
}

static bool morph_args_ok(const VX_Image *src, const VX_Image *dst)
{
    if (!src || !dst || !src->data || !dst->data)
        return false;
    if (src->type != VX_IMG_GREY8 || dst->type != VX_IMG_GREY8)
        return false;
    if (src->width != dst->width || src->height != dst->height || src->width < 0 || src->height < 0)
        return false;
    return src->data != dst->data;
}

/* Maximum of a row and its two neighbours, into out; cells outside the row
 * are left out (the same as repeating the edge cell). */
static void row_max3(const unsigned char *__restrict row, unsigned char *__restrict out, int w)
{
    if (w == 1) {
        out[0] = row[0];
        return;
    }
    out[0] = row[0] > row[1] ? row[0] : row[1];
    for (int x = 1; x + 1 < w; x++) {
        unsigned char a = row[x - 1] > row[x] ? row[x - 1] : row[x];
        out[x] = a > row[x + 1] ? a : row[x + 1];
    }
    out[w - 1] = row[w - 2] > row[w - 1] ? row[w - 2] : row[w - 1];
}

/* Minimum of a row and its two neighbours, into out; cells outside the row
 * are left out (the same as repeating the edge cell). */
static void row_min3(const unsigned char *__restrict row, unsigned char *__restrict out, int w)
{
    if (w == 1) {
        out[0] = row[0];
        return;
    }
    out[0] = row[0] < row[1] ? row[0] : row[1];
    for (int x = 1; x + 1 < w; x++) {
        unsigned char a = row[x - 1] < row[x] ? row[x - 1] : row[x];
        out[x] = a < row[x + 1] ? a : row[x + 1];
    }
    out[w - 1] = row[w - 2] < row[w - 1] ? row[w - 2] : row[w - 1];
}

/* The cross minimum is the row's three-cell minimum, then the cells above
 * and below: two branch-free passes the compiler vectorises, the same shape
 * as the dilation (a cell-by-cell walk with a test per neighbour cost five
 * times as much). */
int erode(const VX_Image *src, VX_Image *dst)
{
    if (!morph_args_ok(src, dst))
        return -1;
    const int w = src->width, h = src->height;
    if (w == 0 || h == 0)
        return 0;
    for (int y = 0; y < h; y++) {
        const unsigned char *row = src->data + (size_t)y * src->stride;
        /* Rows outside the picture are replaced by the row itself. */
        const unsigned char *__restrict up = y > 0 ? row - src->stride : row;
        const unsigned char *__restrict down = y + 1 < h ? row + src->stride : row;
        unsigned char *__restrict out = dst->data + (size_t)y * dst->stride;
        row_min3(row, out, w);
        for (int x = 0; x < w; x++) {
            unsigned char a = up[x] < down[x] ? up[x] : down[x];
            out[x] = a < out[x] ? a : out[x];
        }
    }
    return 0;
}

/* The 3 x 3 maximum is the row maximum of the column maximum: each map row
 * is reduced across once, then three reduced rows are combined. */
int dilate(const VX_Image *src, VX_Image *dst)
{
    if (!morph_args_ok(src, dst))
        return -1;
    const int w = src->width, h = src->height;
    if (w == 0 || h == 0)
        return 0;
    std::vector<unsigned char> across((size_t)3 * w); /* rows y - 1, y, y + 1 in turn */
    auto reduced = [&](int y) { return across.data() + (size_t)(y % 3) * w; };
    row_max3(src->data, reduced(0), w);
    for (int y = 0; y < h; y++) {
        if (y + 1 < h) /* takes the place of row y - 2, no longer needed */
            row_max3(src->data + (size_t)(y + 1) * src->stride, reduced(y + 1), w);
        /* Rows outside the picture are replaced by the row itself. */
        const unsigned char *__restrict up = reduced(y > 0 ? y - 1 : y), *__restrict mid = reduced(y),
                                        *__restrict down = reduced(y + 1 < h ? y + 1 : y);
        unsigned char *__restrict out = dst->data + (size_t)y * dst->stride;
        for (int x = 0; x < w; x++) {
            unsigned char a = up[x] > mid[x] ? up[x] : mid[x];
            out[x] = a > down[x] ? a : down[x];
        }
    }
    return 0;
}

int vx_array_reserve(int *capacity, int wanted, size_t elem_size, void **array)
{
    if (!capacity || !array || elem_size == 0)
        return VX_ILLEGAL_ARGUMENT;
    if (wanted <= *capacity)
        return VX_OK;
    const uint64_t limit = (uint64_t)1 << 30;
    if (elem_size >= limit) /* also keeps the products below from overflowing */
        return VX_OUT_OF_MEMORY;
    uint64_t cap = *capacity < 1 ? 4 : (uint64_t)*capacity;
    if (cap * elem_size >= limit)
        return VX_OUT_OF_MEMORY;
    while (cap < (uint64_t)wanted) {
        cap *= 2;
        if (cap * elem_size >= limit)
            return VX_OUT_OF_MEMORY;
    }
    void *grown = realloc(*array, cap * elem_size);
    if (!grown)
        return VX_OUT_OF_MEMORY;
    *array = grown;
    *capacity = (int)cap;
    return VX_OK;
}
