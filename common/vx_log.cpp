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
    char line[4096];
    vx_log_module(source_path ? source_path : "", module, sizeof module);
    int n = snprintf(line, sizeof line, "%s: ", module);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + n, sizeof line - n, fmt, ap);
    va_end(ap);
    camlog_write(LOG_WARNING, line);
}
