/* The fast dilation and erosion against their plain definitions, cell for
 * cell. Apart from the image record's tests (which need the camera-model
 * table) so that it also runs in the aarch64 build of the analysis tests. */
#include "analysis/vx_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

/* The plain definitions, cell by cell: the 3 x 3 maximum and the 5-point
 * cross minimum (the erosion as it was first written); neighbours outside
 * the picture are left out. */
int plain_dilate(const VX_Image &src, int x, int y)
{
    int want = 0;
    for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, src.height - 1); yy++)
        for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, src.width - 1); xx++)
            want = std::max(want, (int)src.data[yy * src.stride + xx]);
    return want;
}
int plain_erode(const VX_Image &src, int x, int y)
{
    const int w = src.width, h = src.height;
    const unsigned char *row = src.data + y * src.stride;
    int v = row[x];
    if (x > 0)
        v = std::min(v, (int)row[x - 1]);
    if (x + 1 < w)
        v = std::min(v, (int)row[x + 1]);
    if (y > 0)
        v = std::min(v, (int)row[x - src.stride]);
    if (y + 1 < h)
        v = std::min(v, (int)row[x + src.stride]);
    return v;
}

TEST(Morph, FastMorphologyEqualsThePlainDefinition)
{
    /* Random maps of every edge shape (one row, one column, the service's
     * block map) with padded rows; mostly empty as a foreground map is, or
     * mostly full so that the erosion has something to keep. */
    const struct {
        const char *name;
        int (*fast)(const VX_Image *, VX_Image *);
        int (*plain)(const VX_Image &, int, int);
        unsigned empty_below; /* of 256: share of cells left at 0 */
    } ops[] = {{"dilate", dilate, plain_dilate, 200}, {"erode", erode, plain_erode, 40}};
    const int sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 5}, {80, 60}, {80, 45}, {83, 61}};
    unsigned seed = 12345;
    for (const auto &op : ops)
        for (const auto &sz : sizes) {
            const int w = sz[0], h = sz[1];
            SCOPED_TRACE(std::string(op.name) + " " + std::to_string(w) + " x " + std::to_string(h));
            VX_Image src, dst;
            ASSERT_EQ(CreateVxImStride(&src, 9, 1, w, h, w + 5, 0, 0), VX_OK);
            ASSERT_EQ(CreateVxImStride(&dst, 9, 1, w, h, w + 3, 0, 0), VX_OK);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    seed = seed * 1103515245u + 12345u;
                    src.data[y * src.stride + x] = (seed >> 24) < op.empty_below ? 0 : (unsigned char)(seed >> 16);
                }
            ASSERT_EQ(op.fast(&src, &dst), 0);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    ASSERT_EQ(dst.data[y * dst.stride + x], op.plain(src, x, y)) << x << "," << y;
            FreeVxIm(&src);
            FreeVxIm(&dst);
        }
}

} // namespace
