/* One capture, one picture: the frames a native stream captures are what the
 * camera's JPEG stream shows, and a file source stands where the camera's
 * clock says, so a restart does not rewind it. */
#include "platform/lib/camclock.h"
#include "platform/lib/capture.h"
#include "platform/lib/capture_share.h"
#include "support/testroot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

/* A camera root with the capture's folder, VIRU_CAPTURE set for the test. */
class CaptureShare : public testing::Test
{
  protected:
    void SetUp() override
    {
        root_ = test_temp_dir();
        ASSERT_FALSE(root_.empty());
        fs::create_directories(root_ + "/var/run/capture");
        test_use_root(root_);
    }
    void TearDown() override { unsetenv("VIRU_CAPTURE"); }

    std::vector<unsigned char> luma_of(const unsigned char *frame, int w, int h)
    {
        std::vector<unsigned char> y((size_t)w * h);
        for (size_t k = 0; k < y.size(); k++)
            y[k] = frame[2 * k + 1];
        return y;
    }
    /* The JPEG stream's next picture, decoded to grey. */
    std::vector<unsigned char> jpeg_picture(int w, int h)
    {
        std::string options = "resolution=" + std::to_string(w) + "x" + std::to_string(h);
        capture_media_stream *s = capture_open_stream("image/jpeg", options.c_str());
        EXPECT_NE(s, nullptr);
        capture_frame *f = s ? capture_get_frame(s) : nullptr;
        std::vector<unsigned char> grey((size_t)w * h);
        tjhandle d = tjInitDecompress();
        bool ok = f && tjDecompress2(d, (const unsigned char *)capture_frame_data(f), capture_frame_size(f),
                                     grey.data(), w, 0, h, TJPF_GRAY, 0) == 0;
        EXPECT_TRUE(ok);
        tjDestroy(d);
        capture_frame_free(f);
        capture_close_stream(s);
        return grey;
    }
    std::string root_;
};

/* Pixels that differ by more than 48 (a JPEG's error stays well below). */
int far_pixels(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
    int n = 0;
    for (size_t k = 0; k < a.size() && k < b.size(); k++)
        n += std::abs((int)a[k] - (int)b[k]) > 48;
    return n;
}

/* 2 x 2 means: the analysis frame at the snapshot's size. */
std::vector<unsigned char> halve(const std::vector<unsigned char> &y, int w, int h)
{
    std::vector<unsigned char> out((size_t)(w / 2) * (h / 2));
    for (int r = 0; r < h / 2; r++)
        for (int c = 0; c < w / 2; c++) {
            const unsigned char *p = &y[(size_t)2 * r * w + 2 * c];
            out[(size_t)r * (w / 2) + c] = (unsigned char)((p[0] + p[1] + p[w] + p[w + 1] + 2) / 4);
        }
    return out;
}

TEST_F(CaptureShare, TheJpegStreamShowsTheFrameCapturedLast)
{
    setenv("VIRU_CAPTURE", "synthetic:3,warmup=900", 1);
    capture_stream *s = capture_open_native(640, 480);
    ASSERT_NE(s, nullptr);
    const unsigned char *f = nullptr;
    for (int k = 0; k < 3; k++) {
        f = capture_get_image_native(s);
        ASSERT_NE(f, nullptr);
        usleep(100000);
    }
    std::vector<unsigned char> analysed = luma_of(f, 640, 480);

    capture_share_reader *reader = nullptr;
    capture_share_frame shared;
    ASSERT_TRUE(capture_share_read(&reader, 5.0, &shared));
    EXPECT_EQ(shared.index, 3u);
    EXPECT_EQ(shared.width, 640);
    EXPECT_EQ(shared.luma, analysed) << "the shared frame is the one the caller holds";

    /* A second capture in the same root keeps its frames to itself. */
    capture_stream *other = capture_open_native(640, 480);
    ASSERT_NE(other, nullptr);
    usleep(300000);
    ASSERT_NE(capture_get_image_native(other), nullptr);
    ASSERT_TRUE(capture_share_read(&reader, 5.0, &shared));
    EXPECT_EQ(shared.luma, analysed);
    capture_close_native(other);

    /* The snapshot's picture: the same frame at 320 x 240. */
    EXPECT_LT(far_pixels(jpeg_picture(320, 240), halve(analysed, 640, 480)), 30);

    /* Closed: the last frame stays readable while it is recent, then the
     * stream captures by itself again. */
    capture_close_native(s);
    EXPECT_TRUE(capture_share_read(&reader, 5.0, &shared));
    EXPECT_FALSE(capture_share_read(&reader, 0.0, &shared));
    capture_share_forget(reader);
}

TEST_F(CaptureShare, NothingIsPublishedWithoutTheFolder)
{
    fs::remove(root_ + "/var/run/capture");
    setenv("VIRU_CAPTURE", "synthetic", 1);
    capture_stream *s = capture_open_native(64, 48);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(capture_get_image_native(s), nullptr);
    capture_share_reader *reader = nullptr;
    capture_share_frame shared;
    EXPECT_FALSE(capture_share_read(&reader, 5.0, &shared));
    capture_share_forget(reader);
    capture_close_native(s);
    EXPECT_FALSE(fs::exists(root_ + "/var/run/capture"));
}

/* Where a live camera stands in a clip of `length_us`: the camera's clock
 * modulo the length. */
int64_t camera_position(int64_t length_us)
{
    timeval now;
    cam_clock_now(&now);
    int64_t t = (int64_t)now.tv_sec * 1000000 + now.tv_usec;
    return t % length_us;
}

int64_t circular_distance(int64_t a, int64_t b, int64_t length)
{
    int64_t d = std::llabs(a - b) % length;
    return std::min(d, length - d);
}

/* A 5-second clip of a moving ball at 10 fps: MPEG-4 with a keyframe every
 * 2.5 s when the encoder is installed (seeks land between keyframes), else
 * motion JPEG. Empty when neither can be made. */
std::string make_ball_clip(const std::string &dir)
{
    const std::string file = dir + "/ball.avi";
    for (const char *encoder : {"avenc_mpeg4 gop-size=25 bitrate=800000", "jpegenc"}) {
        std::string cmd = std::string("gst-launch-1.0 -q videotestsrc num-buffers=50 pattern=ball ! "
                                      "video/x-raw,width=320,height=240,framerate=10/1 ! ") +
                          encoder + " ! avimux ! filesink location=" + file + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0 && fs::exists(file) && fs::file_size(file) > 0)
            return file;
    }
    return "";
}

/* The restart the service makes after every saved setting: the file source
 * opened again stands where the camera's clock says (not at its start), and
 * the snapshot shows that same frame. */
TEST_F(CaptureShare, AFileSourceIsNotRewoundByARestartAndTheSnapshotFollowsIt)
{
    if (std::system("command -v gst-launch-1.0 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gst-launch-1.0 is not installed";
    std::string clip = make_ball_clip(root_);
    if (clip.empty())
        GTEST_SKIP() << "no encoder and muxer to make a test clip (avenc_mpeg4 or jpegenc, avimux)";
    const int64_t length = 5000000;
    setenv("VIRU_CAPTURE", ("file:" + clip).c_str(), 1);

    capture_stream *s = capture_open_native(320, 240);
    ASSERT_NE(s, nullptr);
    for (int k = 0; k < 5; k++)
        ASSERT_NE(capture_get_image_native(s), nullptr);
    capture_close_native(s);

    /* Start again where the clip's start is far away, so a rewind shows. */
    while (camera_position(length) < 1500000 || camera_position(length) > 3500000)
        usleep(50000);
    s = capture_open_native(320, 240);
    ASSERT_NE(s, nullptr);
    const unsigned char *f = capture_get_image_native(s);
    ASSERT_NE(f, nullptr);
    const int64_t expected = camera_position(length);
    std::vector<unsigned char> analysed = luma_of(f, 320, 240);

    capture_share_reader *reader = nullptr;
    capture_share_frame shared;
    ASSERT_TRUE(capture_share_read(&reader, 5.0, &shared));
    EXPECT_EQ(shared.index, 1u) << "a fresh publication after the restart";
    ASSERT_GE(shared.position_us, 0);
    EXPECT_LT(circular_distance(shared.position_us, expected, length), 700000)
        << "at " << shared.position_us << " us, the camera's clock says " << expected;
    EXPECT_EQ(shared.luma, analysed);
    EXPECT_LT(far_pixels(jpeg_picture(320, 240), analysed), 30);

    /* A second later the ball is elsewhere, and so is the snapshot. */
    const unsigned char *g = nullptr;
    for (int k = 0; k < 12; k++)
        ASSERT_NE(g = capture_get_image_native(s), nullptr);
    std::vector<unsigned char> later = luma_of(g, 320, 240);
    ASSERT_GT(far_pixels(later, analysed), 100) << "the ball did not move: the comparison proves nothing";
    EXPECT_LT(far_pixels(jpeg_picture(320, 240), later), 30);

    /* While the capture waits for the file's next frame (the service asks
     * twice as often as the clip has frames), the last one stays readable. */
    std::atomic<bool> done{false};
    std::thread service([&] {
        for (int k = 0; k < 20; k++)
            capture_get_image_native(s);
        done = true;
    });
    int reads = 0, failed = 0;
    while (!done) {
        reads++;
        failed += !capture_share_read(&reader, 5.0, &shared);
        usleep(37000);
    }
    service.join();
    EXPECT_GT(reads, 10);
    EXPECT_EQ(failed, 0) << "of " << reads << " reads";
    capture_share_forget(reader);
    capture_close_native(s);
}

} // namespace
