/* png: the small PNG writer behind the heat-map picture, and the bilinear
 * resize that scales the picture up before it is written.
 *
 * The writer produces one image per file: signature, IHDR, a single IDAT
 * chunk holding the whole unfiltered image compressed in one zlib call, and
 * IEND. It only needs to write what the service renders (8-bit RGBA), but
 * takes any 8-bit colour type. Reading PNG files is not needed. */
#pragma once

#include <cstddef>
#include <cstdio>

struct VX_Image;

enum {
    PNG_GREY = 0,
    PNG_RGB = 2,
    PNG_PALETTE = 3,
    PNG_GREY_ALPHA = 4,
    PNG_RGBA = 6,
    PNG_NO_OUTPUT = -10, /* open: neither a file nor a write function */
};

typedef void *(*png_alloc_fn)(size_t size);
typedef void (*png_free_fn)(void *p);
/* Writes len bytes; 0, or non-zero on failure. */
typedef int (*png_write_fn)(void *user, const void *data, size_t len);

struct png_writer {
    png_alloc_fn alloc;   /* the two working buffers of the image data */
    png_free_fn release;
    png_write_fn write;   /* null: write to file */
    void *write_user;
    FILE *file;
    int width, height, depth, color_type, bytes_per_pixel;
};

/* Installs the allocators (null: malloc and free). */
void png_writer_init(png_writer *p, png_alloc_fn alloc, png_free_fn release);
/* Chooses the output: the write function when given, else the open file.
 * 0, or PNG_NO_OUTPUT when there is neither. */
int png_writer_open(png_writer *p, png_write_fn write, void *user, FILE *file);
/* Builds and writes the whole file for width x height pixels of the given
 * depth (8) and colour type, tightly packed rows from the top. 0, or -1 for
 * an unusable argument, a failed allocation, compression or write: a picture
 * that was not written whole is never reported as written. */
int png_set_data(png_writer *p, int width, int height, int depth, int color_type, const unsigned char *pixels);
/* Closes the file (when writing to one): 0, or -1 when the buffered bytes
 * could not be written. */
int png_writer_close(png_writer *p);

/* Channels of a colour type, 0 for an unknown one. */
int png_channels(int color_type);

/* Scales an 8-bit interleaved image to the destination's size (the
 * destination has the source's channel count), bilinear in 10-bit fixed
 * point with pixel centres as sample points: doubling makes each source
 * pixel a 2 x 2 block of 3/4 itself and 1/4 its neighbours. Never writes
 * outside the destination. 0, or 5 (illegal argument) for empty images,
 * different channel counts or images that are not 8-bit interleaved. */
int png_resize_bilinear(const VX_Image *src, VX_Image *dst);
