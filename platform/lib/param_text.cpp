/* param_text: escaping and line form of camera parameters. */
#include "platform/lib/param_text.h"

// Lowercase hex digits indexed by a nibble value (0 to 15), used for the "\xHH" escape.
static const char k_hex[] = "0123456789abcdef";

std::string param_text_escape(std::string_view value)
{
    std::string out;
    out.reserve(value.size() + 8);
    for (char ch : value) {
        unsigned char c = (unsigned char)ch;
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Other control bytes become "\x" plus two lowercase hex digits, so 0x01 gives "\x01"
            // and 0x7f gives "\x7f"; bytes 0x80 and above, such as UTF-8, take the else branch
            // unchanged.
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += k_hex[c >> 4];
                out += k_hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    return out;
}

// Maps a hex character of either case to 0 to 15, or -1, so reading accepts "\x1F" as well as
// "\x1f".
static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool param_text_unescape(std::string_view text, std::string *out)
{
    out->clear();
    out->reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c != '\\') {
            /* A raw line break cannot come from a line; a raw NUL could not
             * be written back (and would cut the value short in C text); any
             * other control byte is kept, so hand-written files with tabs
             * still load. */
            if (c == '\n' || c == '\r' || c == '\0')
                return false;
            *out += c;
            continue;
        }
        // A lone backslash at the end has nothing to escape and fails the whole value.
        if (++i >= text.size())
            return false;
        switch (text[i]) {
        case '\\': *out += '\\'; break;
        case '"': *out += '"'; break; /* never written, accepted from people */
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'x': {
            // Both hex digits must exist: for "\x4" (size 3) with i at 1, i + 2 is 3, not below
            // the size, so it fails.
            if (i + 2 >= text.size())
                return false;
            int hi = hex_digit(text[i + 1]);
            int lo = hex_digit(text[i + 2]);
            /* NUL cannot live in a C string value. */
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
                return false;
            *out += (char)(hi * 16 + lo);
            // Skips the two hex digits; the loop increment then moves past the second one.
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

std::string param_text_format_line(std::string_view name, std::string_view value)
{
    std::string line(name);
    line += "=\"";
    line += param_text_escape(value);
    line += "\"\n";
    return line;
}

int param_text_parse_line(std::string_view line, std::string *name, std::string *value)
{
    // Line ends go first, so a CRLF file parses like an LF one.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    size_t start = line.find_first_not_of(" \t");
    // Blank lines and lines whose first non-blank character is "#" are skipped, not malformed.
    if (start == std::string_view::npos || line[start] == '#')
        return PARAM_TEXT_SKIP;
    line.remove_prefix(start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);

    // Only the first "=" splits, so the value may hold "="; a line starting with "=" has an empty
    // name and is malformed.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0)
        return PARAM_TEXT_MALFORMED;
    std::string_view rest = line.substr(eq + 1);
    // Only the first and last characters are checked for quotes, so "\"\"" gives an empty value
    // and inner quotes need no escape.
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"')
        return PARAM_TEXT_MALFORMED;
    // The name is written before the value is checked, so a malformed return may still have
    // changed it.
    name->assign(line.substr(0, eq));
    if (!param_text_unescape(rest.substr(1, rest.size() - 2), value))
        return PARAM_TEXT_MALFORMED;
    // The limit counts bytes after unescaping.
    if (value->size() > PARAM_TEXT_MAX_VALUE)
        return PARAM_TEXT_MALFORMED;
    return PARAM_TEXT_RECORD;
}

bool param_text_valid_part(std::string_view part)
{
    if (part.empty())
        return false;
    for (char c : part) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool param_text_valid_name(std::string_view name)
{
    if (name.substr(0, 5) != "root.")
        return false;
    std::string_view rest = name.substr(5);
    for (;;) {
        // Each dot-separated part must be valid: "root.viru.Counter0" checks "viru" and then
        // "Counter0", while an empty part, as in "root.a..b" or a trailing dot, fails.
        size_t dot = rest.find('.');
        if (!param_text_valid_part(rest.substr(0, dot)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        rest.remove_prefix(dot + 1);
    }
}
