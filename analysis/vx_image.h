/* vx_image: the image record every picture of the system is held in, the
 * status codes the analysis and storage modules return, the morphological
 * filters applied to the foreground map, the scene rotation flag and a
 * growable-array helper. */
#pragma once

#include <cstddef>

enum {
    VX_OK = 0,
    VX_FAIL = 1,
    VX_OUT_OF_MEMORY = 2,
    VX_FILE_NOT_FOUND = 3,
    VX_CANT_CREATE_FILE = 4,
    VX_ILLEGAL_ARGUMENT = 5,
    VX_FILE_FORMAT = 6,
    VX_BAD_DEVICE = 7,
    VX_BUSY = 8,
    VX_NO_INPUT_IMAGE = 9,
    VX_INPUT_IMAGE_TYPE = 10,
    VX_NO_TEMPLATE_IMAGE = 11,
    VX_TEMPLATE_IMAGE_TYPE = 12,
    VX_NO_FACES = 13,
    VX_UNSUPPORTED_OPTION = 14,
    VX_END_OF_FILE = 15,
    VX_CANT_CONNECT = 16,
    VX_SOCKET = 17,
    VX_FILE_WRITE_FAILED = 18,
    VX_HTTP_ERROR = 19,
    VX_NO_RED_EYES = 20,
    VX_NO_OBJECTS = 21,
    VX_HTTP_AUTH_FAILED = 22,
    VX_TOO_DEEP_RECURSION = 23,
};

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

/* Text of a status code; "Failed" style, never null ("" outside 0..23). */
const char *vx_status_text(int code);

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

/* 1 when the picture is upside down (cached for the process). */
int vx_scene_rotated(void);

/* The rule behind vx_scene_rotated, from the camera's rotation, product
 * number and firmware version texts (null reads as ""); uncached. */
int vx_scene_rotation_of(const char *rotation, const char *prod_nbr, const char *firmware);

/* Grows *array to hold at least `wanted` elements of `elem_size` bytes;
 * *capacity is updated. Returns VX_OK or VX_OUT_OF_MEMORY. */
int vx_array_reserve(int *capacity, int wanted, size_t elem_size, void **array);
