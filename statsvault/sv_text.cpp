/* sv_text: UTF-8 checks, JSON and CSV fields, log-safe texts. */
#include "statsvault/sv_text.h"

#include <cstdio>

/* Length of the valid UTF-8 sequence at text[i], or 0 when the byte there
 * does not start one. */
static size_t utf8_seq_len(std::string_view text, size_t i)
{
    // Bytes are read unsigned so lead bytes from 0x80 up compare correctly; n counts the bytes
    // left from i, and every caller keeps i below text.size().
    const unsigned char *s = (const unsigned char *)text.data();
    size_t n = text.size() - i;
    unsigned c = s[i];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned cp;
    // Lead bytes 0xc0 and 0xc1 are left out because they could only start an overlong two-byte
    // form of an ASCII character, and leads above 0xf4 would give code points past U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, so callers replace only its lead byte
    // and go on at the next byte.
    if (n < len)
        return 0;
    for (size_t k = 1; k < len; k++) {
        if ((s[i + k] & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (s[i + k] & 0x3f);
    }
    // Rejects overlong three- and four-byte forms and UTF-16 surrogates; for example ED A0 80
    // decodes to 0xD800 and gives 0.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

int sv_utf8_valid(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        size_t len = utf8_seq_len(text, i);
        if (!len)
            return 0;
        i += len;
    }
    return 1;
}

static const char k_replacement[] = "\xef\xbf\xbd";

std::string sv_utf8_clean(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t len = utf8_seq_len(text, i);
        // Each bad byte becomes its own U+FFFD: a four-byte sequence cut to F0 9F 98 turns into
        // three replacement characters, since 9F and 98 cannot start a sequence either.
        if (!len) {
            out += k_replacement;
            i++;
            continue;
        }
        out.append(text.data() + i, len);
        i += len;
    }
    return out;
}

void sv_json_string(std::string *out, std::string_view text)
{
    out->push_back('"');
    for (size_t i = 0; i < text.size();) {
        size_t len = utf8_seq_len(text, i);
        if (!len) {
            *out += k_replacement;
            i++;
            continue;
        }
        unsigned char c = (unsigned char)text[i];
        if (len > 1) {
            out->append(text.data() + i, len);
        } else if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back((char)c);
        } else if (c == '\n') {
            *out += "\\n";
        } else if (c == '\r') {
            *out += "\\r";
        } else if (c == '\t') {
            *out += "\\t";
        } else if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&') {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            *out += esc;
        } else {
            out->push_back((char)c);
        }
        i += len;
    }
    out->push_back('"');
}

void sv_csv_field(std::string *out, std::string_view text)
{
    out->push_back('"');
    // The formula check looks at the raw first byte, before cleaning, so a leading invalid byte
    // that becomes U+FFFD never gets the "'".
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                          text[0] == '\t' || text[0] == '\r'))
        out->push_back('\'');
    std::string clean = sv_utf8_clean(text);
    for (char c : clean) {
        if (c == '"')
            out->push_back('"');
        out->push_back(c);
    }
    out->push_back('"');
}

std::string sv_log_text(std::string_view text, size_t max)
{
    std::string out;
    size_t n = text.size() < max ? text.size() : max;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        // Backslash is escaped too, so a literal \x41 in the text cannot be taken for an escape; a
        // newline becomes \x0a.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back((char)c);
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    // max counts input bytes and each may grow to four output bytes, so the result can reach 4 *
    // max + 3 bytes.
    if (n < text.size())
        out += "...";
    return out;
}
