/* capture_share: the newest captured frame in a shared file (see
 * capture_share.h). */
#include "platform/lib/capture_share.h"

#include "platform/lib/camroot.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char k_magic[8] = {'V', 'X', 'C', 'A', 'P', 'S', 'H', '1'};
constexpr size_t DATA_OFFSET = 4096;
constexpr int MAX_SIDE = 8192;
const char *const DIR = "/var/run/capture";
/* One slot: the frame is captured straight into it, and a reader that meets
 * it being written waits the millisecond or two it takes. A second slot would
 * spare that wait at 600 kB more memory of the service's. */
constexpr uint64_t SLOTS = 1;

struct share_slot {
    std::atomic<uint64_t> seq;          /* odd while the slot is written */
    std::atomic<uint64_t> index;        /* the frame it holds */
    std::atomic<int64_t> position_us;   /* in the source file, or -1 */
    std::atomic<int64_t> captured_ns;   /* CLOCK_MONOTONIC, the same for every process */
};

struct share_header {
    char magic[8];
    uint32_t width, height;
    std::atomic<uint64_t> newest; /* index of the newest whole frame; 0 for none */
    share_slot slot[SLOTS];
};
static_assert(sizeof(share_header) <= DATA_OFFSET, "header fits before the frames");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");

size_t file_bytes(int width, int height)
{
    return DATA_OFFSET + SLOTS * (size_t)width * (size_t)height * 2;
}

int64_t monotonic_ns(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

std::string frames_path(void)
{
    return cam_path(std::string(DIR) + "/frames");
}

} // namespace

struct capture_share {
    int lock_fd = -1;
    share_header *head = nullptr;
    size_t bytes = 0;
    size_t frame_bytes = 0;
    int writing = -1; /* the slot begun, or -1 */
};

struct capture_share_reader {
    void *map = nullptr;
    size_t bytes = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

capture_share *capture_share_publish(int width, int height)
{
    struct stat st;
    if (width <= 0 || height <= 0 || width > MAX_SIDE || height > MAX_SIDE ||
        stat(cam_path(DIR).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return nullptr;
    int lock_fd = open(cam_path(std::string(DIR) + "/publisher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0)
        return nullptr;
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        close(lock_fd); /* another process captures and publishes */
        return nullptr;
    }
    const std::string file = frames_path(), tmp = file + ".new";
    const size_t bytes = file_bytes(width, height);
    void *map = MAP_FAILED;
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd >= 0 && ftruncate(fd, (off_t)bytes) == 0)
        map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0)
        close(fd);
    capture_share *share = map == MAP_FAILED ? nullptr : new (std::nothrow) capture_share;
    if (!share) {
        if (map != MAP_FAILED)
            munmap(map, bytes);
        unlink(tmp.c_str());
        close(lock_fd);
        return nullptr;
    }
    share->lock_fd = lock_fd;
    share->head = static_cast<share_header *>(map);
    share->bytes = bytes;
    share->frame_bytes = (size_t)width * (size_t)height * 2;
    /* a fresh file is all zeros: no frame yet, every slot even */
    share->head->width = (uint32_t)width;
    share->head->height = (uint32_t)height;
    memcpy(share->head->magic, k_magic, sizeof k_magic);
    if (rename(tmp.c_str(), file.c_str()) != 0) {
        unlink(tmp.c_str());
        capture_share_close(share);
        return nullptr;
    }
    return share;
}

unsigned char *capture_share_begin(capture_share *share)
{
    /* a slot begun and not committed (the capture failed) is taken again */
    int k = share->writing >= 0 ? share->writing
                                : (int)((share->head->newest.load(std::memory_order_relaxed) + 1) % SLOTS);
    if (share->writing < 0) {
        share->head->slot[k].seq.fetch_add(1, std::memory_order_acq_rel);
        std::atomic_thread_fence(std::memory_order_release);
        share->writing = k;
    }
    return reinterpret_cast<unsigned char *>(share->head) + DATA_OFFSET + (size_t)k * share->frame_bytes;
}

void capture_share_commit(capture_share *share, int64_t position_us)
{
    if (share->writing < 0)
        return;
    share_slot &s = share->head->slot[share->writing];
    uint64_t index = share->head->newest.load(std::memory_order_relaxed) + 1;
    s.index.store(index, std::memory_order_relaxed);
    s.position_us.store(position_us, std::memory_order_relaxed);
    s.captured_ns.store(monotonic_ns(), std::memory_order_relaxed);
    s.seq.fetch_add(1, std::memory_order_release);
    share->head->newest.store(index, std::memory_order_release);
    share->writing = -1;
}

void capture_share_close(capture_share *share)
{
    if (!share)
        return;
    if (share->writing >= 0) /* a frame begun and never finished: readers retry, then give up */
        share->head->slot[share->writing].seq.fetch_add(1, std::memory_order_release);
    if (share->head)
        munmap(share->head, share->bytes);
    if (share->lock_fd >= 0)
        close(share->lock_fd);
    delete share;
}

/* Maps the published file when it is new to the reader (a publisher writes
 * a fresh one at each start). */
static bool attach(capture_share_reader *r)
{
    const std::string file = frames_path();
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        return false;
    if (r->map && st.st_dev == r->dev && st.st_ino == r->ino)
        return true;
    if (r->map)
        munmap(r->map, r->bytes);
    r->map = nullptr;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fstat(fd, &st) == 0 && (size_t)st.st_size >= DATA_OFFSET;
    void *map = ok ? mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED)
        return false;
    const share_header *h = static_cast<const share_header *>(map);
    if (memcmp(h->magic, k_magic, sizeof k_magic) != 0 || h->width == 0 || h->height == 0 ||
        h->width > (uint32_t)MAX_SIDE || h->height > (uint32_t)MAX_SIDE ||
        (size_t)st.st_size != file_bytes((int)h->width, (int)h->height)) {
        munmap(map, (size_t)st.st_size);
        return false;
    }
    r->map = map;
    r->bytes = (size_t)st.st_size;
    r->dev = st.st_dev;
    r->ino = st.st_ino;
    return true;
}

bool capture_share_read(capture_share_reader **reader, double max_age_s, capture_share_frame *out)
{
    if (!*reader && !(*reader = new (std::nothrow) capture_share_reader))
        return false;
    capture_share_reader *r = *reader;
    if (!attach(r))
        return false;
    share_header *h = static_cast<share_header *>(r->map);
    const int w = (int)h->width, hh = (int)h->height;
    const size_t pixels = (size_t)w * (size_t)hh;
    out->luma.resize(pixels);
    for (int attempt = 0; attempt < 50; attempt++) {
        uint64_t n = h->newest.load(std::memory_order_acquire);
        if (n == 0)
            return false;
        const share_slot &s = h->slot[n % SLOTS];
        uint64_t seq = s.seq.load(std::memory_order_acquire);
        if (seq % 2 != 0 || s.index.load(std::memory_order_relaxed) != n) {
            usleep(1000); /* being written: the next one is on its way */
            continue;
        }
        int64_t captured = s.captured_ns.load(std::memory_order_relaxed);
        int64_t position = s.position_us.load(std::memory_order_relaxed);
        const unsigned char *src = static_cast<const unsigned char *>(r->map) + DATA_OFFSET + (n % SLOTS) * pixels * 2;
        unsigned char *dst = out->luma.data();
        for (size_t k = 0; k < pixels; k++)
            dst[k] = src[2 * k + 1];
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s.seq.load(std::memory_order_relaxed) != seq)
            continue; /* overwritten while copied */
        out->width = w;
        out->height = hh;
        out->index = n;
        out->position_us = position;
        out->age_s = (double)(monotonic_ns() - captured) * 1e-9;
        return out->age_s <= max_age_s;
    }
    return false;
}

void capture_share_forget(capture_share_reader *reader)
{
    if (!reader)
        return;
    if (reader->map)
        munmap(reader->map, reader->bytes);
    delete reader;
}
