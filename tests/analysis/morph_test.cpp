/* The fast dilation against the plain definition, cell for cell. Apart
 * from the image record's tests (which need the camera-model table) so that
 * it also runs in the aarch64 build of the analysis tests. */
#include "analysis/vx_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(Morph, DilateEqualsThePlainNeighbourhoodMaximum)
{
    /* The fast dilation against the 3 x 3 maximum taken cell by cell, on
     * random maps of every edge shape (one row, one column, the service's
     * block map) with padded rows. */
    const int sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 5}, {80, 60}, {80, 45}};
    unsigned seed = 12345;
    for (const auto &sz : sizes) {
        const int w = sz[0], h = sz[1];
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        VX_Image src, dst;
        ASSERT_EQ(CreateVxImStride(&src, 9, 1, w, h, w + 5, 0, 0), VX_OK);
        ASSERT_EQ(CreateVxImStride(&dst, 9, 1, w, h, w + 3, 0, 0), VX_OK);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                seed = seed * 1103515245u + 12345u;
                /* mostly empty, as a foreground map is */
                src.data[y * src.stride + x] = (seed >> 24) < 200 ? 0 : (unsigned char)(seed >> 16);
            }
        ASSERT_EQ(dilate(&src, &dst), 0);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int want = 0;
                for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, h - 1); yy++)
                    for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, w - 1); xx++)
                        want = std::max(want, (int)src.data[yy * src.stride + xx]);
                ASSERT_EQ(dst.data[y * dst.stride + x], want) << x << "," << y;
            }
        FreeVxIm(&src);
        FreeVxIm(&dst);
    }
}

} // namespace
