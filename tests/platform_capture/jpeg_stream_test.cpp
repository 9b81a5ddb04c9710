/* The JPEG picture stream of the capture library: real JPEG pictures of the
 * requested size from the same source as the analysis frames. */
#include "platform/lib/capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <turbojpeg.h>

namespace {

TEST(JpegStream, PicturesAreJpegOfTheRequestedSize)
{
    unsetenv("VIRU_CAPTURE");
    struct Case {
        const char *options;
        int w, h;
    } cases[] = {{"fps=5&resoultion=320x240", 320, 240}, {"resolution=160x120", 160, 120}, {"", 320, 240}};
    tjhandle dec = tjInitDecompress();
    for (const Case &c : cases) {
        capture_media_stream *s = capture_open_stream("image/jpeg", c.options);
        ASSERT_NE(s, nullptr) << c.options;
        for (int k = 0; k < 2; k++) {
            capture_frame *f = capture_get_frame(s);
            ASSERT_NE(f, nullptr);
            const unsigned char *d = (const unsigned char *)capture_frame_data(f);
            ASSERT_GT(capture_frame_size(f), 100u);
            EXPECT_EQ(d[0], 0xFF);
            EXPECT_EQ(d[1], 0xD8);
            int w = 0, h = 0, sub = 0, cs = 0;
            ASSERT_EQ(tjDecompressHeader3(dec, d, capture_frame_size(f), &w, &h, &sub, &cs), 0);
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
            capture_frame_free(f);
        }
        EXPECT_EQ(capture_close_stream(s), 0);
    }
    tjDestroy(dec);
}

TEST(JpegStream, OtherTypesAndBadSizesAreRefused)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(capture_open_stream("video/h264", ""), nullptr);
    EXPECT_EQ(capture_open_stream(nullptr, ""), nullptr);
    EXPECT_EQ(capture_open_stream("image/jpeg", "resolution=0x0"), nullptr);
    EXPECT_EQ(capture_open_stream("image/jpeg", "resolution=99999x10"), nullptr);
    EXPECT_EQ(capture_open_stream("image/jpeg", "resolution=320x240junk"), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(capture_get_frame(nullptr), nullptr);
    EXPECT_EQ(capture_close_stream(nullptr), -1);
}

} // namespace
