/* fuzz_holidays: the holiday list "Schedule.Holidays" (dates and ranges). A
 * parsed list never holds more entries than its capacity. */
#include "config/schedule.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    struct tm list[HOLIDAYS_MAX];
    int count = -1;
    holidays_parse_text(text.c_str(), list, &count);
    if (count < 0 || count > HOLIDAYS_MAX)
        abort();
    holiday_today(list, count);
    return 0;
}
