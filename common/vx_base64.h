/* vx_base64: Base64 text of binary data, RFC 4648 alphabet ("A-Z a-z 0-9 + /"),
 * "=" padding, no line breaks.
 *
 * Used for everything the service hands out as text that may hold arbitrary
 * bytes: region names in the configuration, enciphered report documents, the
 * secrets file, the web report record.
 *
 * Results are the status codes of analysis/vx_image.h:
 *   VX_OK               done
 *   VX_OUT_OF_MEMORY    the result does not fit the caller's buffer, or an
 *                       allocation failed (nothing useful is in the output)
 *   VX_ILLEGAL_ARGUMENT bad input: a missing pointer, or text that is not
 *                       Base64 */
#pragma once

#include "common/vx_status.h"

#include <cstddef>

/* Characters of the text for n input bytes: 4 * ceil(n / 3), without the
 * terminating zero. */
size_t vx_base64_encoded_len(size_t n);

/* Encodes in_len bytes into out and writes a terminating zero after the text,
 * so out_cap must be at least vx_base64_encoded_len(in_len) + 1. *out_len (may
 * be null) receives the text length without the zero. in may be null only
 * when in_len is 0; the empty input gives the empty text. */
int vx_base64_encode(const unsigned char *in, size_t in_len, char *out, size_t out_cap, size_t *out_len);

/* As vx_base64_encode into a new zero-terminated buffer that the caller
 * frees with free(). On failure *out is null. */
int vx_base64_encode_alloc(const unsigned char *in, size_t in_len, char **out, size_t *out_len);

/* Decodes in_len characters of text (no zero terminator needed) into out.
 * The text must be a whole number of 4-character groups of the alphabet, with
 * at most two "=" only at its very end; anything else (blanks and line breaks
 * included) is VX_ILLEGAL_ARGUMENT, whatever out_cap is. No terminating zero
 * is written: the result is binary and exactly *out_len bytes long (out_len
 * is required). It needs out_cap >= in_len / 4 * 3 minus the padding. */
int vx_base64_decode(const char *in, size_t in_len, unsigned char *out, size_t out_cap, size_t *out_len);
