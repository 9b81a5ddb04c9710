/* hmpdata_open: creating, restoring and mapping the store's files at
 * start-up, and closing or clearing them.
 *
 * Long-lived rings: the flash copy is copied into "/tmp" at every start (so
 * it survives reboots); when the flash copy is missing but "/tmp" still has
 * the ring, "/tmp" is copied to flash instead of losing the history. A file
 * that cannot be made usable fails the open: the service must not run on a
 * ring it cannot write. */
#include "storage/hmpdata_internal.h"

#include "analysis/heatmap.h"
#include "common/vx_clock.h"
#include "platform/lib/camroot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* Names of one long-lived ring as its log lines spell them. */
struct longlived {
    const char *work;      /* camera path in /tmp */
    const char *copy;      /* camera path of the flash copy */
    const char *copy_def;  /* "HVALFILE_COPY" */
    const char *copy_name; /* "hvalfile_copy" */
    const char *file_name; /* "hvalfile" */
    size_t size;
};

static const longlived k_hval = {HVALFILE, HVALFILE_COPY, "HVALFILE_COPY", "hvalfile_copy", "hvalfile", HVAL_FILE_SIZE};
static const longlived k_hvalmin = {HVALMINFILE,        HVALMINFILE_COPY, "HVALMINFILE_COPY",
                                    "hvalminfile_copy", "hvalminfile",    HVALMIN_FILE_SIZE};
static const longlived k_people = {HVALPEOPLEFILE,        HVALPEOPLEFILE_COPY, "HVALPEOPLEFILE_COPY",
                                   "hvalpeoplefile_copy", "hvalpeoplefile",    HVALPEOPLE_FILE_SIZE};

/* Logs and reports the system error on stderr; the open then fails. */
static uint32_t *fail(const char *log_text, const char *report)
{
    int err = errno;
    VX_LOG("%s", log_text);
    errno = err;
    perror(report);
    return nullptr;
}

static void remove_wrong_size(const std::string &path, off_t size)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size != size)
        unlink(path.c_str());
}

/* Copies the camera file from over to (created or truncated); 0, or -1 when
 * from cannot be read or to cannot be written whole. */
static int copy_file(const char *from, const char *to)
{
    int in = open(cam_path(from).c_str(), O_RDONLY);
    if (in < 0)
        return -1;
    int out = open(cam_path(to).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
    if (out < 0) {
        close(in);
        return -1;
    }
    char buf[65536];
    ssize_t n;
    int rc = 0;
    while ((n = read(in, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || write(out, buf, (size_t)n) != n) {
            rc = -1;
            break;
        }
    }
    close(in);
    return close(out) == 0 ? rc : -1;
}

/* Writes size zero bytes; 0, or -1 on a short write (errno set). */
static int write_zeros(int fd, size_t size)
{
    char *buf = (char *)calloc(1, size);
    if (!buf) {
        VX_LOG("buf calloc failed\n");
        return -1;
    }
    ssize_t n = write(fd, buf, size);
    int err = errno;
    free(buf);
    errno = err;
    if (n != (ssize_t)size) {
        if (n >= 0)
            errno = EIO;
        return -1;
    }
    return 0;
}

/* Maps the whole file shared read-write. A file of another length would
 * fault on access beyond its end, so it counts as a failed mapping. */
static uint32_t *map_whole(int fd, size_t size)
{
    struct stat st;
    if (fd < 0)
        return nullptr;
    if (fstat(fd, &st) != 0)
        return nullptr;
    if ((size_t)st.st_size != size) {
        VX_LOG("file has %lld bytes, expected %lld\n", (long long)st.st_size, (long long)size);
        errno = EINVAL;
        return nullptr;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : (uint32_t *)p;
}

/* The reserved word of a record is process-local; this process keeps 0
 * there (a 64-bit address does not fit a word). Only words that differ are
 * written, so an unchanged file is not dirtied. */
static void fix_reserved(uint32_t *base, size_t records, size_t words_per_record)
{
    for (size_t i = 0; i < records; i++) {
        uint32_t *rec = base + i * words_per_record;
        if (rec[1] != 0)
            rec[1] = 0;
    }
    /* The pass read every page of the ring; the service touches only a few
     * slots an hour after it, so the pages leave the process's resident set
     * (the file keeps them: they are written back first). */
    size_t bytes = records * words_per_record * 4;
    if (msync(base, bytes, MS_SYNC) == 0)
        madvise(base, bytes, MADV_DONTNEED);
}

static uint32_t *open_longlived(const longlived *f, size_t record_words)
{
    std::string work = cam_path(f->work), copy = cam_path(f->copy);
    char text[256];
    remove_wrong_size(work, (off_t)f->size);
    remove_wrong_size(copy, (off_t)f->size);
    VX_LOG("%s: %s (len: %d)\n", f->copy_name, f->copy, (int)f->size);

    int fd = open(copy.c_str(), O_RDWR);
    if (fd >= 0) {
        close(fd);
        copy_file(f->copy, f->work);
    } else if (errno != ENOENT) {
        VX_LOG("f = open(%s,O_RDWR) failed: '%s'\n", f->copy_def, strerror(errno));
        copy_file(f->copy, f->work);
    } else if (copy_file(f->work, f->copy) != 0) {
        /* Neither copy exists: a fresh, empty flash copy. */
        VX_LOG("Create %s at %s\n", f->copy_name, f->copy);
        fd = open(copy.c_str(), O_RDWR | O_CREAT, 0664);
        if (fd < 0) {
            snprintf(text, sizeof text, "error: open create %s\n", f->copy_name);
            return fail(text, (std::string("open create ") + f->copy_name).c_str());
        }
        VX_LOG("%s created\n", f->copy);
        if (write_zeros(fd, f->size) != 0) {
            snprintf(text, sizeof text, "error: write %s\n", f->copy_name);
            close(fd);
            return fail(text, (std::string("write ") + f->copy_name).c_str());
        }
        VX_LOG("written zeros\n");
        close(fd);
        copy_file(f->copy, f->work);
    } else {
        VX_LOG("f = open(%s,O_RDWR) failed: '%s'\n", f->copy_def, strerror(ENOENT));
    }

    VX_LOG("Open %s at %s\n", f->file_name, f->work);
    fd = open(work.c_str(), O_RDWR);
    if (fd < 0) {
        snprintf(text, sizeof text, "Couldn't open %s at %s\n", f->file_name, f->work);
        return fail(text, (std::string("open ") + f->file_name).c_str());
    }
    uint32_t *p = map_whole(fd, f->size);
    close(fd);
    if (!p) {
        snprintf(text, sizeof text, "error: mmap %s\n", f->file_name);
        return fail(text, (std::string("mmap ") + f->file_name).c_str());
    }
    fix_reserved(p, (f->size - 4) / (record_words * 4), record_words);
    return p;
}

static uint32_t *open_superres(void)
{
    std::string path = cam_path(HVALFILE_SUPERRES);
    remove_wrong_size(path, HVAL_SUPERRES_FILE_SIZE);
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0 && errno == ENOENT) {
        VX_LOG("Creating superres hvalfile at %s\n", HVALFILE_SUPERRES);
        fd = open(path.c_str(), O_RDWR | O_CREAT, 0664);
        if (fd < 0)
            return fail("error: open create hvalfile_superres\n", "open create hvalfile_superres");
        VX_LOG("%s created\n", HVALFILE_SUPERRES);
        if (write_zeros(fd, HVAL_SUPERRES_FILE_SIZE) != 0) {
            close(fd);
            return fail("error: write superres file\n", "write superres file");
        }
    }
    uint32_t *p = map_whole(fd, HVAL_SUPERRES_FILE_SIZE);
    if (fd >= 0)
        close(fd);
    if (!p)
        return fail("error: mmap superres hvalfile\n", "mmap superres hvalfile");
    fix_reserved(p, HVAL_SUPERRES_SAMPLES, HVAL_RECORD / 4);
    return p;
}

/* Live maps survive only a restart within 90 s of their last sync: older
 * maps describe a scene the camera has not watched meanwhile. */
static int open_live(hmpdata *c, time_t now)
{
    std::string path = cam_path(LIVEFILE);
    size_t len = ((size_t)c->n + 8) * 12 + 4;
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    long mtime = exists ? (long)st.st_mtime : 0;
    printf("sbuf.st_mtime: %d, time: %d, diff: %d\n", (int)mtime, (int)now, (int)(now - mtime));
    if (exists && (size_t)st.st_size != len) {
        VX_LOG("Livefile of wrong size (%d|%d), removing", (int)st.st_size, (int)len);
        unlink(path.c_str());
    }
    VX_LOG("live file: %s (c->len_live: %d)\n", LIVEFILE, (int)len);
    bool created = false;
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0 && errno == ENOENT) {
        VX_LOG("Create live file\n");
        fd = open(path.c_str(), O_RDWR | O_CREAT, 0777);
        if (fd < 0) {
            perror("open create live file");
            VX_LOG("error: open create live file\n");
            return 1;
        }
        if (write_zeros(fd, len) != 0) {
            close(fd);
            fail("error: write live file\n", "write live file");
            return 1;
        }
        created = true;
    } else if (fd < 0) {
        VX_LOG("open(LIVEFILE,O_RDWR)) failed: '%s'", strerror(errno));
    }
    uint32_t *p = map_whole(fd, len);
    if (fd >= 0)
        close(fd);
    if (!p) {
        fail("error: mmap live file file\n", "mmap live file");
        return 1;
    }
    c->live = p;
    c->len_live = len;
    c->live_sync = p + ((size_t)c->n + 8) * HMPDATA_LIVE_MAPS;
    for (int k = 0; k < HMPDATA_LIVE_MAPS; k++)
        hmpdata_live_map(c, k)->reserved = 0;
    if (!created && (int64_t)*c->live_sync + 90 < (int64_t)now) {
        memset(p, 0, len);
        *c->live_sync = (uint32_t)now;
        if (msync(p, len, MS_SYNC) != 0)
            VX_LOG("live init, msync: '%s'", strerror(errno));
    }
    return 0;
}

int hmpdata_open(hmpdata *c, int width, int height, time_t now)
{
    if (!now)
        now = vx_clock_time();
    c->width = width;
    c->height = height;
    c->n = width * height / 64;
    c->mask = (unsigned char *)malloc((size_t)c->n);
    c->history_cells = (unsigned char *)malloc((size_t)c->n);
    if (!c->mask || !c->history_cells) {
        perror("alloc hmpdata mask");
        VX_LOG("alloc hmpdata mask failed\n");
        return 1;
    }
    memset(c->mask, 1, (size_t)c->n);
    memset(c->rois, 0, sizeof c->rois);
    for (int r = 0; r < HMPDATA_HEAT_K; r++) {
        c->sum[r] = 0;
        c->max20[r] = 0;
        c->heat_now[r].store(0);
    }
    c->sum_count = 0;

    /* A mapping's length is set only with the mapping, so a failed open
     * leaves nothing for hmpdata_close to unmap wrongly. */
    if (!(c->hval = open_longlived(&k_hval, HVAL_RECORD / 4)))
        return 1;
    c->len_hval = HVAL_FILE_SIZE;
    if (!(c->hvalmin = open_longlived(&k_hvalmin, HVALMIN_RECORD / 4)))
        return 1;
    c->len_hvalmin = HVALMIN_FILE_SIZE;
    if (!(c->people = open_longlived(&k_people, HVAL_RECORD / 4)))
        return 1;
    c->len_people = HVALPEOPLE_FILE_SIZE;
    if (!(c->superres = open_superres()))
        return 1;
    c->len_superres = HVAL_SUPERRES_FILE_SIZE;
    if (open_live(c, now) != 0)
        return 1;
    map_history_open(&c->history, width, height);

    /* First record of each file at its next slot boundary. */
    c->last_superres = (uint32_t)(now / HVAL_SUPERRES_SAMPTIME * HVAL_SUPERRES_SAMPTIME);
    c->last_hval = (uint32_t)(now / HVAL_SAMPTIME * HVAL_SAMPTIME);
    c->last_hvalmin = (uint32_t)(now / HVALMIN_SAMPTIME * HVALMIN_SAMPTIME);
    c->last_people = (uint32_t)(now / HVALPEOPLE_SAMPTIME * HVALPEOPLE_SAMPTIME);
    c->last_history = (uint32_t)(now / MAP_HISTORY_SAMPTIME * MAP_HISTORY_SAMPTIME);
    /* Unless the last run stopped in this slot or the one before. */
    hmpdata_resume_progress(c, now);
    return 0;
}

void hmpdata_live_init(hmpdata *c)
{
    static const uint32_t windows[HMPDATA_LIVE_MAPS] = {300, 1500, 9000};
    std::lock_guard<std::mutex> hold(c->lock);
    for (int k = 0; k < HMPDATA_LIVE_MAPS; k++) {
        heatmap *m = hmpdata_live_map(c, k);
        if (!m)
            return;
        m->width = (uint32_t)c->width / 8;
        m->height = (uint32_t)c->height / 8;
        m->image_width = (uint32_t)c->width;
        m->image_height = (uint32_t)c->height;
        m->reserved = 0;
        m->window = windows[k];
        m->time = 0;
        /* Maps kept from the last process keep their average. */
        if (m->count > m->window) {
            uint32_t *cells = heatmap_cells(m);
            for (int i = 0; i < c->n; i++)
                cells[i] = (uint32_t)((uint64_t)cells[i] * m->window / m->count);
            m->count = m->window;
        }
    }
}

void hmpdata_lock(hmpdata *c)
{
    c->lock.lock();
}

void hmpdata_unlock(hmpdata *c)
{
    c->lock.unlock();
}

heatmap *hmpdata_live_map(hmpdata *c, int k)
{
    if (!c->live || k < 0 || k >= HMPDATA_LIVE_MAPS)
        return nullptr;
    return (heatmap *)(c->live + (size_t)k * ((size_t)c->n + 8));
}

static void unmap(uint32_t *&p, size_t &len)
{
    if (!p)
        return;
    msync(p, len, MS_SYNC);
    munmap(p, len);
    p = nullptr;
    len = 0;
}

/* Unmaps every file under the lock, so the loop and the pages (which check
 * for null under the same lock) never touch a released mapping. */
static void close_files(hmpdata *c)
{
    VX_LOG("hmpdata_close");
    std::lock_guard<std::mutex> hold(c->lock);
    unmap(c->live, c->len_live);
    c->live_sync = nullptr;
    unmap(c->hval, c->len_hval);
    unmap(c->hvalmin, c->len_hvalmin);
    unmap(c->people, c->len_people);
    unmap(c->superres, c->len_superres);
    map_history_close(&c->history);
}

/* The mutex and condition variable live as long as the context: after a
 * clear the loop and the pages still take the lock until the restart. */
void hmpdata_close(hmpdata *c)
{
    hmpdata_save_progress(c);
    close_files(c);
    std::lock_guard<std::mutex> hold(c->lock);
    free(c->mask);
    c->mask = nullptr;
    free(c->history_cells);
    c->history_cells = nullptr;
}

void hmpdata_clear(hmpdata *c)
{
    VX_LOG("hmpdata_clear");
    close_files(c);
    for (const char *path :
         {HVALFILE, HVALFILE_COPY, HVALMINFILE, HVALMINFILE_COPY, HVALPEOPLEFILE, HVALPEOPLEFILE_COPY})
        unlink(cam_path(path).c_str());
    map_history_remove(&c->history);
    hmpdata_forget_progress();
    if (c->cfg.cleared)
        c->cfg.cleared();
}
