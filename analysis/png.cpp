/* png: PNG file writer (one IDAT chunk, no filtering) on zlib, and the
 * fixed-point bilinear resize. */
#include "analysis/png.h"

#include "analysis/vx_image.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

// The eight signature bytes that open every PNG file, written by png_set_data ahead of the IHDR
// chunk.
static const unsigned char k_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// A palette image stores one index byte per pixel, so it counts as one channel; png_set_data
// rejects any colour type that gives 0 here.
int png_channels(int color_type)
{
    switch (color_type) {
    case PNG_GREY: return 1;
    case PNG_RGB: return 3;
    case PNG_PALETTE: return 1;
    case PNG_GREY_ALPHA: return 2;
    case PNG_RGBA: return 4;
    default: return 0;
    }
}

// Resetting the whole struct leaves write and file null, so png_set_data refuses to work until
// png_writer_open has chosen an output.
void png_writer_init(png_writer *p, png_alloc_fn alloc, png_free_fn release)
{
    *p = png_writer{};
    p->alloc = alloc ? alloc : malloc;
    p->release = release ? release : free;
}

// When both are given, the write function is used: put() checks write first, and close then leaves
// the file alone.
int png_writer_open(png_writer *p, png_write_fn write, void *user, FILE *file)
{
    if (!write && !file)
        return PNG_NO_OUTPUT;
    p->write = write;
    p->write_user = user;
    p->file = file;
    return 0;
}

// Clearing file makes a second close do nothing and return 0.
int png_writer_close(png_writer *p)
{
    int rc = 0;
    if (!p->write && p->file)
        rc = fclose(p->file) == 0 ? 0 : -1;
    p->file = nullptr;
    return rc;
}

// A short fwrite counts as a failure, the same as a non-zero return from the write function.
static int put(png_writer *p, const void *data, size_t len)
{
    if (p->write)
        return p->write(p->write_user, data, len) == 0 ? 0 : -1;
    return fwrite(data, 1, len, p->file) == len ? 0 : -1;
}

// PNG stores every length and size most significant byte first; for example, 13 becomes 00 00 00
// 0D.
static void be32(unsigned char *out, uint32_t v)
{
    out[0] = (unsigned char)(v >> 24);
    out[1] = (unsigned char)(v >> 16);
    out[2] = (unsigned char)(v >> 8);
    out[3] = (unsigned char)v;
}

/* Length, type, data and the CRC-32 of type and data. */
static int put_chunk(png_writer *p, const char type[4], const unsigned char *data, uint32_t len)
{
    unsigned char head[8], crc_bytes[4];
    be32(head, len);
    memcpy(head + 4, type, 4);
    // The CRC covers the type and the data but not the length, and is started from zlib's initial
    // value.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, (const Bytef *)type, 4);
    // An empty chunk such as IEND has null data, so only the type enters the CRC and only the
    // header and CRC are written.
    if (len)
        crc = crc32(crc, data, len);
    be32(crc_bytes, (uint32_t)crc);
    if (put(p, head, 8) != 0 || (len && put(p, data, len) != 0))
        return -1;
    return put(p, crc_bytes, 4);
}

/* The filtered rows (filter byte 0 each), compressed into one IDAT chunk. */
static int put_idat(png_writer *p, const unsigned char *pixels)
{
    // Each row gains a leading filter byte; for example, a 4 x 2 RGBA image gives rows of 16 bytes
    // and 34 raw bytes. zlib's compress takes uLong sizes, and the chunk length field is 32-bit,
    // so anything larger is refused.
    const size_t row = (size_t)p->width * (size_t)p->bytes_per_pixel;
    const size_t raw_len = (row + 1) * (size_t)p->height;
    if (raw_len > ULONG_MAX || compressBound((uLong)raw_len) > UINT32_MAX)
        return -1;
    unsigned char *raw = (unsigned char *)p->alloc(raw_len);
    uLongf packed_len = compressBound((uLong)raw_len);
    // packed is only allocated when raw was; whatever was obtained is released on every path.
    unsigned char *packed = raw ? (unsigned char *)p->alloc(packed_len) : nullptr;
    int rc = -1;
    if (raw && packed) {
        for (int y = 0; y < p->height; y++) {
            unsigned char *line = raw + (size_t)y * (row + 1);
            line[0] = 0;
            memcpy(line + 1, pixels + (size_t)y * row, row);
        }
        // compress lowers packed_len to the compressed size, and that size becomes the IDAT
        // length.
        if (compress(packed, &packed_len, raw, (uLong)raw_len) == Z_OK)
            rc = put_chunk(p, "IDAT", packed, (uint32_t)packed_len);
    }
    if (packed)
        p->release(packed);
    if (raw)
        p->release(raw);
    return rc;
}

int png_set_data(png_writer *p, int width, int height, int depth, int color_type, const unsigned char *pixels)
{
    const int channels = png_channels(color_type);
    if (!p || (!p->write && !p->file) || !pixels || width < 1 || height < 1 || depth != 8 || channels == 0)
        return -1;
    // This keeps (row + 1) x height within size_t, with room to spare.
    if ((size_t)width * (size_t)channels > (SIZE_MAX - 1) / (size_t)height / 2)
        return -1;
    p->width = width;
    p->height = height;
    p->depth = depth;
    p->color_type = color_type;
    // For example, 8-bit RGBA gives 8 / 8 x 4 = 4 bytes per pixel.
    p->bytes_per_pixel = depth / 8 * channels;

    unsigned char ihdr[13];
    be32(ihdr, (uint32_t)width);
    be32(ihdr + 4, (uint32_t)height);
    ihdr[8] = (unsigned char)depth;
    ihdr[9] = (unsigned char)color_type;
    ihdr[10] = ihdr[11] = ihdr[12] = 0; /* deflate, adaptive filtering, no interlace */
    // If a step fails, the bytes already written stay in the output, but the call still returns
    // -1.
    if (put(p, k_signature, sizeof k_signature) != 0 || put_chunk(p, "IHDR", ihdr, sizeof ihdr) != 0)
        return -1;
    if (put_idat(p, pixels) != 0)
        return -1;
    return put_chunk(p, "IEND", nullptr, 0);
}

/* The two source indices around fixed-point position v (10 fraction bits)
 * on an axis of n samples, and the weight of the first (out of 1024). */
static void taps(int v, int n, int *i0, int *i1, int *w0)
{
    // Pixel centres lie at i + 0.5. For v = 1280 (1.25): i0 = 0, i1 = 1, w0 = 256, so a quarter of
    // pixel 0 and three quarters of pixel 1. For v = 1536, w0 = 1024, which is pixel 1 alone. At
    // the edges both taps are clamped to the same pixel.
    const int i = v >> 10, f = v & 1023;
    if (f < 512) {
        *i0 = i > 0 ? i - 1 : i;
        *i1 = i;
        *w0 = 512 - f;
    } else {
        *i0 = i;
        *i1 = i + 1 < n ? i + 1 : i;
        *w0 = 1536 - f;
    }
}

static bool resizable(const VX_Image *img)
{
    // The size limits keep width x 1024 and height x 1024 within int, since positions are held as
    // ints.
    return img && img->data && img->width > 0 && img->height > 0 && img->data_order == 0 &&
           img->bytes_per_element == 1 && img->bytes_per_pixel == img->channels &&
           img->width <= INT_MAX / 1024 && img->height <= INT_MAX / 1024;
}

int png_resize_bilinear(const VX_Image *src, VX_Image *dst)
{
    if (!resizable(src) || !resizable(dst) || src->channels != dst->channels)
        return VX_ILLEGAL_ARGUMENT;
    const int ch = src->channels;
    // When doubling 100 rows to 200, sy = 512. The walk starts at y = 256, which reads row 0
    // alone, and continues at y = 768, which gives 3/4 of row 0 and 1/4 of row 1.
    const int sy = (int)(((long long)src->height * 1024) / dst->height);
    const int sx = (int)(((long long)src->width * 1024) / dst->width);
    const int ylim = src->height * 1024, xlim = src->width * 1024;
    /* The step is rounded down, so the walk can take more steps than the
     * destination has rows or columns (a strong reduction): it stops there. */
    int y = sy / 2;
    for (int dy = 0; dy < dst->height && y < ylim; dy++, y += sy) {
        int r0, r1, wy;
        taps(y, src->height, &r0, &r1, &wy);
        const unsigned char *row0 = src->data + (size_t)r0 * src->stride;
        const unsigned char *row1 = src->data + (size_t)r1 * src->stride;
        unsigned char *out = dst->data + (size_t)dy * dst->stride;
        int x = sx / 2;
        for (int dx = 0; dx < dst->width && x < xlim; dx++, x += sx) {
            int c0, c1, wx;
            taps(x, src->width, &c0, &c1, &wx);
            for (int k = 0; k < ch; k++) {
                const int64_t a = row0[c0 * ch + k], b = row0[c1 * ch + k];
                const int64_t c = row1[c0 * ch + k], d = row1[c1 * ch + k];
                // Values are scaled by 1024 before weighting, so the row blend keeps 10 fraction
                // bits. The last shift drops them, truncating rather than rounding.
                const int64_t top = ((a * 1024 * wx) >> 10) + ((b * 1024 * (1024 - wx)) >> 10);
                const int64_t bottom = ((c * 1024 * wx) >> 10) + ((d * 1024 * (1024 - wx)) >> 10);
                *out++ = (unsigned char)((((top * wy) >> 10) + ((bottom * (1024 - wy)) >> 10)) >> 10);
            }
        }
    }
    return VX_OK;
}
