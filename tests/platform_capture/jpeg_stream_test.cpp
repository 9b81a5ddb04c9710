/* The JPEG picture stream of the capture library: real JPEG pictures of the
 * requested size from the same source as the analysis frames; the snapshot
 * program that serves them to the web server. */
#include "platform/lib/capture.h"

#include "support/testroot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <turbojpeg.h>

namespace
{

TEST(JpegStream, PicturesAreJpegOfTheRequestedSize)
{
    // With no VIRU_CAPTURE the pictures come from the default synthetic source.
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
            // Every JPEG starts with the start-of-image marker 0xFF 0xD8.
            EXPECT_EQ(d[0], 0xFF);
            EXPECT_EQ(d[1], 0xD8);
            int w = 0, h = 0, sub = 0, cs = 0;
            // Reads only the JPEG header, to get the picture's width and height without decoding
            // it.
            ASSERT_EQ(tjDecompressHeader3(dec, d, capture_frame_size(f), &w, &h, &sub, &cs), 0);
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
            // Each frame is freed by the caller, two per stream here.
            capture_frame_free(f);
        }
        EXPECT_EQ(capture_close_stream(s), 0);
    }
    tjDestroy(dec);
}

TEST(JpegStream, OtherTypesAndBadSizesAreRefused)
{
    // Stderr is captured to keep the refusals out of the test output; only the null results are
    // checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(capture_open_stream("video/h264", ""), nullptr);
    EXPECT_EQ(capture_open_stream(nullptr, ""), nullptr);
    // A zero size, a width too large and trailing text after the size are all refused.
    EXPECT_EQ(capture_open_stream("image/jpeg", "resolution=0x0"), nullptr);
    EXPECT_EQ(capture_open_stream("image/jpeg", "resolution=99999x10"), nullptr);
    EXPECT_EQ(capture_open_stream("image/jpeg", "resolution=320x240junk"), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(capture_get_frame(nullptr), nullptr);
    EXPECT_EQ(capture_close_stream(nullptr), -1);
}

} // namespace

namespace
{

/* The snapshot program keeps the web server's picture, and none while the
 * image pages are switched off. */
TEST(SnapshotProgram, WritesAPictureUnlessPrivacyModeIsOn)
{
    std::string root = test_make_root();
    ASSERT_FALSE(root.empty());
    std::string file = root + "/var/run/snapshot.jpg";
    // Paths are single-quoted, so the temporary root and build path may contain spaces.
    std::string cmd = "VIRU_ROOT='" + root + "' '" + test_build_path("snapshot") + "' '" + file + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string jpeg = test_read_file(file);
    ASSERT_GT(jpeg.size(), 100u);
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");

    // Runs the package's privacy script with the mode and two further arguments, in the same root.
    auto privacy = [&](const char *mode) {
        std::string script = root + "/usr/local/packages/viru/modules/anon-gui/anon/privacy.sh";
        return system(("VIRU_ROOT='" + root + "' '" + script + "' " + mode + " x y").c_str());
    };
    ASSERT_EQ(privacy("on"), 0);
    ASSERT_EQ(system(cmd.c_str()), 0);
    // With privacy on the program still exits 0 but leaves the file empty.
    EXPECT_EQ(test_read_file(file), "");
    ASSERT_EQ(privacy("off"), 0);
    ASSERT_EQ(system(cmd.c_str()), 0);
    // Switching privacy off brings the picture back.
    EXPECT_GT(test_read_file(file).size(), 100u);
}

} // namespace
