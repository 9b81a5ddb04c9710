/* hmp_picture: "heatmap.png", a live or stored heat map drawn as a PNG
 * picture twice the size of the cell grid, and the mean of the stored
 * 5-minute maps of an interval. */
#include "storage/hmp_pages.h"

#include "analysis/heatmap.h"
#include "analysis/png.h"
#include "analysis/vx_image.h"
#include "common/vx_clock.h"
#include "platform/lib/camroot.h"
#include "storage/page_text.h"
#include "storage/hmpdata.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_lock; /* the picture file: one picture is drawn at a time */

/* A failure answers with its text, as plain text: 400 for a request the page
 * cannot read, 500 for a picture it could not make. */
const char *text_reply(const char *text, size_t *outlen, int status = 500)
{
    vx_page_fail(status);
    *outlen = strlen(text);
    return text;
}

/* The picture file, made new for each picture: whatever stands under its
 * name (the last picture, or a link or file planted there) is removed, never
 * followed or written through, and a name that reappears before the file is
 * created fails the picture. A fresh file also spares the file system the
 * flush that truncating a written file can cost. */
FILE *create_picture_file(const std::string &path)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "wb");
    if (!f)
        close(fd);
    return f;
}

/* An opacity as stored: its low 8 bits, 0 standing for the default. */
int opacity(int stored, int fallback)
{
    int v = stored & 0xFF;
    return v ? v : fallback;
}

/* The live map chosen by "&interval=" (5m, 30m, else 1 minute), copied
 * under the heat-map lock; a map of another size is left out (empty). */
void copy_live_map(hmpdata *c, const char *query, heatmap *m)
{
    std::string interval;
    page_query_value(query, "interval=", &interval);
    int k = interval == "5m" ? 1 : interval == "30m" ? 2 : 0;
    hmpdata_lock(c);
    const heatmap *live = hmpdata_live_map(c, k);
    if (live && live->width == m->width && live->height == m->height)
        heatmap_copy(m, live);
    hmpdata_unlock(c);
}

/* Renders m (mask applied) doubled in size and writes it as the picture
 * file; null, or the failure text. */
const char *write_picture(hmpdata *c, const char *query, heatmap *m)
{
    uint32_t *cells = heatmap_cells(m);
    const size_t n = (size_t)m->width * m->height;
    for (size_t i = 0; i < n && c->mask && (int)i < c->n; i++)
        if (!c->mask[i])
            cells[i] = 0;
    const int heat = opacity(c->cfg.heat_opacity, 90);
    const int background = opacity(c->cfg.background_opacity, 40);
    const int scaling = strstr(query, "&stretch=1") ? HEATMAP_STRETCH : HEATMAP_NO_STRETCH;

    VX_Image small = {}, big = {};
    const char *fail = nullptr;
    if (CreateVxImStride(&small, 2, 4, (int)m->width, (int)m->height, 4 * (int)m->width, 0, 0) != VX_OK)
        fail = "CreateVxImPad(&alphasave) failed";
    else if (heatmap_alphaimage(m, &small, &heat, &background, &scaling) != VX_OK)
        fail = "error creating alphaimage";
    else if (CreateVxImStride(&big, 2, 4, 2 * (int)m->width, 2 * (int)m->height, 8 * (int)m->width, 0, 0) != VX_OK)
        fail = "error creating resize image";
    else if (png_resize_bilinear(&small, &big) != VX_OK)
        fail = "error creating resize image";
    if (!fail) {
        FILE *f = create_picture_file(cam_path(HMP_PICTURE_FILE));
        png_writer w;
        png_writer_init(&w, nullptr, nullptr);
        if (!f)
            fail = "File open failed";
        else if (png_writer_open(&w, nullptr, nullptr, f) != 0)
            fail = "Open file failed";
        else if (png_set_data(&w, big.width, big.height, 8, PNG_RGBA, big.data) != 0)
            fail = "png_set_data failed";
        if (f && png_writer_close(&w) != 0 && !fail)
            fail = "png_set_data failed";
    }
    FreeVxIm(&small);
    FreeVxIm(&big);
    return fail;
}

/* The picture file, mapped as the reply. */
const char *map_picture(size_t *outlen)
{
    int fd = open(cam_path(HMP_PICTURE_FILE).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return text_reply("Open failed!", outlen);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return text_reply("Stat failed!", outlen);
    }
    void *p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        printf("mmap failed\n");
        return text_reply("Mmap failed", outlen);
    }
    /* The next request draws over the file: this request keeps its copy. */
    const char *body = vx_page_own((const char *)p, (size_t)st.st_size);
    munmap(p, (size_t)st.st_size);
    *outlen = (size_t)st.st_size;
    return body;
}

} // namespace

int heatmap_save_sum_to_heatmap_interval(const hmpdata *c, time_t from, time_t to, time_t now, heatmap *m)
{
    /* An interval that reaches past now shows what is stored up to now: the
     * last slot taken is the last one whose 5 minutes are over. */
    time_t end = to / MAP_HISTORY_SAMPTIME * MAP_HISTORY_SAMPTIME;
    const time_t done = now / MAP_HISTORY_SAMPTIME * MAP_HISTORY_SAMPTIME;
    if (end > done)
        end = done;
    time_t start = from / MAP_HISTORY_SAMPTIME * MAP_HISTORY_SAMPTIME;
    if (start < end - HMP_INTERVAL_MAX)
        start = end - HMP_INTERVAL_MAX;
    if (now <= start)
        return -1;
    const size_t n = (size_t)m->width * m->height;
    std::vector<unsigned char> slot((size_t)(c->history.cells > 0 ? c->history.cells : 0));
    std::vector<uint64_t> sum(n);
    uint64_t total = 0;
    for (time_t t = start + MAP_HISTORY_SAMPTIME; t <= end; t += MAP_HISTORY_SAMPTIME) {
        map_history_slot hdr;
        if (slot.empty() || map_history_read(&c->history, (uint32_t)t, &hdr, slot.data()) != 0)
            continue;
        if (hdr.time == 0 || hdr.weight == 0)
            continue;
        if (hdr.height != m->height || hdr.width != m->width || slot.size() != n)
            return VX_ILLEGAL_ARGUMENT;
        for (size_t i = 0; i < n; i++)
            sum[i] += (uint64_t)slot[i] * hdr.weight;
        total += hdr.weight;
    }
    uint32_t *cells = heatmap_cells(m);
    if (total)
        for (size_t i = 0; i < n; i++)
            cells[i] = (uint32_t)(sum[i] / total);
    return 0;
}

const char *hmp_heatmap_png_page(void *user, const char *query, size_t *outlen)
{
    hmpdata *c = (hmpdata *)user;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!query)
        query = "";
    /* With "time=" the 5 minutes ending then, else "from=".."to=", else live. */
    time_t from = 0, to = 0;
    bool interval = false;
    std::string value;
    if (page_query_value(query, "time=", &value)) {
        if (!hmp_parse_time(value.c_str(), &to) || value.size() != 14)
            return text_reply("illegal argument", outlen, 400);
        from = to - MAP_HISTORY_SAMPTIME;
        interval = true;
    } else if (page_query_value(query, "to=", &value)) {
        std::string other;
        if (!page_query_value(query, "from=", &other)) {
            /* only one end: the live picture */
        } else if (value.size() != 14 || other.size() != 14 || !hmp_parse_time(value.c_str(), &to) ||
                   !hmp_parse_time(other.c_str(), &from)) {
            return text_reply("illegal argument", outlen, 400);
        } else {
            if (from > to)
                std::swap(from, to);
            interval = true;
        }
    }

    heatmap *m = c ? heatmap_new((uint32_t)c->width / 8, (uint32_t)c->height / 8) : nullptr;
    if (!m || m->width == 0 || m->height == 0) {
        heatmap_free(m);
        return text_reply("alloc heatmap.map failed", outlen);
    }
    m->image_width = (uint32_t)c->width;
    m->image_height = (uint32_t)c->height;
    if (!interval) {
        copy_live_map(c, query, m);
    } else if (heatmap_save_sum_to_heatmap_interval(c, from, to, vx_clock_time(), m) != 0) {
        heatmap_free(m);
        return text_reply("heatmap_save_sum_to_heatmap_interval failed", outlen);
    } else {
        m->count = 0; /* cells are already means per frame */
    }
    const char *fail = write_picture(c, query, m);
    heatmap_free(m);
    if (fail)
        return text_reply(fail, outlen);
    return map_picture(outlen);
}
