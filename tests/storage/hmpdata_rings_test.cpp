/* The ring updates: slot times and indices, gating, the 5-minute mean, heat
 * minutes, the 20-second tolerance and the people estimate. */
#include "storage/store_support.h"

namespace
{

/* The loop's storage step at `now`, in its order. */
void storage_step(hmpdata *c, time_t now)
{
    hmpdata_update_5min(c, now);
    hmpdata_update_20s(c, now);
    hmpdata_update_15min(c, now);
    hmpdata_update_1min(c, now);
}

TEST_F(StoreTest, RecordsLandAtTheirSlotIndexAndTheNextRingLengthReplacesThem)
{
    hmpdata *c = open(k_t0 + 7);
    uint32_t v[3];
    /* Gated: the slot the store opened in gets no record. */
    c->max20[0] = 11;
    hmpdata_update_20s(c, k_t0 + 19);
    EXPECT_EQ(hmpdata_ring_get(c, HMP_RING_SUPERRES, k_t0, v), -1);
    /* A call 7 s into a slot writes the slot's start; a second call in the
     * same slot does nothing. */
    hmpdata_update_20s(c, k_t0 + 27);
    c->max20[0] = 99;
    hmpdata_update_20s(c, k_t0 + 39);
    ASSERT_EQ(hmpdata_ring_get(c, HMP_RING_SUPERRES, k_t0 + 20, v), 0);
    EXPECT_EQ(v[0], 11u);
    std::vector<uint32_t> rec = store_record(words(HVALFILE_SUPERRES), ((k_t0 + 20) / 20) % 8640, 3);
    EXPECT_EQ(rec, (std::vector<uint32_t>{k_t0 + 20, 0, 11, 0, 0}));

    /* Two days later the same index belongs to the new slot; the old one
     * reads as empty. A skipped slot has no record. */
    const uint32_t later = k_t0 + 20 + 2 * 86400;
    hmpdata_update_20s(c, later);
    EXPECT_EQ(hmpdata_ring_get(c, HMP_RING_SUPERRES, k_t0 + 20, v), -1);
    ASSERT_EQ(hmpdata_ring_get(c, HMP_RING_SUPERRES, later, v), 0);
    EXPECT_EQ(v[0], 99u);
    EXPECT_EQ(hmpdata_ring_get(c, HMP_RING_SUPERRES, later - 20, v), -1);

    /* The coarser rings: one step 10 s into a quarter writes all three. */
    const uint32_t q = k_t0 + 2 * 86400 + 900;
    storage_step(c, q + 10);
    struct Case {
        int ring;
        const char *file, *copy;
        uint32_t index;
        int k;
    } cases[] = {
        {HMP_RING_HVAL, HVALFILE, HVALFILE_COPY, (q / 300) % 8928, 3},
        {HMP_RING_MIN, HVALMINFILE, HVALMINFILE_COPY, (q / 900) % 8928, 9},
        {HMP_RING_PEOPLE, HVALPEOPLEFILE, HVALPEOPLEFILE_COPY, (q / 60) % 133920, 3},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.file);
        uint32_t vals[9];
        EXPECT_EQ(hmpdata_ring_get(c, t.ring, q, vals), 0);
        EXPECT_EQ(store_record(words(t.file), t.index, t.k)[0], q);
        EXPECT_EQ(store_record(words(t.copy), t.index, t.k), store_record(words(t.file), t.index, t.k));
    }
}

TEST_F(StoreTest, HeatRecordIsTheMeanOfTheFifteenFineRecordsBeforeIt)
{
    /* Open at 09:55:01: the loop writes fine records 09:55:20 onwards. */
    hmpdata *c = open(k_t0 - 299);
    auto fine = [](uint32_t t, int r) { return (uint32_t)(((t - k_t0 + 3000) / 20 * (r + 3)) % 101); };
    for (uint32_t t = k_t0 - 280; t <= k_t0 + 300; t += 20) {
        for (int r = 0; r < 3; r++)
            c->max20[r] = fine(t, r);
        storage_step(c, t);
    }
    uint32_t v[3];
    ASSERT_EQ(hmpdata_ring_get(c, HMP_RING_HVAL, k_t0 + 300, v), 0);
    for (int r = 0; r < 3; r++) {
        uint32_t sum = 0;
        for (uint32_t t = k_t0; t <= k_t0 + 280; t += 20)
            sum += fine(t, r);
        EXPECT_EQ(v[r], sum / 15) << "region " << r;
    }
    /* The flash copy holds the same record. */
    uint32_t i = ((k_t0 + 300) / 300) % 8928;
    EXPECT_EQ(store_record(words(HVALFILE_COPY), i, 3), store_record(words(HVALFILE), i, 3));

    /* No fine record since the last heat record: zeros, not a division
     * fault, even over stale values. */
    hmpdata_update_5min(c, k_t0 + 600);
    uint32_t *stale = c->hval + (size_t)(((k_t0 + 900) / 300) % 8928) * 5;
    stale[0] = 7;
    stale[2] = stale[3] = stale[4] = 55;
    hmpdata_update_5min(c, k_t0 + 900);
    ASSERT_EQ(hmpdata_ring_get(c, HMP_RING_HVAL, k_t0 + 900, v), 0);
    EXPECT_EQ(v[0] + v[1] + v[2], 0u);
}

TEST_F(StoreTest, FineRecordsCountWithinTwentySecondsOfTheirSlot)
{
    hmpdata *c = open(k_t0);
    for (int r = 0; r < 3; r++)
        store_set_limits(c, r, 10, 50, 10, 50, 99);
    struct Case {
        int offset;
        bool counts;
    } cases[] = {{0, true}, {12, true}, {-12, true}, {20, true}, {-20, true}, {21, false}, {-21, false}};
    uint32_t t = k_t0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.offset);
        t += 900;
        /* One fine record, for the people minute ending at t and for the last
         * minute of the quarter ending at t. */
        store_put_fine(c, t - 40, (uint32_t)((int64_t)t - 40 + k.offset), 30, 60, 0);
        hmpdata_update_1min(c, t);
        hmpdata_update_15min(c, t);
        uint32_t people[3], minutes[9];
        ASSERT_EQ(hmpdata_ring_get(c, HMP_RING_PEOPLE, t, people), 0);
        ASSERT_EQ(hmpdata_ring_get(c, HMP_RING_MIN, t, minutes), 0);
        EXPECT_EQ(people[0], k.counts ? 30u : 0u);
        EXPECT_EQ(minutes[3], k.counts ? 1u : 0u); /* region 1: 60 > high_t */
        EXPECT_EQ(minutes[1], k.counts ? 1u : 0u); /* region 0: 30 is mid */
    }
}

TEST_F(StoreTest, HeatMinutesSplitEachQuarterIntoHighMidAndLow)
{
    hmpdata *c = open(k_t0);
    store_set_limits(c, 0, 20, 70, 0, 0, 0);
    store_set_limits(c, 1, 0, 40, 0, 0, 0);
    store_set_limits(c, 2, 50, 50, 0, 0, 0);
    const uint32_t t = k_t0 + 900;
    /* Per minute the largest of its three fine records decides. Minute 14
     * has no records at all. */
    const uint32_t heat[14] = {0, 20, 21, 70, 71, 100, 5, 45, 50, 51, 69, 40, 41, 1};
    for (int j = 0; j < 14; j++) {
        uint32_t m = k_t0 + 60 * j;
        store_put_fine(c, m, m, heat[j], heat[j], heat[j]);
        store_put_fine(c, m + 20, m + 20, heat[j] / 2, heat[j] / 2, heat[j] / 2);
        store_put_fine(c, m + 40, m + 40, 0, 0, 0);
    }
    hmpdata_update_15min(c, t);
    uint32_t v[9];
    ASSERT_EQ(hmpdata_ring_get(c, HMP_RING_MIN, t, v), 0);
    /* high is above high_t, mid above low_t only, the rest (and the empty
     * minute) low. */
    EXPECT_EQ((std::vector<uint32_t>(v, v + 3)), (std::vector<uint32_t>{2, 8, 5}));
    EXPECT_EQ((std::vector<uint32_t>(v + 3, v + 6)), (std::vector<uint32_t>{8, 5, 2}));
    EXPECT_EQ((std::vector<uint32_t>(v + 6, v + 9)), (std::vector<uint32_t>{5, 0, 10}));
    for (int r = 0; r < 3; r++)
        EXPECT_EQ(v[3 * r] + v[3 * r + 1] + v[3 * r + 2], 15u);
    EXPECT_EQ(log().find("does not sum up"), std::string::npos);
    uint32_t i = (t / 900) % 8928;
    EXPECT_EQ(store_record(words(HVALMINFILE_COPY), i, 9), store_record(words(HVALMINFILE), i, 9));
}

TEST(HmpdataPeople, PiecewiseLinearWithGuardedSegments)
{
    struct Case {
        int low_t, high_t, mid, high, max, h;
        uint16_t people;
    } cases[] = {
        /* low 20, high 70, people 3 / 8 / 12 */
        {20, 70, 3, 8, 12, 0, 0},
        {20, 70, 3, 8, 12, 19, 2},
        {20, 70, 3, 8, 12, 20, 3},
        {20, 70, 3, 8, 12, 45, 5},
        {20, 70, 3, 8, 12, 69, 7},
        {20, 70, 3, 8, 12, 70, 8},
        {20, 70, 3, 8, 12, 85, 10},
        {20, 70, 3, 8, 12, 100, 13}, /* the top reaches max_peop + 1 at 100 */
        /* high_t 100: the top segment has no width; 100 counts high_peop */
        {20, 100, 3, 8, 12, 99, 7},
        {20, 100, 3, 8, 12, 100, 8},
        {20, 120, 3, 8, 12, 100, 7},
        /* low_t 0: no first segment */
        {0, 50, 3, 8, 12, 0, 3},
        {0, 50, 3, 8, 12, 25, 5},
        /* high_t == low_t: no middle segment */
        {50, 50, 4, 8, 12, 49, 3},
        {50, 50, 4, 8, 12, 50, 8},
        {50, 50, 4, 8, 12, 75, 10},
        /* kept as 16 bits, without overflowing on the way */
        {10, 50, 100000, 100001, 100002, 9, (uint16_t)(9 * 100000 / 10)},
        {10, 50, 2000000000, 2000000000, 2000000000, 9, (uint16_t)1800000000u},
    };
    for (const Case &k : cases) {
        roi_region r = {};
        r.low_t = k.low_t;
        r.high_t = k.high_t;
        r.mid_peop = k.mid;
        r.high_peop = k.high;
        r.max_peop = k.max;
        EXPECT_EQ(hmpdata_people(&r, k.h), k.people) << k.low_t << "/" << k.high_t << " h=" << k.h;
    }
}

TEST_F(StoreTest, PeopleRecordTakesTheLargestFineValueOfItsMinute)
{
    hmpdata *c = open(k_t0);
    store_set_limits(c, 0, 20, 70, 3, 8, 12);
    store_set_limits(c, 1, 20, 100, 3, 8, 12);
    store_set_limits(c, 2, 20, 70, 3, 8, 12);
    const uint32_t t = k_t0 + 120;
    store_put_fine(c, t - 60, t - 60, 45, 100, 0);
    store_put_fine(c, t - 40, t - 40, 70, 10, 0);
    store_put_fine(c, t - 20, t - 20, 20, 10, 0);
    store_put_fine(c, t, t, 100, 100, 100); /* the next minute's */
    hmpdata_update_1min(c, t);
    uint32_t v[3];
    ASSERT_EQ(hmpdata_ring_get(c, HMP_RING_PEOPLE, t, v), 0);
    EXPECT_EQ(v[0], 8u);
    EXPECT_EQ(v[1], 8u);
    EXPECT_EQ(v[2], 0u);
    uint32_t i = (t / 60) % 133920;
    EXPECT_EQ(store_record(words(HVALPEOPLEFILE_COPY), i, 3), (std::vector<uint32_t>{t, 0, 8, 8, 0}));
}

} // namespace
