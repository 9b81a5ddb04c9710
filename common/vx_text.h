/* vx_text: small helpers for the parameter texts the service parses (lists
 * of "field,field;" entries). */
#pragma once

#include <cstring>

/* Copies [from, to) into dst, cut to size - 1 characters, terminated. */
static inline void vx_text_copy_cut(char *dst, size_t size, const char *from, const char *to)
{
    size_t len = (size_t)(to - from);
    if (len > size - 1)
        len = size - 1;
    memcpy(dst, from, len);
    dst[len] = 0;
}

/* The first c in [from, to), or null. */
static inline const char *vx_text_find(const char *from, const char *to, char c)
{
    return (const char *)memchr(from, c, (size_t)(to - from));
}

/* Whether [name, name + len) is a plain script name for a JSONP callback
 * (letters, digits, "_", "$" and "." for a member): anything else would let
 * a query write arbitrary text at the start of a reply. */
static inline bool vx_text_js_name(const char *name, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        char ch = name[i];
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                  ch == '$' || ch == '.';
        if (!ok)
            return false;
    }
    return true;
}
