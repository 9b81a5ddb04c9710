/* The PNG writer and the bilinear resize: every file written is read back
 * with libpng and compared pixel by pixel; the chunk layout is checked byte
 * by byte; the resize keeps pixel centres and never writes outside the
 * destination. */
#include "analysis/png.h"
#include "analysis/vx_image.h"
#include "support/png_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

int to_string_sink(void *user, const void *data, size_t len)
{
    ((std::string *)user)->append((const char *)data, len);
    return 0;
}

/* The PNG file of w x h pixels of that colour type, through the write
 * function; empty when png_set_data fails. */
std::string encode(int w, int h, int color_type, const std::vector<unsigned char> &pixels)
{
    std::string out;
    png_writer p;
    png_writer_init(&p, nullptr, nullptr);
    EXPECT_EQ(png_writer_open(&p, to_string_sink, &out, nullptr), 0);
    int rc = png_set_data(&p, w, h, 8, color_type, pixels.data());
    EXPECT_EQ(png_writer_close(&p), 0);
    return rc == 0 ? out : std::string();
}

struct Rgba {
    VX_Image img = {};
    Rgba(int w, int h) { EXPECT_EQ(CreateVxImPad(&img, 2, 4, w, h, 0, 0), VX_OK); }
    ~Rgba() { FreeVxIm(&img); }
    unsigned char *at(int x, int y) { return img.data + (size_t)y * img.stride + 4 * x; }
};

std::vector<unsigned char> noise(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = (unsigned char)(seed >> 16);
    }
    return v;
}

uint32_t be32(const std::string &s, size_t at)
{
    const unsigned char *p = (const unsigned char *)s.data() + at;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

TEST(Png, EveryColourTypeReadsBackWithTheSamePixels)
{
    struct Case {
        int color_type, w, h;
    } cases[] = {
        {PNG_RGBA, 160, 120}, {PNG_RGBA, 1, 1}, {PNG_RGB, 33, 7}, {PNG_GREY, 5, 9}, {PNG_GREY_ALPHA, 17, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.color_type << " " << c.w << "x" << c.h);
        const int ch = png_channels(c.color_type);
        std::vector<unsigned char> px = noise((size_t)c.w * c.h * ch, (unsigned)c.w * 31 + c.h);
        png_picture pic = png_decode(encode(c.w, c.h, c.color_type, px));
        ASSERT_TRUE(pic.ok);
        EXPECT_EQ(pic.width, (unsigned)c.w);
        EXPECT_EQ(pic.height, (unsigned)c.h);
        EXPECT_EQ(pic.depth, 8);
        EXPECT_EQ(pic.color_type, c.color_type);
        for (size_t i = 0; i < (size_t)c.w * c.h; i++) {
            const unsigned char *src = &px[i * ch], *got = &pic.pixels[i * 4];
            const unsigned char want[4] = {src[0], ch >= 3 ? src[1] : src[0], ch >= 3 ? src[2] : src[0],
                                           ch == 4 ? src[3] : ch == 2 ? src[1] : (unsigned char)255};
            ASSERT_EQ(std::vector<unsigned char>(got, got + 4), std::vector<unsigned char>(want, want + 4))
                << "pixel " << i;
        }
    }
}

TEST(Png, ChunkLayoutOfA160x120Picture)
{
    std::vector<unsigned char> px = noise(160 * 120 * 4, 7);
    std::string f = encode(160, 120, PNG_RGBA, px);
    ASSERT_GT(f.size(), 8u + 25 + 12 + 12);
    EXPECT_EQ(f.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    /* IHDR: 13 bytes, width, height, depth 8, type 6, methods 0, CRC of type and data. */
    EXPECT_EQ(be32(f, 8), 13u);
    EXPECT_EQ(f.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(f, 16), 160u);
    EXPECT_EQ(be32(f, 20), 120u);
    EXPECT_EQ(f.substr(24, 5), std::string("\x08\x06\x00\x00\x00", 5));
    EXPECT_EQ(be32(f, 29), (uint32_t)crc32(0, (const Bytef *)f.data() + 12, 17));
    /* One IDAT, then IEND closes the file. */
    const uint32_t n = be32(f, 33);
    EXPECT_EQ(f.substr(37, 4), "IDAT");
    EXPECT_EQ(be32(f, 41 + n), (uint32_t)crc32(0, (const Bytef *)f.data() + 37, 4 + n));
    EXPECT_EQ(f.size(), 45u + n + 12);
    EXPECT_EQ(f.substr(45 + n), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
    /* The inflated data: 120 rows of a filter byte 0 and 640 pixel bytes. */
    std::vector<unsigned char> raw(120 * 641 + 1);
    uLongf len = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &len, (const Bytef *)f.data() + 41, n), Z_OK);
    ASSERT_EQ(len, 120u * 641);
    for (int y = 0; y < 120; y++) {
        ASSERT_EQ(raw[(size_t)y * 641], 0) << "row " << y;
        ASSERT_EQ(memcmp(&raw[(size_t)y * 641 + 1], &px[(size_t)y * 640], 640), 0) << "row " << y;
    }
}

TEST(Png, FailuresAreReportedNotHidden)
{
    png_writer p;
    png_writer_init(&p, nullptr, nullptr);
    EXPECT_EQ(png_writer_open(&p, nullptr, nullptr, nullptr), PNG_NO_OUTPUT);

    /* A write that fails (disk full) fails the picture. */
    std::vector<unsigned char> px(4 * 4 * 4, 9);
    png_writer_open(&p, [](void *, const void *, size_t) { return -1; }, nullptr, nullptr);
    EXPECT_EQ(png_set_data(&p, 4, 4, 8, PNG_RGBA, px.data()), -1);
    /* So does an allocator that runs out. */
    png_writer_init(&p, [](size_t) -> void * { return nullptr; }, nullptr);
    std::string out;
    png_writer_open(&p, to_string_sink, &out, nullptr);
    EXPECT_EQ(png_set_data(&p, 4, 4, 8, PNG_RGBA, px.data()), -1);
    /* Arguments it cannot write. */
    png_writer_init(&p, nullptr, nullptr);
    png_writer_open(&p, to_string_sink, &out, nullptr);
    EXPECT_EQ(png_set_data(&p, 0, 4, 8, PNG_RGBA, px.data()), -1);
    EXPECT_EQ(png_set_data(&p, 4, 4, 16, PNG_RGBA, px.data()), -1);
    EXPECT_EQ(png_set_data(&p, 4, 4, 8, 5, px.data()), -1);
    EXPECT_EQ(png_set_data(&p, 4, 4, 8, PNG_RGBA, nullptr), -1);

    /* To a file: the file holds the picture after close. */
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    int fd = dup(fileno(f));
    png_writer_init(&p, nullptr, nullptr);
    ASSERT_EQ(png_writer_open(&p, nullptr, nullptr, f), 0);
    ASSERT_EQ(png_set_data(&p, 4, 4, 8, PNG_RGBA, px.data()), 0);
    ASSERT_EQ(png_writer_close(&p), 0);
    std::string bytes(4096, 0);
    ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
    close(fd);
    ASSERT_GT(got, 0);
    bytes.resize((size_t)got);
    png_picture pic = png_decode(bytes);
    ASSERT_TRUE(pic.ok);
    EXPECT_EQ(pic.pixels, px);
}

TEST(PngResize, DoublingUniformAndBlends)
{
    /* 80 x 60 doubled is 160 x 120; a uniform picture stays exactly uniform. */
    Rgba src(80, 60), dst(160, 120);
    for (int y = 0; y < 60; y++)
        for (int x = 0; x < 80; x++)
            memcpy(src.at(x, y), "\x11\xee\x80\x5a", 4);
    ASSERT_EQ(png_resize_bilinear(&src.img, &dst.img), VX_OK);
    for (int y = 0; y < 120; y++)
        for (int x = 0; x < 160; x++)
            ASSERT_EQ(memcmp(dst.at(x, y), "\x11\xee\x80\x5a", 4), 0) << x << "," << y;

    /* One bright pixel: its 2 x 2 block is 3/4 itself and 1/4 each dark
     * neighbour in each direction, so 9/16 of it; the block's edge
     * neighbours get 3/16, the diagonal 1/16. */
    Rgba one(4, 4), big(8, 8);
    one.at(1, 1)[0] = 160;
    ASSERT_EQ(png_resize_bilinear(&one.img, &big.img), VX_OK);
    struct Px {
        int x, y, value;
    } expect[] = {{2, 2, 90}, {3, 3, 90}, {2, 3, 90}, {1, 2, 30}, {2, 1, 30}, {1, 1, 10}, {4, 4, 10}, {5, 5, 0}};
    for (const Px &e : expect)
        EXPECT_EQ(big.at(e.x, e.y)[0], e.value) << e.x << "," << e.y;

    /* The picture the service serves: 8-bit RGBA read back unchanged. */
    std::vector<unsigned char> packed(big.img.data, big.img.data + 8 * 8 * 4);
    png_picture pic = png_decode(encode(8, 8, PNG_RGBA, packed));
    ASSERT_TRUE(pic.ok);
    EXPECT_EQ(pic.pixels, packed);
}

TEST(PngResize, AnySizeStaysInsideTheDestination)
{
    /* Sizes whose rounded-down step would take more samples than the
     * destination has rows or columns, and plain reductions. ASan reports
     * any write outside the destination. */
    struct Case {
        int sw, sh, dw, dh;
    } cases[] = {{1, 1, 1000, 7}, {1, 1, 3, 1500}, {3, 7, 1000, 999}, {640, 480, 7, 3}, {5, 5, 5, 5}, {80, 60, 160, 120}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        Rgba src(c.sw, c.sh), dst(c.dw, c.dh);
        memset(src.img.data, 200, vx_image_buffer_size(&src.img));
        ASSERT_EQ(png_resize_bilinear(&src.img, &dst.img), VX_OK);
        EXPECT_EQ(dst.at(c.dw - 1, c.dh - 1)[0], 200); /* the last pixel is filled too */
    }
    Rgba a(4, 4);
    VX_Image grey = {}, empty = {};
    CreateVxImPad(&grey, VX_IMG_GREY8, 1, 4, 4, 0, 0);
    EXPECT_EQ(png_resize_bilinear(&a.img, &grey), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(png_resize_bilinear(&a.img, &empty), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(png_resize_bilinear(nullptr, &a.img), VX_ILLEGAL_ARGUMENT);
    FreeVxIm(&grey);
}

} // namespace
