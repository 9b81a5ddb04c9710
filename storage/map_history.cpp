/* map_history: the stored 5-minute heat maps, one slot per 5 minutes on
 * flash, written slot by slot and read by slot time. */
#include "storage/map_history.h"

#include "analysis/heatmap.h"
#include "common/vx_log.h"
#include "platform/lib/camroot.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

enum { TIME_OFFSET = 24, CHECK_OFFSET = 16 };

static size_t slot_size(const map_history *h)
{
    return (size_t)h->cells + MAP_HISTORY_HEADER;
}

int map_history_index(uint32_t t)
{
    return (int)((t / MAP_HISTORY_SAMPTIME) % MAP_HISTORY_SLOTS);
}

/* CRC-32 of a whole slot except its check word. */
static uint32_t slot_check(const unsigned char *slot, size_t size)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, slot, CHECK_OFFSET);
    crc = crc32(crc, slot + CHECK_OFFSET + 4, (uInt)(size - CHECK_OFFSET - 4));
    return (uint32_t)crc;
}

int map_history_open(map_history *h, int width, int height)
{
    h->fd = -1;
    h->width = (uint32_t)width / 8;
    h->height = (uint32_t)height / 8;
    h->image_width = (uint32_t)width;
    h->image_height = (uint32_t)height;
    h->cells = (int)(h->width * h->height);
    off_t size = (off_t)MAP_HISTORY_SLOTS * (off_t)slot_size(h);
    std::string path = cam_path(MAP_HISTORY_FILE);

    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size != size) {
        VX_LOG("map history of wrong size (%lld|%lld), removing\n", (long long)st.st_size, (long long)size);
        unlink(path.c_str());
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0664);
    if (fd < 0) {
        VX_LOG("Failed to open map history %s: '%s'\n", MAP_HISTORY_FILE, strerror(errno));
        return -1;
    }
    /* A new file is all holes: every slot time reads 0, i.e. empty. */
    if (fstat(fd, &st) != 0 || (st.st_size == 0 && ftruncate(fd, size) != 0)) {
        VX_LOG("Failed to create map history %s: '%s'\n", MAP_HISTORY_FILE, strerror(errno));
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    if (st.st_size == 0)
        VX_LOG("map history created at %s\n", MAP_HISTORY_FILE);
    h->fd = fd;
    return 0;
}

void map_history_close(map_history *h)
{
    if (h->fd >= 0)
        close(h->fd);
    h->fd = -1;
}

void map_history_remove(map_history *h)
{
    map_history_close(h);
    unlink(cam_path(MAP_HISTORY_FILE).c_str());
}

void map_history_average(const heatmap *m, unsigned char *out)
{
    const uint32_t *cells = heatmap_cells(m);
    uint32_t n = m->width * m->height;
    for (uint32_t c = 0; c < n; c++) {
        uint32_t v = m->count ? cells[c] / m->count : 0;
        out[c] = (unsigned char)(v > 255 ? 255 : v);
    }
}

static int write_all(int fd, const void *buf, size_t len, off_t off)
{
    return pwrite(fd, buf, len, off) == (ssize_t)len ? 0 : -1;
}

/* Write order: the slot time is zeroed first, then the whole slot is written
 * with time 0, then the time. A crash or a torn write anywhere leaves a time
 * of 0 (empty) or the old slot intact; the check word also catches pages
 * that a power cut wrote back out of order. */
int map_history_store(map_history *h, uint32_t t, uint32_t weight, const unsigned char *cells)
{
    if (h->fd < 0)
        return -1;
    size_t size = slot_size(h);
    std::vector<unsigned char> slot(size);
    map_history_slot hdr = {h->width, h->height, h->image_width, h->image_height, 0, weight, t};
    memcpy(slot.data(), &hdr, sizeof hdr);
    memcpy(slot.data() + MAP_HISTORY_HEADER, cells, (size_t)h->cells);
    hdr.check = slot_check(slot.data(), size);
    memcpy(slot.data() + CHECK_OFFSET, &hdr.check, 4);
    uint32_t zero = 0;
    memcpy(slot.data() + TIME_OFFSET, &zero, 4);

    off_t off = (off_t)map_history_index(t) * (off_t)size;
    if (write_all(h->fd, &zero, 4, off + TIME_OFFSET) != 0 || write_all(h->fd, slot.data(), size, off) != 0 ||
        write_all(h->fd, &t, 4, off + TIME_OFFSET) != 0) {
        VX_LOG("Failed to write map history slot %d: '%s'\n", map_history_index(t), strerror(errno));
        return -1;
    }
    return 0;
}

/* Reads slot i whole; 0 when its time is `t` (any non-zero time when t is 0)
 * and it is intact. */
static int read_slot(const map_history *h, int i, uint32_t t, std::vector<unsigned char> &slot)
{
    if (h->fd < 0)
        return -1;
    size_t size = slot_size(h);
    off_t off = (off_t)i * (off_t)size;
    map_history_slot hdr;
    if (pread(h->fd, &hdr, sizeof hdr, off) != (ssize_t)sizeof hdr || hdr.time == 0 || (t && hdr.time != t))
        return -1;
    slot.resize(size);
    if (pread(h->fd, slot.data(), size, off) != (ssize_t)size)
        return -1;
    memcpy(&hdr, slot.data(), sizeof hdr);
    if (hdr.time == 0 || (t && hdr.time != t) || hdr.check != slot_check(slot.data(), size) || hdr.width != h->width ||
        hdr.height != h->height)
        return -1;
    return 0;
}

int map_history_read(const map_history *h, uint32_t t, map_history_slot *hdr, unsigned char *cells)
{
    std::vector<unsigned char> slot;
    if (t == 0 || read_slot(h, map_history_index(t), t, slot) != 0)
        return -1;
    memcpy(hdr, slot.data(), sizeof *hdr);
    if (cells)
        memcpy(cells, slot.data() + MAP_HISTORY_HEADER, (size_t)h->cells);
    return 0;
}

uint32_t map_history_time_at(const map_history *h, int i)
{
    std::vector<unsigned char> slot;
    if (i < 0 || i >= MAP_HISTORY_SLOTS || read_slot(h, i, 0, slot) != 0)
        return 0;
    map_history_slot hdr;
    memcpy(&hdr, slot.data(), sizeof hdr);
    return hdr.time;
}
