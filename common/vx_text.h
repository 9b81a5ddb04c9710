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

/* Whether [name, name + len) is a plain script name for a JSONP callback:
 * 1 to 64 letters, digits, "_", "$" and "." (for a member), not beginning
 * with a digit. Anything else would let a query write arbitrary text at the
 * start of a reply. */
static inline bool vx_text_js_name(const char *name, size_t len)
{
    if (len == 0 || len > 64 || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (size_t i = 0; i < len; i++) {
        char ch = name[i];
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                  ch == '$' || ch == '.';
        if (!ok)
            return false;
    }
    return true;
}

/* The JSONP callback a query asks for: the argument "callback=" at the start
 * of the query or after an "&", up to the next "&". 0 when there is none, 1
 * with *name and *len set for a plain script name, -1 for anything else
 * (the page then answers without it or refuses, as it documents). */
static inline int vx_text_callback(const char *query, const char **name, size_t *len)
{
    static const char key[] = "callback=";
    for (const char *p = query; p && (p = strstr(p, key)) != nullptr; p++) {
        if (p != query && p[-1] != '&')
            continue;
        const char *v = p + sizeof key - 1;
        size_t n = strcspn(v, "&");
        if (!vx_text_js_name(v, n))
            return -1;
        *name = v;
        *len = n;
        return 1;
    }
    return 0;
}

/* The length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the
 * bytes there are not one (a stray continuation byte, an overlong form, a
 * surrogate, a code point beyond U+10FFFF, a cut sequence). */
static inline size_t vx_text_utf8_length(const unsigned char *p, const unsigned char *end)
{
    unsigned c = p[0];
    size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || (size_t)(end - p) < n)
        return 0;
    for (size_t i = 1; i < n; i++)
        if ((p[i] & 0xc0) != 0x80)
            return 0;
    if ((c == 0xe0 && p[1] < 0xa0) || (c == 0xed && p[1] > 0x9f) || (c == 0xf0 && p[1] < 0x90) ||
        (c == 0xf4 && p[1] > 0x8f))
        return 0;
    return n;
}

/* The value of one hexadecimal digit, or -1. */
static inline int vx_text_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
