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
    /* One write of the store for all six values: a store rewrite is most of
     * an input's time. */
    std::string parts[4];
    param_pair pairs[6];
    size_t at = 0;
    for (size_t k = 0; k < 4; k++) {
        size_t nl = text.find('\n', at);
        parts[k] = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        pairs[k] = {keys[k], parts[k].c_str()};
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    pairs[4] = {"Schedule.EnableMo", "1"};
    pairs[5] = {"Schedule.EnableSu", "1"};
    int results[6];
    vx_param_set_many(pairs, 6, results, 0);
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
