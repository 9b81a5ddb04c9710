/* vx_base64: RFC 4648 Base64 encoder and strict decoder. */
#include "common/vx_base64.h"

#include <cstdint>
#include <cstdlib>

// Position in this table is the 6-bit value of a character; b64_value computes the inverse.
static const char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Value of a Base64 character, or -1. */
static int b64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Each started group of 3 bytes becomes 4 characters: n = 3 gives 4, n = 4 gives 8, and n = 0
// gives 0.
size_t vx_base64_encoded_len(size_t n)
{
    return (n / 3 + (n % 3 != 0)) * 4;
}

int vx_base64_encode(const unsigned char *in, size_t in_len, char *out, size_t out_cap, size_t *out_len)
{
    if ((!in && in_len) || !out)
        return VX_ILLEGAL_ARGUMENT;
    // Bounds in_len so that the text length plus the terminating zero stays within size_t.
    if (in_len > (SIZE_MAX - 1) / 4 * 3 - 3) /* text length would not be representable */
        return VX_OUT_OF_MEMORY;
    size_t need = vx_base64_encoded_len(in_len);
    // The +1 leaves room for the terminating zero written after the text.
    if (need + 1 > out_cap)
        return VX_OUT_OF_MEMORY;

    char *o = out;
    size_t i = 0;
    // Each 3 bytes form 24 bits, split into four 6-bit indices, highest first.
    for (; i + 3 <= in_len; i += 3) {
        uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        *o++ = k_alphabet[v >> 18 & 63];
        *o++ = k_alphabet[v >> 12 & 63];
        *o++ = k_alphabet[v >> 6 & 63];
        *o++ = k_alphabet[v & 63];
    }
    // One leftover byte gives 2 characters plus "=="; two leftover bytes give 3 characters plus
    // "=". The missing low bits are zero.
    if (i < in_len) {
        uint32_t v = (uint32_t)in[i] << 16;
        if (i + 1 < in_len)
            v |= (uint32_t)in[i + 1] << 8;
        *o++ = k_alphabet[v >> 18 & 63];
        *o++ = k_alphabet[v >> 12 & 63];
        *o++ = i + 1 < in_len ? k_alphabet[v >> 6 & 63] : '=';
        *o++ = '=';
    }
    *o = '\0';
    if (out_len)
        *out_len = need;
    return VX_OK;
}

int vx_base64_encode_alloc(const unsigned char *in, size_t in_len, char **out, size_t *out_len)
{
    // *out is set to null before any other check, so every later failure leaves it null.
    if (!out)
        return VX_ILLEGAL_ARGUMENT;
    *out = nullptr;
    if (!in && in_len)
        return VX_ILLEGAL_ARGUMENT;
    if (in_len > (SIZE_MAX - 1) / 4 * 3 - 3)
        return VX_OUT_OF_MEMORY;
    size_t cap = vx_base64_encoded_len(in_len) + 1;
    char *buf = (char *)malloc(cap);
    if (!buf)
        return VX_OUT_OF_MEMORY;
    int rc = vx_base64_encode(in, in_len, buf, cap, out_len);
    // On failure the new buffer is freed, and *out stays null.
    if (rc != VX_OK) {
        free(buf);
        return rc;
    }
    *out = buf;
    return VX_OK;
}

int vx_base64_decode(const char *in, size_t in_len, unsigned char *out, size_t out_cap, size_t *out_len)
{
    if ((!in && in_len) || !out_len || (!out && out_cap))
        return VX_ILLEGAL_ARGUMENT;
    *out_len = 0;
    // Zero length passes this check and decodes to zero bytes.
    if (in_len % 4 != 0)
        return VX_ILLEGAL_ARGUMENT;

    /* Validate the whole text first, so that bad input is reported as such
     * even when the buffer is also too small. */
    size_t pad = 0;
    // Padding is recognised only in the last two characters.
    if (in_len >= 4) {
        if (in[in_len - 1] == '=')
            pad = in[in_len - 2] == '=' ? 2 : 1;
    }
    // Every character before the padding must be in the alphabet, so an "=" anywhere else is
    // rejected here.
    for (size_t i = 0; i < in_len - pad; i++)
        if (b64_value((unsigned char)in[i]) < 0)
            return VX_ILLEGAL_ARGUMENT;

    // For example, 8 characters ending in one "=" need 8 / 4 * 3 - 1 = 5 bytes.
    size_t need = in_len / 4 * 3 - pad;
    if (need > out_cap)
        return VX_OUT_OF_MEMORY;

    unsigned char *o = out;
    for (size_t i = 0; i < in_len; i += 4) {
        uint32_t v = 0;
        int chars = 0;
        for (size_t k = 0; k < 4; k++) {
            unsigned char c = (unsigned char)in[i + k];
            // An "=" still shifts v by 6 but adds no bits, so the real characters stay aligned at
            // the top of the 24 bits.
            v <<= 6;
            if (c != '=') {
                v |= (uint32_t)b64_value(c);
                chars++;
            }
        }
        *o++ = (unsigned char)(v >> 16);
        // A group with 3 real characters yields 2 bytes, one with 4 yields 3, and the first byte
        // is always written.
        if (chars > 2)
            *o++ = (unsigned char)(v >> 8);
        if (chars > 3)
            *o++ = (unsigned char)v;
    }
    *out_len = need;
    return VX_OK;
}
