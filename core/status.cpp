/* status: operating state values and the three status pages. */
#include "core/status.h"

#include "common/vx_page.h"

#include <cstdio>


/* The page built on the stack, handed back as the request's own copy. */
static const char *finish(char *buf, int n, size_t size, size_t *outlen)
{
    // A negative n gives an empty page. A truncated page is cut to the size - 1 bytes snprintf
    // wrote; for example, a 75-byte text in the 60-byte buffer gives 59.
    size_t len = n < 0 ? 0 : (size_t)n < size ? (size_t)n : size - 1;
    if (outlen)
        *outlen = len;
    return vx_page_own(buf, len);
}

const char *status_json_page(void *, const char *, size_t *outlen)
{
    char buf[150];
    // Each atomic is loaded on its own, so the fields can come from different moments. delta is
    // always 300.
    int n = snprintf(buf, sizeof buf, "{\n\t\"enabled\": %d,\n\t\"schenabled\": %d,\n\t\"nightmode\": %d,\n\t\"delta\": %d\n}",
                     g_status.enabled.load(), g_status.schenabled.load(), g_status.nightmode.load(), 300);
    return finish(buf, n, sizeof buf, outlen);
}

const char *asum_json_page(void *, const char *, size_t *outlen)
{
    char buf[60];
    int n = snprintf(buf, sizeof buf, "{\n\t\"fcnt\": %d,\n\t\"abssum\": %d\n}", g_status.fcnt.load(),
                     g_status.abssum.load());
    return finish(buf, n, sizeof buf, outlen);
}

const char *fps_json_page(void *, const char *, size_t *outlen)
{
    char buf[8192];
    // Both rates are loaded separately and printed with two decimals.
    int n = snprintf(buf, sizeof buf, "{\n\t\"fps\": %.2f,\n\t\"hmp-fps\": %.2f\n}", (double)g_status.fps.load(),
                     (double)g_status.hmp_fps.load());
    return finish(buf, n, sizeof buf, outlen);
}
