/* json_writer: a small streaming writer that appends JSON text to a fixed
 * buffer.
 *
 * Objects, arrays, keys, strings, numbers, booleans and compact dates. It
 * never reallocates and keeps no nesting stack: only an indentation count and
 * a first-item flag. Text that does not fit is not written; the writer then
 * records overflow (sticky) and writes nothing more, so a cut document ends
 * where the space ran out instead of silently missing pieces in the middle.
 * Callers that need a complete document check `overflow`.
 *
 * json_string writes its text as given, without escaping; callers that
 * insert texts they do not control (names, passwords) use
 * json_string_escaped so that quotes and control characters cannot break the
 * document. */
#pragma once

#include <cstdint>
#include <ctime>

enum {
    JSON_RAW_STRINGS = 1, /* string and date values without quotes */
    JSON_TIGHT_KEYS = 2,  /* key separator "\": " instead of "\" : " */
    JSON_COMPACT = 4,     /* no line breaks, no blanks */
};

struct json_writer {
    char *start;       /* beginning of the buffer */
    char *pos;         /* where the next text goes; always zero-terminated here */
    uint32_t capacity; /* buffer size in bytes */
    int32_t indent;    /* current indentation in blanks */
    int32_t step;      /* blanks added per nesting level */
    bool first;        /* the next item is the first of its container */
    bool owned;        /* the writer allocated the buffer */
    bool overflow;     /* some text did not fit; never cleared */
    unsigned options;  /* JSON_RAW_STRINGS | JSON_TIGHT_KEYS | JSON_COMPACT */
};

/* With buffer null, allocates capacity bytes and owns them. Options start at
 * 0: set w->options afterwards. 0, or 1 when the allocation fails (or
 * capacity is 0). */
int json_init(struct json_writer *w, char *buffer, uint32_t capacity, int32_t indent, int32_t step);
/* Frees an owned buffer; start and pos become null. */
void json_free(struct json_writer *w);
uint32_t json_length(const struct json_writer *w);
void json_set_indent(struct json_writer *w, int32_t indent);

void json_raw(struct json_writer *w, const char *text);
/* indent blanks; none in compact mode. */
void json_write_indent(struct json_writer *w);
/* Separator before a value: "," unless first; then, for an array element,
 * " " (non-compact); for a member, the line break, indentation and
 * "\"key\" : " (or "\": ", or "\":" when compact). */
void json_key(struct json_writer *w, const char *key);

void json_object_open(struct json_writer *w, const char *key);
void json_object_close(struct json_writer *w);
void json_array_open(struct json_writer *w, const char *key);
void json_array_close(struct json_writer *w);

/* key null: an array element. */
void json_bool(struct json_writer *w, const char *key, bool value);
void json_string(struct json_writer *w, const char *key, const char *text);
void json_string_escaped(struct json_writer *w, const char *key, const char *text);
void json_int(struct json_writer *w, const char *key, int32_t value);
void json_float(struct json_writer *w, const char *key, float value);
void json_double(struct json_writer *w, const char *key, double value);
void json_ulong(struct json_writer *w, const char *key, uint32_t value);
/* "YYYYMMDDhhmmss" from a broken-down time (tm_year + 1900, tm_mon + 1). */
void json_date(struct json_writer *w, const char *key, const struct tm *t);
