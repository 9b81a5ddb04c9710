/* png_read: reads a PNG file back with libpng, an independent decoder, so
 * tests compare the pixels the service wrote rather than its own bytes. */
#pragma once

#include <png.h>

#include <cstring>
#include <string>
#include <vector>

struct png_picture {
    bool ok = false;
    unsigned width = 0, height = 0;
    int depth = 0, color_type = 0;
    std::vector<unsigned char> pixels; /* rows packed, top first */
};

/* Decodes a whole PNG held in memory; ok false when libpng refuses it. */
inline png_picture png_decode(const std::string &bytes)
{
    png_picture pic;
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
        return pic;
    /* The header as written, before any conversion. */
    png_structp rd = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = rd ? png_create_info_struct(rd) : nullptr;
    struct source {
        const std::string *bytes;
        size_t at;
    } src = {&bytes, 0};
    if (rd && info && !setjmp(png_jmpbuf(rd))) {
        png_set_read_fn(rd, &src, [](png_structp p, png_bytep out, png_size_t n) {
            source *s = (source *)png_get_io_ptr(p);
            if (s->at + n > s->bytes->size())
                png_error(p, "short");
            memcpy(out, s->bytes->data() + s->at, n);
            s->at += n;
        });
        png_read_info(rd, info);
        pic.depth = png_get_bit_depth(rd, info);
        pic.color_type = png_get_color_type(rd, info);
    }
    png_destroy_read_struct(&rd, &info, nullptr);

    img.format = PNG_FORMAT_RGBA;
    pic.width = img.width;
    pic.height = img.height;
    pic.pixels.resize(PNG_IMAGE_SIZE(img));
    pic.ok = png_image_finish_read(&img, nullptr, pic.pixels.data(), 0, nullptr) != 0;
    png_image_free(&img);
    return pic;
}
