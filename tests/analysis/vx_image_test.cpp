/* Tests of the image record: header invariants and stride rule, buffer
 * ownership, erode/dilate, the rotation rule and the growable array. */
#include "analysis/vx_image.h"
#include "config/models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Status codes map to fixed texts, and any code outside the known set, here 24 and -1, gives an
// empty string rather than null, so a caller can print the result without a check.
TEST(VxImage, StatusTexts)
{
    EXPECT_STREQ(vx_status_text(VX_OK), "OK");
    EXPECT_STREQ(vx_status_text(VX_OUT_OF_MEMORY), "Out of memory");
    EXPECT_STREQ(vx_status_text(VX_ILLEGAL_ARGUMENT), "Illegal argument");
    EXPECT_STREQ(vx_status_text(VX_TOO_DEEP_RECURSION), "Too deep recursion");
    EXPECT_STREQ(vx_status_text(24), "");
    EXPECT_STREQ(vx_status_text(-1), "");
}

// One header request with its expected outcome; stride and buffer are compared only when the
// status is VX_OK.
struct HeaderCase {
    int type, channels, width, height, order, origin;
    int status, stride;
    size_t buffer; /* expected buffer size when accepted */
};

// Each accepted case is checked twice: the header-only call and the padded call must agree on
// stride, and the padded buffer must be exactly vx_image_buffer_size bytes of zeros; in the first
// case 963 bytes of row round up to a stride of 964, and two rows give 1928.
TEST(VxImage, HeaderInvariantsAndStride)
{
    const HeaderCase cases[] = {
        {0, 3, 321, 2, 0, 0, VX_OK, 964, 964 * 2},      /* 963 rounded up */
        {0, 3, 321, 2, 1, 0, VX_OK, 324, 324 * 2 * 3},  /* planar: one channel per row */
        {0, 3, 320, 2, 0, 0, VX_OK, 960, 960 * 2},
        {0, 3, 320, 2, 2, 1, VX_OK, 320, 320 * 2 * 3},  /* planar x3 of interleaved / 3 */
        {9, 1, 80, 60, 0, 0, VX_OK, 80, 80 * 60},
        {9, 1, 5, 3, 0, 4, VX_OK, 8, 8 * 3},            /* origin 4 accepted */
        {9, 1, 0, 0, 0, 0, VX_OK, 0, 0},
        {5, 2, 3, 1, 0, 0, VX_OK, 24, 24},
        {7, 1, 3, 1, 0, 0, VX_OK, 24, 24},
        {20, 3, 3, 1, 0, 0, VX_OK, 20, 20},
        {10, 3, 3, 1, 0, 0, VX_OK, 8, 8},               /* 16-bit packed */
        {14, 3, 3, 1, 0, 0, VX_OK, 12, 12},             /* 32-bit packed */
        {9, 3, 8, 8, 0, 0, VX_ILLEGAL_ARGUMENT, 0, 0},  /* grey needs 1 channel */
        {9, 1, 8, 8, 0, 2, VX_ILLEGAL_ARGUMENT, 0, 0},  /* origin 2 */
        {0, 4, 8, 8, 0, 0, VX_ILLEGAL_ARGUMENT, 0, 0},
        {2, 3, 8, 8, 0, 0, VX_ILLEGAL_ARGUMENT, 0, 0},
        {8, 1, 8, 8, 0, 0, VX_ILLEGAL_ARGUMENT, 0, 0},
        {14, 4, 8, 8, 0, 0, VX_ILLEGAL_ARGUMENT, 0, 0},
        {21, 1, 8, 8, 0, 0, VX_ILLEGAL_ARGUMENT, 0, 0},
        {-1, 1, 8, 8, 0, 0, VX_ILLEGAL_ARGUMENT, 0, 0},
        {4, 0, 8, 8, 0, 0, VX_ILLEGAL_ARGUMENT, 0, 0},  /* no channels */
        {9, 1, 8, 8, 4, 0, VX_ILLEGAL_ARGUMENT, 0, 0},  /* data order */
        {9, 1, -8, 8, 0, 0, VX_ILLEGAL_ARGUMENT, 0, 0},
        {9, 1, 8, -1, 0, 0, VX_ILLEGAL_ARGUMENT, 0, 0},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " ch " << c.channels << " w " << c.width
                                        << " order " << c.order << " origin " << c.origin);
        VX_Image img;
        // The two pointers are checked whatever the status, so a refused header also leaves data
        // and buffer null.
        ASSERT_EQ(CreateVxImHeader(&img, c.type, c.channels, c.width, c.height, c.order, c.origin), c.status);
        EXPECT_EQ(img.data, nullptr);
        EXPECT_EQ(img.buffer, nullptr);
        if (c.status != VX_OK)
            continue;
        EXPECT_EQ(img.stride, c.stride);
        // For the planar orders the size covers one plane per channel, as in 324 x 2 x 3, not
        // stride times height alone.
        EXPECT_EQ(vx_image_buffer_size(&img), c.buffer);
        EXPECT_EQ(img.full_width, c.width);
        EXPECT_EQ(img.full_height, c.height);

        VX_Image pad;
        // CreateVxImPad takes the same arguments as the header call and must yield the same
        // stride, with data pointing at the start of the owned buffer.
        ASSERT_EQ(CreateVxImPad(&pad, c.type, c.channels, c.width, c.height, c.order, c.origin), VX_OK);
        ASSERT_NE(pad.data, nullptr);
        EXPECT_EQ(pad.data, pad.buffer);
        EXPECT_EQ(pad.stride, c.stride);
        for (size_t i = 0; i < c.buffer; i++)
            ASSERT_EQ(pad.buffer[i], 0) << i; /* zero-filled, and ASan checks the size */
        FreeVxIm(&pad);
    }
}

// Element and pixel sizes follow from type and channel count; type 12 reports 0 bytes per element
// yet 2 per pixel, so pixel size cannot be taken as element size times channels.
TEST(VxImage, LayoutDerivedFromType)
{
    VX_Image img;
    ASSERT_EQ(CreateVxImHeader(&img, 6, 2, 4, 4, 0, 0), VX_OK);
    EXPECT_EQ(img.bytes_per_element, 4);
    EXPECT_EQ(img.bytes_per_pixel, 8);
    ASSERT_EQ(CreateVxImHeader(&img, 12, 3, 4, 4, 0, 0), VX_OK);
    EXPECT_EQ(img.bytes_per_element, 0);
    EXPECT_EQ(img.bytes_per_pixel, 2);
    ASSERT_EQ(CreateVxImHeader(&img, 9, 1, 4, 4, 0, 1), VX_OK);
    EXPECT_EQ(img.bytes_per_element, 1);
    EXPECT_EQ(img.bytes_per_pixel, 1);
    EXPECT_EQ(img.origin, 1);
}

// An explicit stride is kept as given when it holds a packed row: 10 pixels of 3 bytes need 30, so
// 30 passes unrounded, 29 and negative strides are refused, and the buffer is stride times height,
// 40 x 4 = 160.
TEST(VxImage, ExplicitStride)
{
    VX_Image img;
    ASSERT_EQ(CreateVxImStride(&img, 0, 3, 10, 4, 40, 0, 0), VX_OK);
    EXPECT_EQ(img.stride, 40);
    EXPECT_EQ(vx_image_buffer_size(&img), 160u);
    img.data[159] = 1; /* ASan: the buffer really is that large */
    FreeVxIm(&img);
    ASSERT_EQ(CreateVxImStride(&img, 0, 3, 10, 4, 30, 0, 0), VX_OK); /* exact row, no rounding */
    FreeVxIm(&img);
    EXPECT_EQ(CreateVxImStride(&img, 0, 3, 10, 4, 29, 0, 0), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(CreateVxImStride(&img, 9, 1, 10, 4, -4, 0, 0), VX_ILLEGAL_ARGUMENT);
    // The refused calls leave no allocation behind in the record.
    EXPECT_EQ(img.buffer, nullptr);
}

// Both constructors refuse a null record, while FreeVxIm returns 0 for null and for a record freed
// before, since freeing clears both pointers.
TEST(VxImage, NullAndDoubleFree)
{
    EXPECT_EQ(CreateVxImHeader(nullptr, 9, 1, 8, 8, 0, 0), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(CreateVxImPad(nullptr, 9, 1, 8, 8, 0, 0), VX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(FreeVxIm(nullptr), 0);

    VX_Image img;
    ASSERT_EQ(CreateVxImPad(&img, 9, 1, 8, 8, 0, 0), VX_OK);
    EXPECT_EQ(FreeVxIm(&img), 0);
    EXPECT_EQ(img.data, nullptr);
    EXPECT_EQ(img.buffer, nullptr);
    EXPECT_EQ(FreeVxIm(&img), 0);
}

// FreeVxIm clears data without releasing it; only memory held in buffer is owned, and here buffer
// stays null, so the stack frame survives.
TEST(VxImage, FreeLeavesForeignPixelsAlone)
{
    /* A header over a captured frame: freeing it must not free the frame. */
    unsigned char frame[64] = {};
    VX_Image img;
    ASSERT_EQ(CreateVxImHeader(&img, 9, 1, 8, 8, 0, 0), VX_OK);
    img.data = frame;
    EXPECT_EQ(FreeVxIm(&img), 0);
    EXPECT_EQ(img.data, nullptr);
    frame[0] = 1; /* still ours */
    EXPECT_EQ(frame[0], 1);
}

/* A grey image from rows of text digits: '0' -> 0, '9' -> 255, '5' -> 128. */
static VX_Image grey_from(const std::vector<const char *> &rows, int stride_extra = 0)
{
    // Width is taken from the first row, so every row must have the same length.
    int w = (int)strlen(rows[0]), h = (int)rows.size();
    VX_Image img;
    // stride_extra pads each row, so code under test has to step through img.stride rather than
    // width.
    EXPECT_EQ(CreateVxImStride(&img, 9, 1, w, h, w + stride_extra, 0, 0), VX_OK);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int d = rows[y][x] - '0';
            // Digits other than 9 and 5 are stored as their own value, so 1, 2 and 3 in the cases
            // are pixel levels 1, 2 and 3, and grey_to maps them back the same way.
            img.data[y * img.stride + x] = (unsigned char)(d == 9 ? 255 : d == 5 ? 128 : d);
        }
    return img;
}

static std::vector<std::string> grey_to(const VX_Image &img)
{
    std::vector<std::string> out;
    for (int y = 0; y < img.height; y++) {
        std::string row;
        for (int x = 0; x < img.width; x++) {
            int v = img.data[y * img.stride + x];
            row += (char)('0' + (v == 255 ? 9 : v == 128 ? 5 : v));
        }
        out.push_back(row);
    }
    return out;
}

struct MorphCase {
    const char *name;
    bool dilating;
    std::vector<const char *> in;
    std::vector<std::string> out;
};

// Dilation takes the maximum over the full 3x3 square, while erosion takes the minimum over a plus
// shape of the pixel and its four direct neighbours, as the cross case shows; neighbours outside
// the image are skipped rather than read as zero. The destination is prefilled with 7, so any
// pixel left unwritten would show.
TEST(VxImage, ErodeDilate)
{
    const MorphCase cases[] = {
        {"dilate single pixel", true, {"00000", "00000", "00900", "00000"}, {"00000", "09990", "09990", "09990"}},
        {"erode single pixel", false, {"00000", "00000", "00900", "00000"}, {"00000", "00000", "00000", "00000"}},
        {"dilate corner", true, {"9000", "0000", "0000"}, {"9900", "9900", "0000"}},
        {"dilate far corner", true, {"0000", "0000", "0009"}, {"0000", "0099", "0099"}},
        {"dilate edge", true, {"0000", "0900", "0000"}, {"9990", "9990", "9990"}},
        /* the corner pixel sees only itself, its right and its lower neighbour */
        {"erode corner keeps", false, {"9950", "9999", "9999"}, {"9500", "9950", "9999"}},
        {"erode cross not square", false, {"999", "919", "999"}, {"919", "111", "919"}},
        {"erode bottom edge", false, {"9999", "9999", "9939"}, {"9999", "9939", "9333"}},
        {"erode all ones", false, {"99", "99"}, {"99", "99"}},
        {"dilate max wins", true, {"1200", "0000", "0003"}, {"2220", "2233", "0033"}},
    };
    for (const MorphCase &c : cases) {
        SCOPED_TRACE(c.name);
        VX_Image src = grey_from(c.in, 3); /* padded rows: strides are honoured */
        VX_Image dst;
        ASSERT_EQ(CreateVxImPad(&dst, 9, 1, src.width, src.height, 0, 0), VX_OK);
        memset(dst.data, 7, vx_image_buffer_size(&dst));
        ASSERT_EQ(c.dilating ? dilate(&src, &dst) : erode(&src, &dst), 0);
        EXPECT_EQ(grey_to(dst), c.out);
        FreeVxIm(&src);
        FreeVxIm(&dst);
    }
}

// Both functions return -1 for null images, a size mismatch, the same image as source and
// destination, a non-grey source and a source without pixels, and 0 otherwise.
TEST(VxImage, MorphRefusesBadArguments)
{
    VX_Image a, b, c, colour;
    ASSERT_EQ(CreateVxImPad(&a, 9, 1, 4, 4, 0, 0), VX_OK);
    ASSERT_EQ(CreateVxImPad(&b, 9, 1, 4, 4, 0, 0), VX_OK);
    ASSERT_EQ(CreateVxImPad(&c, 9, 1, 4, 5, 0, 0), VX_OK);
    ASSERT_EQ(CreateVxImPad(&colour, 0, 3, 4, 4, 0, 0), VX_OK);
    for (auto fn : {erode, dilate}) {
        EXPECT_EQ(fn(nullptr, &b), -1);
        EXPECT_EQ(fn(&a, nullptr), -1);
        EXPECT_EQ(fn(&a, &c), -1);      /* heights differ */
        EXPECT_EQ(fn(&a, &a), -1);      /* in place would read its own output */
        EXPECT_EQ(fn(&colour, &b), -1); /* not grey */
        EXPECT_EQ(fn(&a, &b), 0);
    }
    VX_Image bare;
    ASSERT_EQ(CreateVxImHeader(&bare, 9, 1, 4, 4, 0, 0), VX_OK);
    EXPECT_EQ(erode(&bare, &b), -1); /* no pixels */
    for (VX_Image *img : {&a, &b, &c, &colour})
        FreeVxIm(img);
}

// "180" and "180 degrees" count as rotated, while "18", other angles, empty text and null give 0;
// null is accepted for all three arguments.
TEST(VxImage, RotationRule)
{
    struct {
        const char *rotation, *prod, *firmware;
        int rotated;
    } cases[] = {
        {"180", "", "", 1},
        {"180 degrees", "M1065", "9.80.1", 1},
        {"0", "", "", 0},
        {"90", "", "", 0},
        {"270", "", "", 0},
        {"", "", "", 0},
        {nullptr, nullptr, nullptr, 0},
        {"18", "", "", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vx_scene_rotation_of(c.rotation, c.prod, c.firmware), c.rotated)
            << (c.rotation ? c.rotation : "(null)");
}

// Capacity starts at 4 from 0, stays put when the wanted count fits, and otherwise doubles from
// its current value until it holds the count, 8 to 64 for 33; the contents survive each
// reallocation.
TEST(VxImage, ArrayReserveGrowth)
{
    int cap = 0;
    void *arr = nullptr;
    ASSERT_EQ(vx_array_reserve(&cap, 1, sizeof(int), &arr), VX_OK);
    EXPECT_EQ(cap, 4); /* starts from 4 */
    ASSERT_NE(arr, nullptr);
    ((int *)arr)[3] = 42;
    ASSERT_EQ(vx_array_reserve(&cap, 4, sizeof(int), &arr), VX_OK);
    EXPECT_EQ(cap, 4); /* not above the capacity: nothing happens */
    ASSERT_EQ(vx_array_reserve(&cap, 5, sizeof(int), &arr), VX_OK);
    EXPECT_EQ(cap, 8);
    ASSERT_EQ(vx_array_reserve(&cap, 33, sizeof(int), &arr), VX_OK);
    EXPECT_EQ(cap, 64); /* doubles until it holds the wanted count */
    EXPECT_EQ(((int *)arr)[3], 42);
    ((int *)arr)[63] = 7;
    free(arr);

    // From 3 the doubling goes 6 then 12 to hold 7, and with 1-byte elements the malloc of 3 bytes
    // matches the stated capacity.
    cap = 3;
    arr = malloc(3);
    ASSERT_EQ(vx_array_reserve(&cap, 7, 1, &arr), VX_OK);
    EXPECT_EQ(cap, 12); /* doubling starts from the current capacity */
    free(arr);
}

TEST(VxImage, ArrayReserveLimit)
{
    const size_t mib = 1u << 20;
    int cap = 0;
    void *arr = nullptr;
    ASSERT_EQ(vx_array_reserve(&cap, 8, mib, &arr), VX_OK); /* 8 MiB */
    void *kept = arr;
    /* 1023 elements round up to 1024 MiB = 2^30 bytes: refused, untouched */
    EXPECT_EQ(vx_array_reserve(&cap, 1023, mib, &arr), VX_OUT_OF_MEMORY);
    EXPECT_EQ(cap, 8);
    EXPECT_EQ(arr, kept);
    // Two thousand million 1-byte elements are refused too, being already above 2^30 bytes.
    EXPECT_EQ(vx_array_reserve(&cap, 2000000000, 1, &arr), VX_OUT_OF_MEMORY);
    // Capacity 8 already holds 2, so nothing is allocated and the huge element size is never
    // multiplied out.
    EXPECT_EQ(vx_array_reserve(&cap, 2, (size_t)1 << 30, &arr), VX_OK); /* wanted within capacity */
    int cap2 = 0;
    void *arr2 = nullptr;
    // A fresh array jumps straight to 4 elements, so a single 2^28-byte element already means 2^30
    // bytes and is refused, leaving arr2 null.
    EXPECT_EQ(vx_array_reserve(&cap2, 1, (size_t)1 << 28, &arr2), VX_OUT_OF_MEMORY); /* 4 x 2^28 */
    EXPECT_EQ(arr2, nullptr);
    EXPECT_EQ(vx_array_reserve(nullptr, 1, 1, &arr2), VX_ILLEGAL_ARGUMENT);
    free(arr);
}
