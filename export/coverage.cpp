/* coverage: "roi.json" and "rois.json", the foreground coverage of cell
 * lists the user is drawing. */
#include "export/coverage.h"

#include "analysis/roi.h"
#include "storage/page_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* The reply of the current request; pages run one at a time per thread. */
thread_local char t_reply[COVERAGE_REPLY_MAX];

// Collects a page's text in the thread's t_reply. Each page makes its own reply, which starts at
// offset 0, so a page overwrites the previous answer from the same thread. Output that does not
// fit is cut off rather than overflowing, and once used reaches the last byte every further put
// does nothing.
struct reply {
    size_t used = 0;
    __attribute__((format(printf, 2, 3))) void put(const char *fmt, ...)
    {
        if (used >= sizeof t_reply - 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        // vsnprintf returns the length the text would have had. When that exceeds the space left,
        // used stops at one byte before the end, where the terminator sits. With used 1020, for
        // example, a 10-character piece writes 3 characters and used becomes 1023.
        int n = vsnprintf(t_reply + used, sizeof t_reply - used, fmt, ap);
        va_end(ap);
        if (n > 0)
            used += (size_t)n < sizeof t_reply - used ? (size_t)n : sizeof t_reply - 1 - used;
    }
    // The pointer refers to the thread-local buffer, so it stays valid only until the same thread
    // serves its next page.
    const char *done(size_t *outlen) const
    {
        *outlen = used;
        return t_reply;
    }
};

/* Coverage percentage and map cells of one list (cells -1 for a list
 * outside the grid, percentage 0). */
int measure(const coverage_source *src, const std::string &list, int *cells)
{
    // The mask has one byte per cell of a grid that is height/8 rows by ROI_FG_COLUMNS columns; a
    // height of 480 gives 60 rows. It is scratch space handed to roi_coverage.
    const int n = (src->height / 8) * ROI_FG_COLUMNS;
    std::vector<unsigned char> mask((size_t)n);
    // The map pointer is loaded once, so the whole measurement uses the same map.
    const unsigned char *fg = src->smoothed.load();
    std::vector<unsigned char> none;
    if (!fg) {
        none.assign((size_t)n, 0); /* before the maps exist: nothing is covered */
        fg = none.data();
    }
    return roi_coverage(list.c_str(), mask.data(), fg, src->height, src->rotated, cells);
}

void put_status(reply *r, const char *status)
{
    r->put("\r\t\"%s\" : \"%s\"", "status", status);
}

} // namespace

const char *coverage_rois_page(void *user, const char *query, size_t *outlen)
{
    const coverage_source *src = (const coverage_source *)user;
    reply r;
    std::string lists[3];
    if (!query)
        query = "";
    bool all = page_query_value(query, "id1=", &lists[0]) && page_query_value(query, "id2=", &lists[1]) &&
               page_query_value(query, "id3=", &lists[2]);
    r.put("{");
    // A missing id still gets a complete JSON object, with a status of VX_FAIL.
    if (!all || !src) {
        put_status(&r, "VX_FAIL");
        r.put(",");
        r.put("\r\t\"%s\" : \"%s\"", "description", "All three ID:s was not specified. Needs id1, id2 & id3.");
        r.put("\r}");
        return r.done(outlen);
    }
    for (int k = 0; k < 3; k++) {
        int cells = 0;
        int percent = measure(src, lists[k], &cells);
        // A list outside the grid reports 0 cells here, but in roi.json it reports the raw -1.
        if (cells < 0)
            cells = 0;
        // Every entry except the first starts with a comma. sum and sumprcnt both carry the
        // percentage.
        r.put("%s\r\t\"sum%d\" : %d,\r\t\"cnt%d\" : %d,\r\t\"sumprcnt%d\" : %d", k ? "," : "", k + 1, percent, k + 1,
              cells, k + 1, percent);
    }
    r.put(",");
    put_status(&r, "VX_OK");
    r.put("\r}");
    return r.done(outlen);
}

const char *coverage_roi_page(void *user, const char *query, size_t *outlen)
{
    const coverage_source *src = (const coverage_source *)user;
    reply r;
    std::string list;
    if (!query)
        query = "";
    r.put("{");
    if (!src || !page_query_value(query, "id=", &list)) {
        put_status(&r, "VX_FAIL");
        r.put("\r}");
        return r.done(outlen);
    }
    int cells = 0;
    int percent = measure(src, list, &cells);
    // The trailing comma leads into the status line that follows.
    r.put("\r\t\"sum1\" : %d,\r\t\"cnt1\" : %d,\r\t\"sumprcnt1\" : %d,", percent, cells, percent);
    put_status(&r, "VX_OK");
    r.put("\r}");
    return r.done(outlen);
}

const vx_page *coverage_pages(size_t *count)
{
    static const vx_page pages[] = {
        {"roi.json", coverage_roi_page},
        {"rois.json", coverage_rois_page},
    };
    *count = sizeof pages / sizeof pages[0];
    return pages;
}
