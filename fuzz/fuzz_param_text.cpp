/* fuzz_param_text: the camera parameter tool's text (confclient and the
 * parameter store's files): one line of NAME="VALUE" with its escapes. A line
 * that parses must format back to a line that parses to the same pair. */
#include "platform/lib/param_text.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view line(reinterpret_cast<const char *>(data), size);
    std::string name, value;
    if (param_text_parse_line(line, &name, &value) == PARAM_TEXT_RECORD) {
        std::string again = param_text_format_line(name, value), name2, value2;
        if (param_text_parse_line(again, &name2, &value2) != PARAM_TEXT_RECORD || name2 != name || value2 != value)
            abort();
    }
    std::string out;
    if (param_text_unescape(line, &out)) {
        std::string back;
        if (!param_text_unescape(param_text_escape(out), &back) || back != out)
            abort();
    }
    param_text_valid_name(line);
    param_text_valid_part(line);
    return 0;
}
