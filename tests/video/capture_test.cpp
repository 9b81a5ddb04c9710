/* Capture pacing on the 20 frames-per-second grid and the in-place luma
 * conversion. */
#include "video/capture.h"

#include <gtest/gtest.h>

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
    cap_handle cap = {nullptr, 640, 480, 0, 20, 0, 0};
    run(&cap, {{1000, 300000, 0, 1000, 350000}, {1000, 310000, 40000, 1000, 400000}});
}

TEST(CapturePacing, LateCallerCatchesUpOnTheSameGrid)
{
    /* Grid point T = 1000.500000; the caller arrives 120 ms late. */
    cap_handle cap = {nullptr, 640, 480, 0, 20, 1000, 500000};
    run(&cap, {
                  {1000, 620000, 0, 1000, 550000},
                  {1000, 620100, 0, 1000, 600000},
                  {1000, 620200, 0, 1000, 650000},
                  {1000, 620300, 29700, 1000, 700000}, /* sleeps until T + 150 ms */
              });
}

TEST(CapturePacing, OneSecondLateRestartsTheGrid)
{
    cap_handle cap = {nullptr, 640, 480, 0, 20, 1000, 500000};
    run(&cap, {
                  {1001, 499999, 0, 1000, 550000},  /* 999.999 ms late: catches up */
                  {1002, 50000, 0, 1002, 100000},   /* 1.5 s late: new grid at now */
              });
}

TEST(CapturePacing, GridCrossesSecondBoundaries)
{
    cap_handle cap = {nullptr, 640, 480, 0, 20, 1000, 980000};
    run(&cap, {
                  {1000, 970000, 10000, 1001, 30000},
                  {1001, 0, 30000, 1001, 80000},
              });
}

TEST(CaptureLuma, OddBytesBecomeThePixelsInPlace)
{
    const int w = 640, h = 480;
    std::vector<unsigned char> frame(w * h * 2);
    for (size_t k = 0; k < frame.size(); k++)
        frame[k] = (unsigned char)(k % 2 ? (k / 2) * 7 % 251 : 128);
    std::vector<unsigned char> before = frame;
    cap_luma_in_place(frame.data(), w * h);
    EXPECT_EQ(frame[0], before[1]);
    EXPECT_EQ(frame[307199], before[614399]);
    for (int k = 0; k < w * h; k++)
        ASSERT_EQ(frame[k], before[2 * k + 1]) << k;
}

} // namespace
