/* fuzz_limits: the region limits texts (heat limits with two numbers a
 * region, people limits with three) and the other structured settings'
 * validators. */
#include "config/setting_parse.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int count = 1 + data[0] % 3;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    int values[ROI_COUNT][3];
    char labels[ROI_COUNT][LIMITS_LABEL_LEN];
    parse_limits(text.c_str(), count, values, labels);
    check_triggers(text.c_str());
    check_holidays(text.c_str());
    check_url(text.c_str());
    std::string stored;
    url_server_rule(text.c_str(), &stored);
    check_mask(text.c_str());
    check_time_of_day(text.c_str());
    return 0;
}
