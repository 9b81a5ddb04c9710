/* vx_log: formats "module: message" lines for the system log. */
#include "common/vx_log.h"

#include "platform/lib/camlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

const char *vx_log_module(const char *source_path, char *buf, unsigned size)
{
    const char *base = strrchr(source_path, '/');
    base = base ? base + 1 : source_path;
    const char *dot = strrchr(base, '.');
    size_t len = dot ? (size_t)(dot - base) : strlen(base);
    if (len >= size)
        len = size - 1;
    memcpy(buf, base, len);
    buf[len] = 0;
    return buf;
}

void vx_log(const char *source_path, const char *fmt, ...)
{
    char module[64];
    char text[4096];
    vx_log_module(source_path ? source_path : "", module, sizeof module);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    /* Logged text often comes from requests and parameters: a control byte
     * is written as \xNN, so that no value can start a forged line of its
     * own. The message's own trailing newline stays. */
    char line[4096 * 4 + 80];
    size_t n = (size_t)snprintf(line, sizeof line, "%s: ", module);
    size_t len = strlen(text);
    bool newline = len > 0 && text[len - 1] == '\n';
    for (size_t k = 0; k < len - (newline ? 1 : 0); k++) {
        unsigned char c = (unsigned char)text[k];
        if (c < 0x20 || c == 0x7f)
            n += (size_t)snprintf(line + n, sizeof line - n, "\\x%02x", c);
        else
            line[n++] = (char)c;
    }
    if (newline)
        line[n++] = '\n';
    line[n] = 0;
    camlog_write(LOG_WARNING, line);
}
