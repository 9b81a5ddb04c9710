/* param_text: the text form of camera parameters.
 *
 * One parameter per line, the same in the store's files, in confclient's
 * listings and in the files confclient reads back:
 *
 *     root.viru.Counter0Name="Checkout 3"
 *
 * The name runs to the first "=" (names never hold one); the value stands
 * between the double quote after that "=" and the last double quote of the
 * line, so double quotes inside a value need no escape. Only what would break
 * the line or be ambiguous is escaped: backslash "\\", line feed "\n",
 * carriage return "\r", tab "\t", and every other control byte (below 0x20,
 * and 0x7f) as "\xHH". Everything else, UTF-8 included, stands as it is.
 * Reading also accepts "\"" for a double quote, as people tend to write it. */
#pragma once

#include <string>
#include <string_view>

enum {
    PARAM_TEXT_RECORD = 1,    /* a parameter line */
    PARAM_TEXT_SKIP = 0,      /* blank line or "#" comment */
    PARAM_TEXT_MALFORMED = -1 /* anything else */
};

/* The longest value the store accepts, in bytes. */
#define PARAM_TEXT_MAX_VALUE 65536

/* Value text with the escapes above applied. */
std::string param_text_escape(std::string_view value);

/* Undoes param_text_escape; false on a broken escape (out is then undefined). */
bool param_text_unescape(std::string_view text, std::string *out);

/* NAME="escaped value" with a trailing line feed. */
std::string param_text_format_line(std::string_view name, std::string_view value);

/* Splits one line (without or with its line end; a trailing CR is ignored). */
int param_text_parse_line(std::string_view line, std::string *name, std::string *value);

/* A full parameter name: "root", a dot, then dot-separated non-empty parts of
 * letters, digits, "_" and "-". */
bool param_text_valid_name(std::string_view name);

/* A name part: non-empty, letters, digits, "_" and "-" only. */
bool param_text_valid_part(std::string_view part);
