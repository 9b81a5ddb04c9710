/* sv_text: escaping of stored texts for the statistics server's replies.
 *
 * Everything a camera sends (camera, area and folder names, time zones) may
 * hold any bytes. Texts are made valid UTF-8 once, when a document is read,
 * so both storage backends hold the same text; every reply then escapes them
 * for its format (JSON, CSV) and log lines escape them for the terminal. */
#pragma once

#include <string>
#include <string_view>

/* 1 when text is valid UTF-8 (no overlong forms, no surrogates), else 0. */
int sv_utf8_valid(std::string_view text);

/* text with every byte that is not part of a valid UTF-8 sequence replaced by
 * U+FFFD. Valid text comes back unchanged. */
std::string sv_utf8_clean(std::string_view text);

/* Appends text as a JSON string literal (with the quotes) to out: quote,
 * backslash and control characters escaped, "<", ">" and "&" as \u escapes so
 * the reply is safe to embed in a page, invalid UTF-8 as U+FFFD. */
void sv_json_string(std::string *out, std::string_view text);

/* Appends text as one CSV field to out: always quoted, quotes doubled, and a
 * field that a spreadsheet would take for a formula (first character "=",
 * "+", "-", "@", tab or carriage return) gets a leading "'". Invalid UTF-8
 * becomes U+FFFD. */
void sv_csv_field(std::string *out, std::string_view text);

/* text for one log line: printable ASCII stands, everything else as \xHH,
 * cut to at most max bytes of input with "..." after it. */
std::string sv_log_text(std::string_view text, size_t max = 80);
