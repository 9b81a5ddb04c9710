/* web_restore: the first steps of a configuration restore: the multipart
 * upload is checked (boundary, part headers, gzip signature) and the archive
 * is written to WEB_RESTORE_FILE; the installed restore step does the rest. */
#include "web/web.h"

#include "common/vx_log.h"
#include "platform/lib/camroot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gio/gio.h>
#include <string>
#include <unistd.h>

#undef VX_LOG
#define VX_LOG(...) vx_log("web", __VA_ARGS__)

/* The boundary and the part headers must lie within the start of the upload. */
#define SCAN_LIMIT 4059
#define HEADER_END_LIMIT 4056
/* A boundary line ("--" and at most 68 further characters, RFC 2046 allows 70). */
#define BOUNDARY_MAX 70

static web_restore_step g_restore_step;

void web_set_restore_step(web_restore_step step)
{
    g_restore_step = step;
}

static void reply(GOutputStream *output, const char *message)
{
    GDataOutputStream *out = g_data_output_stream_new(output);
    g_filter_output_stream_set_close_base_stream(G_FILTER_OUTPUT_STREAM(out), FALSE);
    char header[100];
    snprintf(header, sizeof header, "Content-Type: text/html\r\nStatus: %s\r\n\r\n", "200 OK");
    g_data_output_stream_put_string(out, header, nullptr, nullptr);
    g_data_output_stream_put_string(out, message, nullptr, nullptr);
    g_object_unref(out);
}

/* The boundary line: the first "--" at the start of the text or of a line
 * whose line is shorter than BOUNDARY_MAX. Returns its length, 0 when none. */
static size_t extract_boundary(const char *text, size_t len, size_t *at)
{
    size_t limit = len < SCAN_LIMIT ? len : SCAN_LIMIT;
    size_t p = 0;
    while (p + 1 < limit) {
        bool line_start = p == 0 || (p >= 2 && text[p - 2] == '\r' && text[p - 1] == '\n');
        if (!line_start || text[p] != '-' || text[p + 1] != '-') {
            p++;
            continue;
        }
        const char *eol = (const char *)memmem(text + p, limit - p, "\r\n", 2);
        if (!eol) {
            VX_LOG("Reached end of extract_boundary: should not happen!\n");
            return 0;
        }
        size_t line = (size_t)(eol - (text + p));
        if (line < BOUNDARY_MAX) {
            *at = p;
            return line;
        }
        p += line;
    }
    return 0;
}

static bool dump(const char *data, size_t len)
{
    std::string path = cam_path(WEB_RESTORE_FILE);
    /* The file lies in the camera's shared /tmp: a link planted there must
     * not make the service write the upload elsewhere. */
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        VX_LOG("Error dumping to file: %s", strerror(errno));
        return false;
    }
    size_t put = 0;
    while (put < len) {
        ssize_t w = write(fd, data + put, len - put);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            VX_LOG("Error dumping to file: %s", w < 0 ? strerror(errno) : "short write");
            close(fd);
            unlink(path.c_str());
            return false;
        }
        put += (size_t)w;
    }
    close(fd);
    return true;
}

void web_restore_upload(const char *body, size_t len, GOutputStream *output)
{
    VX_LOG("Restoring stuff");
    if (!body)
        len = 0;
    size_t at = 0;
    size_t blen = extract_boundary(body, len, &at);
    if (blen == 0) {
        reply(output, "Could not extract a boundary string!");
        return;
    }
    std::string boundary(body + at, blen);
    const char *headers_end = (const char *)memmem(body + at, len - at, "\r\n\r\n", 4);
    if (!headers_end || (size_t)(headers_end - body) + 4 > HEADER_END_LIMIT) {
        reply(output, "Failed to extract data frame!");
        return;
    }
    const char *data = headers_end + 4;
    size_t left = len - (size_t)(data - body);
    if (left < 2 || (unsigned char)data[0] != 0x1F || (unsigned char)data[1] != 0x8B) {
        reply(output, "File must be of format tar.gz");
        return;
    }
    VX_LOG("File was right format!");
    /* The line break before the closing boundary belongs to the boundary
     * (RFC 2046); kept, it would be trailing garbage that makes tar fail. */
    std::string closing = "\r\n" + boundary;
    const char *end = (const char *)memmem(data, left, closing.data(), closing.size());
    if (!end) {
        reply(output, "Frame was not finished...");
        return;
    }
    if (!dump(data, (size_t)(end - data))) {
        reply(output, "Failed to dump content to file");
        return;
    }
    if (!g_restore_step) {
        VX_LOG("no restore step installed; the upload stays in %s", WEB_RESTORE_FILE);
        reply(output, "Restore is not available.");
        return;
    }
    reply(output, g_restore_step());
}
