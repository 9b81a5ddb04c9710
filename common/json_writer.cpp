/* json_writer: appends JSON text to a fixed buffer, recording overflow. */
#include "common/json_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

/* Appends n bytes when they fit together with the terminating zero; else
 * records overflow. After an overflow nothing more is written. */
static void json_put(struct json_writer *w, const char *s, size_t n)
{
    // Once overflow is set, every later write returns here, so the text stops at the first piece
    // that did not fit.
    if (w->overflow)
        return;
    // A writer with no buffer (capacity 0 at init, or after json_free) records overflow instead of
    // writing.
    if (!w->start) {
        w->overflow = true;
        return;
    }
    // Room counts the terminating zero, so n must be strictly less: with capacity 10 and 6 bytes
    // written, room is 4, a 3-byte piece fits and a 4-byte piece overflows.
    size_t room = w->capacity - (size_t)(w->pos - w->start);
    if (n >= room) {
        w->overflow = true;
        return;
    }
    memcpy(w->pos, s, n);
    w->pos += n;
    *w->pos = '\0';
}

static void json_puts(struct json_writer *w, const char *s)
{
    json_put(w, s, strlen(s));
}

static bool json_compact(const struct json_writer *w)
{
    return w->options & JSON_COMPACT;
}

int json_init(struct json_writer *w, char *buffer, uint32_t capacity, int32_t indent, int32_t step)
{
    // Zeroing clears overflow, owned and options, and leaves start null, so a failed init still
    // makes every write record overflow.
    memset(w, 0, sizeof *w);
    if (!capacity)
        return 1;
    if (!buffer) {
        buffer = (char *)malloc(capacity);
        if (!buffer)
            return 1;
        w->owned = true;
    }
    // Writing the zero here relies on capacity being at least 1, which the check above ensures.
    w->start = w->pos = buffer;
    *w->pos = '\0';
    w->capacity = capacity;
    w->indent = indent;
    w->step = step;
    w->first = true;
    return 0;
}

void json_free(struct json_writer *w)
{
    // Only a buffer the writer allocated is freed; a caller's buffer is left alone.
    if (w->owned)
        free(w->start);
    // Clearing owned and start makes a second json_free harmless, and later writes record
    // overflow.
    w->owned = false;
    w->start = w->pos = nullptr;
}

uint32_t json_length(const struct json_writer *w)
{
    // Bytes written, without the terminating zero.
    return (uint32_t)(w->pos - w->start);
}

void json_set_indent(struct json_writer *w, int32_t indent)
{
    w->indent = indent;
}

void json_raw(struct json_writer *w, const char *text)
{
    json_puts(w, text ? text : "");
}

void json_write_indent(struct json_writer *w)
{
    // A zero or negative indent, such as after more closes than opens, writes nothing.
    if (json_compact(w) || w->indent <= 0)
        return;
    std::string blanks((size_t)w->indent, ' ');
    json_put(w, blanks.data(), blanks.size());
}

void json_key(struct json_writer *w, const char *key)
{
    // Every item except the first of its container is preceded by a comma.
    if (!w->first)
        json_puts(w, ",");
    // A null key marks an array element: only the separator is written, with no line break or
    // name.
    if (!key) {
        if (!json_compact(w))
            json_puts(w, " ");
        w->first = false;
        return;
    }
    if (!json_compact(w)) {
        json_puts(w, "\n");
        json_write_indent(w);
    }
    // Compact mode wins over JSON_TIGHT_KEYS; otherwise tight keys drop the blank before the
    // colon.
    const char *sep = json_compact(w) ? "\":" : (w->options & JSON_TIGHT_KEYS) ? "\": " : "\" : ";
    std::string text = std::string("\"") + key + sep;
    json_put(w, text.data(), text.size());
    w->first = false;
}

void json_object_open(struct json_writer *w, const char *key)
{
    // Without a key, the first object in a container gets the indentation and later ones a comma
    // separator, because json_key is not called in that case.
    if (key)
        json_key(w, key);
    else if (w->first)
        json_write_indent(w);
    else
        json_puts(w, json_compact(w) ? "," : ", ");
    json_puts(w, "{");
    w->indent += w->step;
    // Reset so the object's first member gets no leading comma.
    w->first = true;
}

void json_object_close(struct json_writer *w)
{
    if (!json_compact(w))
        json_puts(w, "\n");
    // The indent is reduced before it is written, so the closing brace lines up with the outer
    // level.
    w->indent -= w->step;
    json_write_indent(w);
    json_puts(w, "}");
    // The next sibling after this container gets a comma.
    w->first = false;
}

void json_array_open(struct json_writer *w, const char *key)
{
    json_key(w, key);
    json_puts(w, json_compact(w) ? "[" : "[\n");
    w->indent += w->step;
    // The indentation for the first element is written at the inner level right after the opening
    // bracket.
    json_write_indent(w);
    w->first = true;
}

void json_array_close(struct json_writer *w)
{
    if (!json_compact(w))
        json_puts(w, "\n");
    w->indent -= w->step;
    json_write_indent(w);
    json_puts(w, "]");
    w->first = false;
}

void json_bool(struct json_writer *w, const char *key, bool value)
{
    json_key(w, key);
    json_puts(w, value ? "true" : "false");
}

/* The value text, in double quotes unless the raw option is set. */
static void json_put_text_value(struct json_writer *w, const std::string &text)
{
    // Raw mode writes the text without quotes; neither path escapes anything.
    if (w->options & JSON_RAW_STRINGS) {
        json_put(w, text.data(), text.size());
        return;
    }
    std::string quoted = "\"" + text + "\"";
    json_put(w, quoted.data(), quoted.size());
}

void json_string(struct json_writer *w, const char *key, const char *text)
{
    json_key(w, key);
    json_put_text_value(w, text ? text : "");
}

void json_string_escaped(struct json_writer *w, const char *key, const char *text)
{
    std::string out;
    for (const char *p = text ? text : ""; *p; p++) {
        unsigned char c = (unsigned char)*p;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += (char)c;
            }
        }
    }
    json_key(w, key);
    json_put_text_value(w, out);
}

static void json_put_number(struct json_writer *w, const char *key, const char *text)
{
    json_key(w, key);
    json_puts(w, text);
}

void json_int(struct json_writer *w, const char *key, int32_t value)
{
    // 16 bytes hold the longest int32 text, "-2147483648", with its zero.
    char buf[16];
    snprintf(buf, sizeof buf, "%d", (int)value);
    json_put_number(w, key, buf);
}

void json_float(struct json_writer *w, const char *key, float value)
{
    char buf[64];
    // "%f" always gives six decimals, so 1.5 is written as "1.500000".
    snprintf(buf, sizeof buf, "%f", (double)value);
    json_put_number(w, key, buf);
}

void json_double(struct json_writer *w, const char *key, double value)
{
    char buf[64];
    // "%g" keeps six significant digits, so 1234567.0 is written as "1.23457e+06".
    snprintf(buf, sizeof buf, "%g", value);
    json_put_number(w, key, buf);
}

void json_ulong(struct json_writer *w, const char *key, uint32_t value)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%lu", (unsigned long)value);
    json_put_number(w, key, buf);
}

void json_date(struct json_writer *w, const char *key, const struct tm *t)
{
    char buf[64] = "";
    // "%.2d" pads each field to two digits, so month index 0 prints "01". With t null, the value
    // is the empty text.
    if (t)
        snprintf(buf, sizeof buf, "%d%.2d%.2d%.2d%.2d%.2d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour,
                 t->tm_min, t->tm_sec);
    json_key(w, key);
    json_put_text_value(w, buf);
}
