/* fuzz_limits: the region limits texts ("Counter.HeatLimits" with two
 * numbers a region, "Counter.PeopleLimits" with three). */
#include "analysis/roi.h"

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
    roi_limits_parse(text.c_str(), count, values);
    return 0;
}
