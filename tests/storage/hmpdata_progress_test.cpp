/* A restart of the service (every saved setting causes one) in the middle of
 * the store's slots: the samples before it still count, a slot that ended
 * while the service was down is still written, and nothing is written for a
 * slot the saved samples do not belong to. */
#include "storage/store_support.h"

#include <fstream>

namespace
{

/* The loop's storage step, with region 0's sampled value for the 20 s. */
void step(hmpdata *c, time_t now, uint32_t value)
{
    if (c->max20[0] < value)
        c->max20[0] = value;
    hmpdata_update_5min(c, now);
    hmpdata_update_20s(c, now);
    hmpdata_update_15min(c, now);
    hmpdata_update_1min(c, now);
}

/* Steps every 20 s from `from` up to (not including) `to`, value v. */
void run(hmpdata *c, uint32_t from, uint32_t to, uint32_t v)
{
    for (uint32_t t = from; t < to; t += 20)
        step(c, t, v);
}

TEST_F(StoreTest, ASlotSpanningARestartKeepsTheSamplesFromBeforeIt)
{
    struct Case {
        const char *what;
        uint32_t stop, start; /* seconds after k_t0 */
        bool heat_kept;       /* the 5-minute record of k_t0 + 300 holds the samples before the stop */
    } cases[] = {
        {"restart inside the slot", 125, 135, true},
        {"restart across the slot's end", 285, 305, true},
        {"down for longer than a slot", 285, 905, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        close();
        root_ = test_make_root();
        ASSERT_FALSE(root_.empty());
        test_use_root(root_);
        hmpdata *c = open(k_t0 + 5);
        /* 60 before the stop, 30 after the start. */
        run(c, k_t0 + 5, k_t0 + k.stop, 60);
        close();
        c = open(k_t0 + k.start);
        run(c, k_t0 + k.start, k_t0 + 1210, 30);
        uint32_t v[3];
        int got = hmpdata_ring_get(c, HMP_RING_HVAL, k_t0 + 300, v);
        if (k.heat_kept) {
            ASSERT_EQ(got, 0);
            EXPECT_GE(v[0], 30u + 5u) << "the samples before the restart were lost";
        } else {
            /* The slot ended long before the start: no record made up for it,
             * and none of the old samples in the slots after. */
            EXPECT_EQ(got, -1);
            ASSERT_EQ(hmpdata_ring_get(c, HMP_RING_HVAL, k_t0 + 1200, v), 0);
            EXPECT_EQ(v[0], 30u);
        }
        /* Every people minute from the first whole one to the end is there
         * when the restart fit inside the next minute. */
        int missing = 0;
        for (uint32_t m = k_t0 + 60; m < k_t0 + 1200; m += 60)
            missing += hmpdata_ring_get(c, HMP_RING_PEOPLE, m, v) != 0;
        if (k.heat_kept) {
            EXPECT_EQ(missing, 0);
        }
        close();
    }
}

TEST_F(StoreTest, UnfinishedSlotsAreTakenBackOnceAndNeverAfterAClear)
{
    hmpdata *c = open(k_t0 + 5);
    run(c, k_t0 + 5, k_t0 + 125, 60);
    close();
    const std::string file = host(HMPDATA_PROGRESS_FILE);
    ASSERT_FALSE(test_read_file(file).empty());

    /* A damaged file is read as nothing: the slot starts empty. */
    std::string bytes = test_read_file(file);
    bytes[10] ^= 1;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    c = open(k_t0 + 135);
    EXPECT_EQ(c->sum_count, 0u);
    EXPECT_TRUE(test_read_file(file).empty()) << "read once, then removed";
    run(c, k_t0 + 135, k_t0 + 205, 60);
    close();

    /* A good file is taken, and gone once taken. */
    c = open(k_t0 + 210);
    EXPECT_GT(c->sum_count, 0u);
    EXPECT_TRUE(test_read_file(file).empty());

    /* A clear leaves nothing to take back. */
    run(c, k_t0 + 210, k_t0 + 280, 60);
    hmpdata_clear(c);
    close();
    EXPECT_TRUE(test_read_file(file).empty());
}

} // namespace
