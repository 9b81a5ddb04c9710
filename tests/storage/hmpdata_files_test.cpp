/* The store's files across restarts, reboots and mistakes: wrong sizes, the
 * flash copies, the live maps' 90 seconds, clearing, unusable files. */
#include "storage/store_support.h"

#include "analysis/heatmap.h"
#include "config/param.h"

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

namespace
{

long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

void write_junk(const std::string &path, size_t size)
{
    std::ofstream(path, std::ios::binary) << std::string(size, '\x5a');
}

/* An hour of the loop's storage steps from `from`, fine values from the time. */
void run_hour(hmpdata *c, uint32_t from)
{
    for (int r = 0; r < 3; r++)
        store_set_limits(c, r, 20, 70, 3, 8, 12);
    for (uint32_t t = from; t <= from + 3600; t += 20) {
        for (int r = 0; r < 3; r++)
            c->max20[r] = (t / 20 + 17 * r) % 101;
        hmpdata_update_5min(c, t);
        hmpdata_update_20s(c, t);
        hmpdata_update_15min(c, t);
        hmpdata_update_1min(c, t);
    }
}

struct ring_probe {
    int ring;
    uint32_t samptime;
    int k;
};
const ring_probe k_long_lived[] = {{HMP_RING_HVAL, 300, 3}, {HMP_RING_MIN, 900, 9}, {HMP_RING_PEOPLE, 60, 3}};

/* Every record of the long-lived rings between from and to, as read. */
std::vector<std::vector<uint32_t>> long_lived_records(hmpdata *c, uint32_t from, uint32_t to)
{
    std::vector<std::vector<uint32_t>> out;
    for (const ring_probe &p : k_long_lived)
        for (uint32_t t = from / p.samptime * p.samptime; t <= to; t += p.samptime) {
            uint32_t v[9];
            if (hmpdata_ring_get(c, p.ring, t, v) == 0)
                out.emplace_back(std::vector<uint32_t>{(uint32_t)p.ring, t, v[0], v[1], v[p.k - 1]});
        }
    return out;
}

TEST_F(StoreTest, FilesOfTheWrongSizeAreReplaced)
{
    struct Case {
        const char *path;
        long size;
    } cases[] = {
        {HVALFILE, HVAL_FILE_SIZE},
        {HVALFILE_COPY, HVAL_FILE_SIZE},
        {HVALMINFILE, HVALMIN_FILE_SIZE},
        {HVALMINFILE_COPY, HVALMIN_FILE_SIZE},
        {HVALPEOPLEFILE, HVALPEOPLE_FILE_SIZE},
        {HVALPEOPLEFILE_COPY, HVALPEOPLE_FILE_SIZE},
        {HVALFILE_SUPERRES, HVAL_SUPERRES_FILE_SIZE},
        /* a live-maps file of a 640 x 360 camera */
        {LIVEFILE, (3600 + 8) * 12 + 4},
    };
    for (const Case &k : cases)
        write_junk(host(k.path), k.path == std::string(LIVEFILE) ? (size_t)k.size : 100);
    hmpdata *c = open(k_t0);
    EXPECT_EQ(file_size(host(LIVEFILE)), (4800 + 8) * 12 + 4);
    for (const Case &k : cases) {
        if (k.path != std::string(LIVEFILE)) {
            EXPECT_EQ(file_size(host(k.path)), k.size) << k.path;
        }
    }
    EXPECT_NE(log().find("Livefile of wrong size (43300|57700), removing"), std::string::npos);
    /* Replaced empty: no junk record reads as a slot. */
    std::vector<uint32_t> w = words(HVALFILE);
    EXPECT_EQ(std::count(w.begin(), w.end(), 0u), (long)w.size());
    uint32_t v[3];
    EXPECT_EQ(hmpdata_ring_get(c, HMP_RING_HVAL, 0x5a5a5a5a / 300 * 300, v), -1);
}

TEST_F(StoreTest, RebootRestoresTheLongLivedRingsFromFlash)
{
    run_hour(open(k_t0), k_t0);
    std::vector<std::vector<uint32_t>> before = long_lived_records(c_.get(), k_t0, k_t0 + 3600);
    ASSERT_EQ(before.size(), 12u + 4u + 60u);
    close();
    reboot_tmp();
    hmpdata *c = open(k_t0 + 3700);
    EXPECT_EQ(long_lived_records(c, k_t0, k_t0 + 3600), before);
    /* The fine ring and the live maps start empty after a reboot. */
    uint32_t v[3];
    EXPECT_EQ(hmpdata_ring_get(c, HMP_RING_SUPERRES, k_t0 + 3600, v), -1);
    EXPECT_EQ(file_size(host(HVALFILE_SUPERRES)), HVAL_SUPERRES_FILE_SIZE);
}

TEST_F(StoreTest, FlashCopyDeletedWhileRunningIsRecreatedFromTmp)
{
    run_hour(open(k_t0), k_t0);
    for (const char *copy : {HVALFILE_COPY, HVALMINFILE_COPY, HVALPEOPLEFILE_COPY})
        ASSERT_EQ(unlink(host(copy).c_str()), 0);
    /* Records written meanwhile reach only /tmp; the failure is logged. */
    hmpdata_update_5min(c_.get(), k_t0 + 3900);
    hmpdata_update_15min(c_.get(), k_t0 + 4500);
    hmpdata_update_1min(c_.get(), k_t0 + 4500);
    EXPECT_NE(log().find("Failed open hvalfile copy"), std::string::npos);
    EXPECT_NE(log().find("Failed open hvalminfile copy"), std::string::npos);
    EXPECT_NE(log().find("Failed open hvalpeoplefile copy"), std::string::npos);
    std::vector<std::vector<uint32_t>> before = long_lived_records(c_.get(), k_t0, k_t0 + 4500);
    close();

    open(k_t0 + 4600);
    for (const char *copy : {HVALFILE_COPY, HVALMINFILE_COPY, HVALPEOPLEFILE_COPY})
        EXPECT_EQ(test_read_file(host(copy)), test_read_file(root_ + "/tmp/" + strrchr(copy, '/')));
    close();
    reboot_tmp();
    EXPECT_EQ(long_lived_records(open(k_t0 + 4700), k_t0, k_t0 + 4500), before);
}

TEST_F(StoreTest, LiveMapsSurviveOnlyARestartWithinNinetySecondsOfTheirSync)
{
    struct Case {
        uint32_t restart_after;
        bool kept;
    } cases[] = {{30, true}, {90, true}, {91, false}, {4000, false}};
    uint32_t base = k_t0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.restart_after);
        base += 10000; /* long after the last case's sync: every case starts empty */
        hmpdata *c = open(base);
        hmpdata_live_init(c);
        heatmap *m = hmpdata_live_map(c, 2);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->count, 0u);
        m->count = 40;
        heatmap_cells(m)[4799] = 1234;
        fflush(stdout);
        testing::internal::CaptureStdout();
        hmpdata_live_sync(c, base + 100);
        hmpdata_live_sync(c, base + 159); /* within the minute: nothing */
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Time to sync live data: "), 0u);
        EXPECT_EQ(out.find("Time to sync", 1), std::string::npos);
        EXPECT_EQ(*c->live_sync, base + 100);
        close();

        c = open(base + 100 + k.restart_after);
        m = hmpdata_live_map(c, 2);
        EXPECT_EQ(heatmap_cells(m)[4799], k.kept ? 1234u : 0u);
        EXPECT_EQ(m->count, k.kept ? 40u : 0u);
        EXPECT_EQ(*c->live_sync, k.kept ? base + 100 : base + 100 + k.restart_after);
        /* The restart writes the headers again and keeps the cells. */
        hmpdata_live_init(c);
        EXPECT_EQ(m->width * m->height, 4800u);
        EXPECT_EQ(m->window, 9000u);
        EXPECT_EQ(heatmap_cells(m)[4799], k.kept ? 1234u : 0u);
        close();
    }
}

TEST_F(StoreTest, ClearDeletesTheHistoryAndRestartsTheAnalysis)
{
    hmpdata *c = open(k_t0);
    run_hour(c, k_t0);
    param_changed(); /* start with the flag down */
    int cleared = cleared_count;
    hmpdata_clear(c);
    EXPECT_EQ(cleared_count, cleared + 1) << "the core's hook restarts the analysis";
    EXPECT_EQ(param_changed(), 0) << "the store itself writes no setting";
    for (const char *gone : {HVALFILE, HVALFILE_COPY, HVALMINFILE, HVALMINFILE_COPY, HVALPEOPLEFILE,
                             HVALPEOPLEFILE_COPY, MAP_HISTORY_FILE})
        EXPECT_EQ(file_size(host(gone)), -1) << gone;
    for (const char *kept : {HVALFILE_SUPERRES, LIVEFILE})
        EXPECT_GT(file_size(host(kept)), 0) << kept;
    EXPECT_NE(log().find("hmpdata_sync: hmpdata_clear"), std::string::npos);
    EXPECT_NE(log().find("hmpdata_sync: hmpdata_close"), std::string::npos);

    /* Until the restart the loop and the pages go on against a closed store. */
    uint32_t v[3];
    hmpdata_lock(c);
    EXPECT_EQ(hmpdata_live_map(c, 0), nullptr);
    hmpdata_unlock(c);
    hmpdata_update_5min(c, k_t0 + 4000);
    hmpdata_update_20s(c, k_t0 + 4000);
    hmpdata_update_15min(c, k_t0 + 4500);
    hmpdata_update_1min(c, k_t0 + 4500);
    hmpdata_live_sync(c, k_t0 + 4500);
    hmpdata_history_update(c, k_t0 + 4500);
    EXPECT_EQ(hmpdata_ring_get(c, HMP_RING_HVAL, k_t0 + 3600, v), -1);
    ASSERT_NE(c->mask, nullptr);
    EXPECT_EQ(c->mask[0], 1);

    close();
    EXPECT_TRUE(long_lived_records(open(k_t0 + 4600), k_t0, k_t0 + 3600).empty());
}

TEST_F(StoreTest, UnusableWorkingFolderFailsTheOpen)
{
    /* /tmp is a plain file: no working copy can be made. The open fails
     * with what it opened released, and the caller ends the service. */
    ASSERT_EQ(system(("rm -rf '" + root_ + "/tmp' && touch '" + root_ + "/tmp'").c_str()), 0);
    auto c = std::make_unique<hmpdata>();
    EXPECT_EQ(hmpdata_open(c.get(), 640, 480, k_t0), 1);
    EXPECT_NE(log().find("Couldn't open hvalfile at /tmp/hval.buf"), std::string::npos);
    hmpdata_close(c.get());
    EXPECT_EQ(c->hval, nullptr);
}

} // namespace
