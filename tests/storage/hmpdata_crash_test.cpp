/* Crash safety: a writer killed at random moments never leaves a record that
 * mixes old and new contents, in "/tmp" or on flash, and the flash copies
 * bring the history back after a reboot.
 *
 * Each run of the writer starts one PERIOD after the previous one, so it
 * rewrites exactly the records the earlier runs wrote. Every value a run
 * writes is a function of the record's slot time (and of the run's start),
 * so a reader can tell for every record whether it is exactly what the
 * writer meant for its time. */
#include "storage/store_support.h"

#include "analysis/heatmap.h"

#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <iterator>

namespace
{

/* 930 days: a multiple of every ring's length (2, 5, 31 and 93 days). */
constexpr uint32_t k_period = 930u * 86400u;

roi_region limits(void)
{
    roi_region r = {};
    r.low_t = 20;
    r.high_t = 70;
    r.mid_peop = 3;
    r.high_peop = 8;
    r.max_peop = 12;
    return r;
}

/* Fine value of region r at t: in the quarter ending at Q, the first q
 * minutes (q from Q) are busy, the others quiet. Heat minutes then count
 * q high / mid per region, and every fine record of a minute is equal. */
uint32_t fine_value(uint32_t t, int r)
{
    uint32_t quarter_end = t / 900 * 900 + 900;
    uint32_t minute = (t % 900) / 60, q = (quarter_end / 900) % 13;
    bool busy = minute < q;
    static const uint32_t busy_v[3] = {90, 50, 90}, quiet_v[3] = {5, 5, 50};
    return busy ? busy_v[r] : quiet_v[r];
}

uint32_t map_weight(uint32_t t)
{
    return 100 + (t / 300) % 50;
}

unsigned char map_cell(uint32_t t, int i)
{
    return (unsigned char)(t / 300 + (uint32_t)i);
}

/* The writer: the loop's storage calls with a clock 20 s per step. It
 * reports on `progress` once open ('o') and after every quarter ('q'). */
[[noreturn]] void writer(uint32_t start, int progress)
{
    setpgid(0, 0);
    hmpdata *c = new hmpdata();
    hmpdata_open(c, 640, 480, start);
    hmpdata_live_init(c);
    if (write(progress, "o", 1) != 1)
        _exit(3);
    for (int r = 0; r < 3; r++)
        c->rois[r] = limits();
    for (uint32_t t = start;; t += 20) {
        for (int r = 0; r < 3; r++)
            c->max20[r] = fine_value(t, r);
        if (t % 300 == 0) {
            hmpdata_lock(c);
            heatmap *m = hmpdata_live_map(c, 1);
            m->count = map_weight(t);
            for (int i = 0; i < 4800; i++)
                heatmap_cells(m)[i] = map_cell(t, i) * m->count;
            hmpdata_unlock(c);
        }
        hmpdata_update_5min(c, t);
        hmpdata_update_20s(c, t);
        hmpdata_update_15min(c, t);
        hmpdata_update_1min(c, t);
        hmpdata_history_update(c, t);
        if (t % 900 == 0 && write(progress, "q", 1) != 1)
            _exit(3);
    }
}

/* Waits until the writer is open and has written `quarters` quarters. */
bool await_progress(int fd, int quarters)
{
    char ch;
    bool open = false;
    while (!open || quarters > 0) {
        if (read(fd, &ch, 1) != 1)
            return false;
        if (ch == 'o')
            open = true;
        else if (open)
            quarters--;
    }
    return true;
}

/* Start of the run that wrote slot time t. */
uint32_t run_start(uint32_t t)
{
    return k_t0 + (t - k_t0) / k_period * k_period;
}

std::vector<uint32_t> expected(int ring, uint32_t t)
{
    const uint32_t start = run_start(t);
    std::vector<uint32_t> v;
    roi_region lim = limits();
    switch (ring) {
    case HMP_RING_SUPERRES:
        for (int r = 0; r < 3; r++)
            v.push_back(fine_value(t, r));
        break;
    case HMP_RING_HVAL: /* fine records since the last heat record, this run's only */
        for (int r = 0; r < 3; r++) {
            uint32_t sum = 0, n = 0;
            for (uint32_t f = t - 300; f < t; f += 20)
                if (f > start) {
                    sum += fine_value(f, r);
                    n++;
                }
            v.push_back(sum / (n ? n : 1));
        }
        break;
    case HMP_RING_MIN: {
        uint32_t q = (t / 900) % 13;
        v = {q, 0, 15 - q, 0, q, 15 - q, q, 15 - q, 0};
        break;
    }
    case HMP_RING_PEOPLE:
        for (int r = 0; r < 3; r++)
            v.push_back(hmpdata_people(&lim, (int)fine_value(t - 60, r)));
        break;
    }
    return v;
}

struct ring_file {
    int ring;
    const char *path;
    uint32_t samptime, samples;
    int k;
    size_t size;
};
const ring_file k_files[] = {
    {HMP_RING_SUPERRES, HVALFILE_SUPERRES, 20, 8640, 3, HVAL_SUPERRES_FILE_SIZE},
    {HMP_RING_HVAL, HVALFILE, 300, 8928, 3, HVAL_FILE_SIZE},
    {HMP_RING_HVAL, HVALFILE_COPY, 300, 8928, 3, HVAL_FILE_SIZE},
    {HMP_RING_MIN, HVALMINFILE, 900, 8928, 9, HVALMIN_FILE_SIZE},
    {HMP_RING_MIN, HVALMINFILE_COPY, 900, 8928, 9, HVALMIN_FILE_SIZE},
    {HMP_RING_PEOPLE, HVALPEOPLEFILE, 60, 133920, 3, HVALPEOPLE_FILE_SIZE},
    {HMP_RING_PEOPLE, HVALPEOPLEFILE_COPY, 60, 133920, 3, HVALPEOPLE_FILE_SIZE},
};

/* Checks every written record of a ring file; returns how many it checked,
 * or -1 when the file is missing or of another size (a copy cut short by
 * the kill, which the next open replaces). */
long check_ring(const std::string &root, const ring_file &f)
{
    std::string bytes = test_read_file(root + f.path);
    if (bytes.size() != f.size)
        return -1;
    std::vector<uint32_t> w = store_words(root + f.path);
    long checked = 0;
    for (uint32_t i = 0; i < f.samples; i++) {
        std::vector<uint32_t> rec = store_record(w, i, f.k);
        uint32_t t = rec[0];
        if (t == 0)
            continue;
        EXPECT_EQ(hmpdata_index(t, f.samptime, f.samples), i) << f.path;
        EXPECT_EQ(t % f.samptime, 0u) << f.path;
        EXPECT_EQ(std::vector<uint32_t>(rec.begin() + 2, rec.end()), expected(f.ring, t))
            << f.path << " slot " << t << " (run start " << run_start(t) << ")";
        checked++;
    }
    return checked;
}

/* Map history slots, checked raw (without the check word). */
long check_history(const std::string &root)
{
    std::string bytes = test_read_file(root + MAP_HISTORY_FILE);
    const size_t slot = 4800 + 28;
    if (bytes.size() != MAP_HISTORY_SLOTS * slot)
        return -1;
    long checked = 0;
    for (size_t i = 0; i < MAP_HISTORY_SLOTS; i++) {
        map_history_slot hdr;
        memcpy(&hdr, bytes.data() + i * slot, sizeof hdr);
        if (hdr.time == 0)
            continue;
        EXPECT_EQ((size_t)map_history_index(hdr.time), i);
        EXPECT_EQ(hdr.weight, map_weight(hdr.time)) << "map slot " << hdr.time;
        const unsigned char *cells = (const unsigned char *)bytes.data() + i * slot + 28;
        int wrong = 0;
        for (int c = 0; c < 4800; c++)
            wrong += cells[c] != map_cell(hdr.time, c);
        EXPECT_EQ(wrong, 0) << "map slot " << hdr.time;
        checked++;
    }
    return checked;
}

TEST_F(StoreTest, KilledWriterLeavesEveryRecordOldOrNewAndFlashRestoresIt)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_ms(5, 150), short_ms(0, 30), quarters(0, 4);
    std::vector<long> totals(std::size(k_files) + 1, 0);
    const int runs = 30;
    for (int run = 0; run < runs; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(progress[0]);
            writer(k_t0 + (uint32_t)run * k_period, progress[1]);
        }
        ::close(progress[1]);
        setpgid(pid, pid); /* also here: the kill may come before the child's own call */
        /* Even runs die at any moment, open included; odd runs only once
         * they wrote a few quarters, however slow the machine is. */
        if (run % 2 == 0)
            usleep((useconds_t)delay_ms(rng) * 1000);
        else if (await_progress(progress[0], quarters(rng)))
            usleep((useconds_t)short_ms(rng) * 1000);
        ASSERT_EQ(kill(-pid, SIGKILL), 0); /* the writer and any copy it runs */
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ::close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";

        for (size_t f = 0; f < std::size(k_files); f++) {
            long n = check_ring(root_, k_files[f]);
            if (n > 0)
                totals[f] += n;
        }
        long n = check_history(root_);
        if (n > 0)
            totals.back() += n;
        if (HasFailure())
            return;
    }
    for (size_t f = 0; f < std::size(k_files); f++)
        EXPECT_GT(totals[f], 0) << "no record of " << k_files[f].path << " was ever written";
    EXPECT_GT(totals.back(), 0) << "no map slot was ever written";

    /* Reboot: /tmp is lost, flash brings the long-lived rings back as they
     * were on flash. */
    std::vector<std::string> flash;
    for (const char *copy : {HVALFILE_COPY, HVALMINFILE_COPY, HVALPEOPLEFILE_COPY})
        flash.push_back(test_read_file(root_ + copy));
    reboot_tmp();
    open(k_t0 + runs * k_period);
    int i = 0;
    for (const char *work : {HVALFILE, HVALMINFILE, HVALPEOPLEFILE})
        EXPECT_TRUE(test_read_file(root_ + work) == flash[(size_t)i++]) << work;
    for (const ring_file &f : k_files) {
        if (f.ring != HMP_RING_SUPERRES) {
            EXPECT_GT(check_ring(root_, f), 0) << f.path;
        }
    }
    EXPECT_EQ(check_ring(root_, k_files[0]), 0);
}

} // namespace
