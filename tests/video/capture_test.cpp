/* Capture pacing on the 20 frames-per-second grid and the luma conversion. */
#include "video/capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Call {
    long now_sec, now_usec; /* when the caller arrives */
    long sleep;             /* expected sleep */
    int next_sec, next_usec; /* expected next request time afterwards */
};

void run(cap_handle *cap, const std::vector<Call> &calls)
{
    for (size_t k = 0; k < calls.size(); k++) {
        const Call &c = calls[k];
        EXPECT_EQ(cap_pace(cap, c.now_sec, c.now_usec), c.sleep) << "call " << k;
        EXPECT_EQ(cap->next_sec, c.next_sec) << "call " << k;
        EXPECT_EQ(cap->next_usec, c.next_usec) << "call " << k;
    }
}

TEST(CapturePacing, FirstFetchStartsTheGridAtNow)
{
    cap_handle cap = {nullptr, 640, 480, 0, 20, 0, 0, nullptr};
    run(&cap, {{1000, 300000, 0, 1000, 350000}, {1000, 310000, 40000, 1000, 400000}});
}

TEST(CapturePacing, LateCallerCatchesUpOnTheSameGrid)
{
    /* Grid point T = 1000.500000; the caller arrives 120 ms late. */
    cap_handle cap = {nullptr, 640, 480, 0, 20, 1000, 500000, nullptr};
    run(&cap, {
                  {1000, 620000, 0, 1000, 550000},
                  {1000, 620100, 0, 1000, 600000},
                  {1000, 620200, 0, 1000, 650000},
                  {1000, 620300, 29700, 1000, 700000}, /* sleeps until T + 150 ms */
              });
}

TEST(CapturePacing, OneSecondLateRestartsTheGrid)
{
    cap_handle cap = {nullptr, 640, 480, 0, 20, 1000, 500000, nullptr};
    run(&cap, {
                  {1001, 499999, 0, 1000, 550000},  /* 999.999 ms late: catches up */
                  {1002, 50000, 0, 1002, 100000},   /* 1.5 s late: new grid at now */
              });
}

TEST(CapturePacing, GridCrossesSecondBoundaries)
{
    cap_handle cap = {nullptr, 640, 480, 0, 20, 1000, 980000, nullptr};
    run(&cap, {
                  {1000, 970000, 10000, 1001, 30000},
                  {1001, 0, 30000, 1001, 80000},
              });
}

/* Odd sizes too: the vectorised loop's tail must be right. The source is
 * left as delivered (the camera's picture streams read the same frame). */
TEST(CaptureLuma, OddBytesBecomeThePixelsAndTheFrameStays)
{
    for (int pixels : {640 * 480, 1, 15, 33, 1001}) {
        std::vector<unsigned char> frame(pixels * 2);
        for (size_t k = 0; k < frame.size(); k++)
            frame[k] = (unsigned char)(k % 2 ? (k / 2) * 7 % 251 : 128);
        std::vector<unsigned char> before = frame, luma(pixels + 1, 0xEE);
        cap_luma_copy(frame.data(), luma.data(), pixels);
        for (int k = 0; k < pixels; k++)
            ASSERT_EQ(luma[k], before[2 * k + 1]) << pixels << " at " << k;
        EXPECT_EQ(luma[pixels], 0xEE) << "written past the end";
        EXPECT_EQ(frame, before);
    }
}

/* The saved background model's fingerprint: the same source and size give
 * the same value (an unset source is the synthetic scene); another source or
 * size another one. */
TEST(CaptureFingerprint, FollowsTheSourceAndTheSize)
{
    const char *old = getenv("VIRU_CAPTURE");
    std::string kept = old ? old : "";
    auto fingerprint = [](const char *source, int w, int h) {
        if (source)
            setenv("VIRU_CAPTURE", source, 1);
        else
            unsetenv("VIRU_CAPTURE");
        return cap_source_fingerprint(w, h);
    };
    const uint64_t synthetic = fingerprint("synthetic", 640, 480);
    EXPECT_EQ(fingerprint(nullptr, 640, 480), synthetic);
    EXPECT_EQ(fingerprint("", 640, 480), synthetic);
    const uint64_t file = fingerprint("file:/videos/lane.mp4", 640, 480);
    EXPECT_EQ(fingerprint("file:/videos/lane.mp4", 640, 480), file);
    for (uint64_t other : {fingerprint("synthetic", 640, 360), fingerprint("synthetic:2", 640, 480),
                           fingerprint("file:/videos/walkway.mp4", 640, 480), file})
        EXPECT_NE(other, synthetic);
    EXPECT_NE(fingerprint("file:/videos/lane.mp4", 640, 360), file);
    if (old)
        setenv("VIRU_CAPTURE", kept.c_str(), 1);
    else
        unsetenv("VIRU_CAPTURE");
}

} // namespace
