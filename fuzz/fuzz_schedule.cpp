/* fuzz_schedule: the weekly counting schedule ("Schedule.EnableXx",
 * "Schedule.StartXx", "Schedule.StopXx" of each weekday). The input is split
 * at line feeds into the start and stop texts of Monday and Sunday. */
#include "config/schedule.h"
#include "fuzz/fuzz_support.h"

#include <cstdint>
#include <string>

static void fuzz_setup(void)
{
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos)
        return 0;
    static const char *const keys[] = {"Schedule.StartMo", "Schedule.StopMo", "Schedule.StartSu", "Schedule.StopSu"};
    size_t at = 0;
    for (const char *key : keys) {
        size_t nl = text.find('\n', at);
        std::string part = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        vx_param_set_ex(key, part.c_str(), 0);
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    vx_param_set_ex("Schedule.EnableMo", "1", 0);
    vx_param_set_ex("Schedule.EnableSu", "1", 0);
    schedule_read();
    for (int d = 0; d < 7; d++) {
        int start = 0, stop = 0;
        schedule_day(d, &start, &stop);
        struct tm t = {};
        t.tm_wday = d;
        t.tm_hour = 12;
        schedule_inside(&t);
    }
    while (param_changed()) {
    }
    return 0;
}
