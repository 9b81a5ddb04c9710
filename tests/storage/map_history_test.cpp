/* The stored 5-minute maps: slots by time, cell averages, damaged slots,
 * persistence, and the store taking the 5-minute live map once per slot. */
#include "storage/store_support.h"

#include "analysis/heatmap.h"

#include <fcntl.h>
#include <unistd.h>

namespace
{

// Cell i of a slot's map gets t/300 + 7i, truncated to a byte, so maps stored for different slot
// times differ.
std::vector<unsigned char> pattern(uint32_t t, int n)
{
    std::vector<unsigned char> v((size_t)n);
    for (int i = 0; i < n; i++)
        v[(size_t)i] = (unsigned char)(t / 300 + (uint32_t)i * 7);
    return v;
}

TEST_F(StoreTest, MapHistorySlotsAreFoundByTimeOnly)
{
    map_history h;
    // A 640 by 480 camera is expected to get an 80 by 60 grid, 8 pixels per cell each way, hence
    // the 4800 cells passed to store and read.
    ASSERT_EQ(map_history_open(&h, 640, 480), 0);
    const uint32_t t = k_t0 + 300;
    ASSERT_EQ(map_history_store(&h, t, 1500, pattern(t, 4800).data()), 0);

    map_history_slot hdr;
    std::vector<unsigned char> cells(4800);
    ASSERT_EQ(map_history_read(&h, t, &hdr, cells.data()), 0);
    EXPECT_EQ(cells, pattern(t, 4800));
    EXPECT_EQ(hdr.width, 80u);
    EXPECT_EQ(hdr.height, 60u);
    EXPECT_EQ(hdr.image_width, 640u);
    EXPECT_EQ(hdr.image_height, 480u);
    EXPECT_EQ(hdr.weight, 1500u);
    EXPECT_EQ(hdr.time, t);
    EXPECT_EQ(map_history_time_at(&h, map_history_index(t)), t);
    /* The same slot five days on, a neighbour, and time 0 are not this map. */
    EXPECT_EQ(map_history_index(t + 1440 * 300), map_history_index(t));
    EXPECT_EQ(map_history_read(&h, t + 1440 * 300, &hdr, nullptr), -1);
    EXPECT_EQ(map_history_read(&h, t + 300, &hdr, nullptr), -1);
    // Damaged slots report time 0 (see the next test), so asking for time 0 must not match an
    // empty slot.
    EXPECT_EQ(map_history_read(&h, 0, &hdr, nullptr), -1);

    /* Kept across a close (the file is on flash), replaced by the next ring turn. */
    map_history_close(&h);
    ASSERT_EQ(map_history_open(&h, 640, 480), 0);
    ASSERT_EQ(map_history_read(&h, t, &hdr, nullptr), 0);
    ASSERT_EQ(map_history_store(&h, t + 1440 * 300, 9, pattern(t + 1440 * 300, 4800).data()), 0);
    EXPECT_EQ(map_history_read(&h, t, &hdr, nullptr), -1);
    ASSERT_EQ(map_history_read(&h, t + 1440 * 300, &hdr, cells.data()), 0);
    EXPECT_EQ(cells, pattern(t + 1440 * 300, 4800));
    map_history_close(&h);

    /* A camera with another frame height gets a new, empty file. */
    ASSERT_EQ(map_history_open(&h, 640, 360), 0);
    // 640 by 360 gives 80 by 45, so 3600 cells; the map written under 480 lines is not read back.
    EXPECT_EQ(map_history_read(&h, t + 1440 * 300, &hdr, nullptr), -1);
    EXPECT_EQ(map_history_store(&h, t, 1, pattern(t, 3600).data()), 0);
    EXPECT_EQ(map_history_read(&h, t, &hdr, nullptr), 0);
    map_history_close(&h);
}

TEST_F(StoreTest, HalfWrittenOrDamagedMapSlotsReadAsEmpty)
{
    map_history h;
    ASSERT_EQ(map_history_open(&h, 640, 480), 0);
    const uint32_t t = k_t0;
    ASSERT_EQ(map_history_store(&h, t, 300, pattern(t, 4800).data()), 0);
    // On disk each slot is a 28-byte header followed by 4800 one-byte cells, so slot k starts at k
    // * 4828; the cases put the weight at byte 20, the time at byte 24 and the cells from byte 28.
    const off_t slot = (off_t)map_history_index(t) * (4800 + 28);
    int fd = ::open(host(MAP_HISTORY_FILE).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct Case {
        const char *what;
        off_t offset;
        uint32_t word;
    } cases[] = {
        {"time zeroed while rewritten", 24, 0},
        {"weight changed", 20, 301},
        {"a cell changed", 28 + 4000, 0xffffffff},
    };
    // Each case changes one 32-bit word behind the open history, expects an empty slot with time
    // 0, then restores the word and expects the slot to read again.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        uint32_t old;
        ASSERT_EQ(pread(fd, &old, 4, slot + k.offset), 4);
        ASSERT_EQ(pwrite(fd, &k.word, 4, slot + k.offset), 4);
        map_history_slot hdr;
        EXPECT_EQ(map_history_read(&h, t, &hdr, nullptr), -1);
        EXPECT_EQ(map_history_time_at(&h, map_history_index(t)), 0u);
        ASSERT_EQ(pwrite(fd, &old, 4, slot + k.offset), 4);
        EXPECT_EQ(map_history_read(&h, t, &hdr, nullptr), 0);
    }
    ::close(fd);
    map_history_close(&h);
}

TEST(MapHistory, CellAveragesArePerFrameAndCapped)
{
    heatmap *m = heatmap_new(4, 1);
    ASSERT_NE(m, nullptr);
    uint32_t *cells = heatmap_cells(m);
    cells[0] = 0;
    cells[1] = 1499;
    cells[2] = 255 * 300;
    cells[3] = 300 * 300;
    unsigned char out[4];
    // Each sum is divided by the frame count and truncated, then capped at 255: 1499 / 300 gives
    // 4, and 300 * 300 / 300 gives 300, capped to 255.
    m->count = 300;
    map_history_average(m, out);
    EXPECT_EQ((std::vector<int>(out, out + 4)), (std::vector<int>{0, 4, 255, 255}));
    m->count = 0;
    map_history_average(m, out);
    EXPECT_EQ((std::vector<int>(out, out + 4)), (std::vector<int>{0, 0, 0, 0}));
    heatmap_free(m);
}

TEST_F(StoreTest, StoreKeepsTheFiveMinuteLiveMapOncePerSlot)
{
    hmpdata *c = open(k_t0 - 100);
    hmpdata_live_init(c);
    heatmap *m = hmpdata_live_map(c, 1);
    map_history_slot hdr;
    std::vector<unsigned char> cells(4800);

    /* Nothing accumulated yet: the slot stays empty. */
    hmpdata_history_update(c, k_t0 + 2);
    EXPECT_EQ(map_history_read(&c->history, k_t0, &hdr, nullptr), -1);

    // With 1500 frames, cell 0 averages 300000 / 1500 = 200 and cell 4799 averages 5999 / 1500 =
    // 3.99, truncated to 3.
    m->count = 1500;
    heatmap_cells(m)[0] = 1500 * 200;
    heatmap_cells(m)[4799] = 1500 * 3 + 1499;
    hmpdata_history_update(c, k_t0 + 299); /* not due: same slot */
    EXPECT_EQ(map_history_read(&c->history, k_t0, &hdr, nullptr), -1);
    // Crossing k_t0 + 300 stores the live map under that boundary time, with the frame count as
    // weight.
    hmpdata_history_update(c, k_t0 + 304);
    ASSERT_EQ(map_history_read(&c->history, k_t0 + 300, &hdr, cells.data()), 0);
    EXPECT_EQ(hdr.weight, 1500u);
    EXPECT_EQ(cells[0], 200);
    EXPECT_EQ(cells[4799], 3);
    EXPECT_EQ(cells[1], 0);
    heatmap_cells(m)[0] = 0;
    // A second update in the same slot leaves the stored map alone, though the live cell 0 is now
    // 0.
    hmpdata_history_update(c, k_t0 + 310);
    ASSERT_EQ(map_history_read(&c->history, k_t0 + 300, &hdr, cells.data()), 0);
    EXPECT_EQ(cells[0], 200);
}

} // namespace
