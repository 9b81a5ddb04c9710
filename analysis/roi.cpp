/* roi: the queue regions and their limits, built once at start-up from the
 * texts the web interface writes; the region masks the analysis loop samples
 * every 10 iterations; the repair of a region list whose cell list does not
 * fit the grid; the exclusion mask.
 *
 * A region list holds three entries "name,color,scale,cells;"; color and
 * scale belong to the web interface and are carried along unchanged. */
#include "analysis/roi.h"

#include "analysis/heatmap.h"
#include "analysis/vx_image.h"
#include "common/vx_log.h"
#include "common/vx_text.h"
#include "config/messages.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

std::atomic<int> g_rois_flag{0};

/* Reads one limits text into the regions; logs the values on success. */
static int read_limits(const char *text, int count, roi_region *rois)
{
    int values[ROI_COUNT][3] = {};
    if (parse_limits(text, count, values) != 0)
        return -1;
    for (int r = 0; r < ROI_COUNT; r++) {
        if (count == 2) {
            rois[r].low_t = values[r][0];
            rois[r].high_t = values[r][1];
        } else {
            rois[r].mid_peop = values[r][0];
            rois[r].high_peop = values[r][1];
            rois[r].max_peop = values[r][2];
        }
    }
    for (int r = 0; r < ROI_COUNT; r++) {
        if (count == 2)
            VX_LOG("%d: low_t=%d high_t=%d\n", r, rois[r].low_t, rois[r].high_t);
        else
            VX_LOG("%d: mid_peop=%d high_peop=%d max_peop=%d\n", r, rois[r].mid_peop, rois[r].high_peop,
                   rois[r].max_peop);
    }
    return 0;
}

int roi_parse(const roi_texts *texts, roi_region *rois)
{
    if (!texts || !rois) {
        VX_LOG("Cant get Roi param\n");
        return -1;
    }
    const char *text = texts->regions ? texts->regions : "";
    if (strncmp(text, "empty", 5) == 0 || !*text) {
        VX_LOG("Rois not configured, disabling heat values\n");
        g_rois_flag = 0;
        return *text ? -2 : -3;
    }
    memset(rois, 0, sizeof(roi_region) * ROI_COUNT);
    if (parse_regions(text, rois) != 0) {
        VX_LOG("something wrong with regions");
        g_rois_flag = 0;
        return -1;
    }
    if (read_limits(texts->heat_limits, 2, rois) != 0) {
        VX_LOG("Failed to parse area tresholds, disabling heat values\n");
        g_rois_flag = 0;
        return -4;
    }
    if (read_limits(texts->people_limits, 3, rois) != 0) {
        VX_LOG("Failed to parse people tresholds, disabling heat values\n");
        g_rois_flag = 0;
        return -4;
    }
    g_rois_flag = 1;
    return 0;
}

/* Rows of the region cell grid: ceil(H / 16), with the float product. */
static int grid_rows(int height)
{
    return height > 0 ? (int)ceilf((float)height * 0.0625f) : 0;
}

/* One item of a cell list, "k" or "a-b" (blanks around the numbers are
 * allowed). 1 parsed, 0 empty item, -1 not a number. */
static int parse_item(const char *from, const char *to, long *a, long *b)
{
    while (from < to && (*from == ' ' || *from == '\t'))
        from++;
    if (from == to)
        return 0;
    std::string item(from, to); /* strtol must not run past the item */
    const char *s = item.c_str();
    char *e = nullptr;
    *a = strtol(s, &e, 10);
    if (e == s)
        return -1;
    while (*e == ' ' || *e == '\t')
        e++;
    *b = *a;
    if (*e == '-') {
        const char *t = e + 1;
        *b = strtol(t, &e, 10);
        if (e == t)
            return -1;
        while (*e == ' ' || *e == '\t')
            e++;
    }
    return *e == 0 ? 1 : -1;
}

int roi_rasterise(const char *cells, unsigned char *mask, int height, int rotated, int *outside)
{
    if (outside)
        *outside = 0;
    if (!cells || !mask)
        return -1;
    const long total = (long)ROI_COLUMNS * grid_rows(height);
    const int fg_rows = height / 8;
    int count = 0;
    const char *p = cells;
    while (*p) {
        const char *comma = strchr(p, ',');
        const char *end = comma ? comma : p + strlen(p);
        long a = 0, b = 0;
        int got = parse_item(p, end, &a, &b);
        p = comma ? comma + 1 : end;
        if (got == 0)
            continue;
        if (got < 0)
            return -1;
        if (b < a)
            continue; /* a reversed range marks nothing */
        if (a < 0)
            return -1;
        if (b >= total) {
            /* A list being drawn (the coverage preview) must fit the grid. A
             * stored region drawn on a taller grid (another aspect ratio)
             * keeps the user's list: the cells outside this grid are left
             * out and counted. */
            if (!outside)
                return -1;
            *outside += (int)(b - (a > total ? a : total) + 1);
            b = total - 1;
            if (b < a)
                continue;
        }
        if (rotated) {
            long ma = total - 1 - b;
            b = total - 1 - a;
            a = ma;
        }
        for (long k = a; k <= b; k++) {
            int row = (int)(k / ROI_COLUMNS), col = (int)(k % ROI_COLUMNS);
            if (2 * row >= fg_rows)
                continue; /* only for heights that are not a multiple of 16 */
            unsigned char *top = mask + (size_t)(2 * row) * ROI_FG_COLUMNS + 2 * col;
            top[0] = top[1] = 255;
            count += 2;
            if (2 * row + 1 < fg_rows) {
                top[ROI_FG_COLUMNS] = top[ROI_FG_COLUMNS + 1] = 255;
                count += 2;
            }
        }
    }
    return count;
}

int roi_repair_text(const char *roi, char *out, size_t size)
{
    std::string built;
    int result = 0;
    const char *p = roi ? roi : "";
    for (int r = 0; r < ROI_COUNT; r++) {
        const char *semi = strchr(p, ';');
        const char *end = semi ? semi : p + strlen(p);
        const char *c1 = vx_text_find(p, end, ',');
        if (!c1) {
            VX_LOG("brooken area (color), %d", r);
            result = -1;
            break;
        }
        const char *c2 = vx_text_find(c1 + 1, end, ',');
        if (!c2) {
            VX_LOG("brooken area (scale) %d", r);
            result = -1;
            break;
        }
        /* An entry without its semicolon runs to the end of the text; it is
         * kept (without cells) and ends the repair. */
        if (!semi)
            VX_LOG("brooken area (end of roi) %d", r);
        const char *c3 = vx_text_find(c2 + 1, end, ',');
        built.append(p, c2 + 1);
        if (c3) {
            built.append(c2 + 1, c3);
            built += ",;";
        } else {
            built.append(c2 + 1, end);
            built += ";";
        }
        if (!semi) {
            result = r == ROI_COUNT - 1 ? 0 : -1;
            break;
        }
        p = semi + 1;
    }
    if (out && size > 0)
        vx_text_copy_cut(out, size, built.data(), built.data() + built.size());
    return result;
}

static std::atomic<bool> g_cleaned{false};

int roi_clean(const char *current, std::string *out)
{
    if (g_cleaned.exchange(true))
        return 0;
    VX_LOG("Cleaning the ROI-string");
    std::string roi = current ? current : "";
    out->assign(roi.size() + 4, '\0'); /* the repaired text is at most one ";" longer */
    roi_repair_text(roi.c_str(), out->data(), out->size());
    out->resize(strlen(out->c_str()));
    return 1;
}

void roi_exclusion_apply(unsigned char *mask, int height, const char *text)
{
    if (!mask || height < 8)
        return;
    const int rows = height / 8;
    memset(mask, 1, (size_t)rows * ROI_FG_COLUMNS);
    int s = 0;
    const char *list = nullptr;
    if (!parse_mask(text, &s, &list))
        return;
    const long bcols = (ROI_FG_COLUMNS + s - 1) / s;
    const long brows = (rows + s - 1) / s;
    for (const char *q = list; *q;) {
        if (*q < '0' || *q > '9') {
            q++;
            continue;
        }
        char *e = nullptr;
        errno = 0;
        long k = strtol(q, &e, 10);
        q = e;
        if (errno == ERANGE || k >= bcols * brows)
            continue; /* outside the block grid */
        const int r0 = (int)(k / bcols) * s, c0 = (int)(k % bcols) * s;
        for (int y = r0; y < r0 + s && y < rows; y++)
            for (int x = c0; x < c0 + s && x < ROI_FG_COLUMNS; x++)
                mask[(size_t)y * ROI_FG_COLUMNS + x] = 0;
    }
}

int roi_coverage(const char *list, unsigned char *mask, const unsigned char *fg, int height, int rotated, int *cells,
                 int *outside)
{
    const int n = ROI_FG_COLUMNS * (height / 8);
    memset(mask, 0, (size_t)n);
    *cells = roi_rasterise(list, mask, height, rotated, outside);
    return heatmap_region_value(fg, mask, n, *cells);
}

const char *const k_roi_outside_text =
    "Some region cells lie outside the picture of the current aspect ratio and are not counted; redraw the regions.";

int roi_sample(const roi_region *rois, unsigned char *mask, const unsigned char *fg, int height, int rotated,
               int values[ROI_COUNT])
{
    int outside_total = 0;
    for (int r = 0; r < ROI_COUNT; r++) {
        int cells = 0, outside = 0;
        int value = roi_coverage(rois[r].cells, mask, fg, height, rotated, &cells, &outside);
        if (cells < 0)
            return r;
        outside_total += outside;
        values[r] = value;
    }
    /* Shown while it holds (added once: adding logs), gone once it no
     * longer does. */
    const char *codes[PARAM_MAX_ERRORS], *texts[PARAM_MAX_ERRORS];
    int n_errors = param_errors(codes, texts, PARAM_MAX_ERRORS);
    bool shown = false;
    for (int k = 0; k < n_errors; k++)
        shown = shown || texts[k] == k_roi_outside_text;
    if (outside_total > 0 && !shown)
        param_add_error("ROI_OUTSIDE_PICTURE", k_roi_outside_text);
    else if (outside_total == 0 && shown)
        param_remove_error(k_roi_outside_text);
    return ROI_COUNT;
}

long long roi_people(const roi_region *r, int h)
{
    long long lo = r->low_t, hi = r->high_t, mid = r->mid_peop, high = r->high_peop, top = r->max_peop;
    if (h < lo)
        return lo > 0 ? h * mid / lo : 0;
    if (h < hi)
        return hi > lo ? (h - lo) * (high - mid) / (hi - lo) + mid : mid;
    if (hi < 100)
        return (h - hi) * (top + 1 - high) / (100 - hi) + high;
    return high;
}
