/* vx_image: the image record every picture of the system is held in, the
 * morphological filters applied to the foreground map and a growable-array
 * helper. The status codes it returns are in common/vx_status.h. */
#pragma once

#include "common/vx_status.h"

#include <cstddef>


/* Side in pixels of the square block the background model judges as one:
 * the block, foreground, smoothed and heat maps have one cell per block. */
enum { VX_BLOCK = 8 };

/* Pixel type 9: 8-bit grey (frames, foreground, eroded and dilated maps). */
enum { VX_IMG_GREY8 = 9 };

struct VX_Image {
    int type;
    int channels;
    int bytes_per_element;
    int bytes_per_pixel;
    int data_order;  /* 0 interleaved, 1..3 planar */
    int origin;      /* 0 top row first, 1 bottom row first, 4 accepted */
    int width;
    int height;
    int full_width;
    int full_height;
    int stride;
    unsigned char *data;
    unsigned char *buffer; /* owned pixel buffer, or null */
};

/* Header: fills the record for pixels the caller supplies (data and buffer
 * null, full size = size, stride = bytes per row rounded up to 4); allocates
 * nothing. Pad: the same plus a zero-filled owned buffer, data = buffer.
 * Stride: as Pad with the caller's stride. 5 when the image is null or the
 * combination is invalid (data and buffer are then cleared), 2 when the
 * allocation fails (header filled, data and buffer null). */
int CreateVxImHeader(VX_Image *img, int type, int channels, int width, int height, int data_order, int origin);
int CreateVxImPad(VX_Image *img, int type, int channels, int width, int height, int data_order, int origin);
int CreateVxImStride(VX_Image *img, int type, int channels, int width, int height, int stride, int data_order,
                     int origin);
/* Frees the owned buffer (never pixels the record does not own) and clears
 * data and buffer; a null image or a second call is harmless. Returns 0. */
int FreeVxIm(VX_Image *img);

/* Bytes of the pixel buffer the header describes: stride x full height,
 * times the channel count for planar data. */
size_t vx_image_buffer_size(const VX_Image *img);

/* Erode: 5-point cross minimum; dilate: 3 x 3 maximum; neighbours outside
 * the picture are left out. Both take 8-bit grey images (type 9) and walk
 * each image through its own stride. 0 on success, -1 when an image or its
 * pixels are missing, a type is not 9, the sizes differ, or the destination
 * shares its pixels with the source. */
int erode(const VX_Image *src, VX_Image *dst);
int dilate(const VX_Image *src, VX_Image *dst);

/* Grows *array to hold at least `wanted` elements of `elem_size` bytes;
 * *capacity is updated. Returns VX_OK or VX_OUT_OF_MEMORY. */
int vx_array_reserve(int *capacity, int wanted, size_t elem_size, void **array);
