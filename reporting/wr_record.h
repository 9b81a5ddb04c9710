/* wr_record: the web report record, the compact enciphered text with which
 * the camera identifies itself to the statistics server's camera API (the
 * connectivity test posts it). Fields joined by "##": the caller's first two
 * texts, "3", the caller's third and fourth texts, then optionally a series:
 * its name, its entry count and key/value pairs. The text is enciphered with
 * the content cipher and base64-encoded. */
#pragma once

#include <cstddef>
#include <cstdint>

enum { WR_RECORD_MAX = 10240 };

/* Builds the record into a new zero-terminated buffer (*out, freed by the
 * caller with free()) of length *outlen. series null: no series; otherwise
 * count entries keys[k] ("%u") and values[k] ("%d"). 0, or 2 when out of
 * memory, the text exceeds 10240 characters or encoding fails (a line on
 * the standard error stream; *out null, *outlen 0). */
int create_wr_post(char **out, size_t *outlen, const char *text1, const char *text2, const char *text3,
                   const char *text4, const char *series, const int16_t *values, unsigned count,
                   const uint16_t *keys);
