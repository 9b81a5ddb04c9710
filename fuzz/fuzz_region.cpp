/* fuzz_region: the region list (names in Base64,
 * colours, scales, cell lists) through the parser the service runs at
 * start-up, the cell rasteriser and the repair that strips cell lists; the
 * first input byte picks the scene height and rotation. */
#include "analysis/roi.h"
#include "fuzz/fuzz_support.h"

#include <cstdint>
#include <string>
#include <vector>

static void fuzz_setup(void)
{
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const int heights[] = {480, 360, 640, 480};
    int height = heights[data[0] & 3], rotated = (data[0] >> 2) & 1;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (text.find('\0') != std::string::npos)
        return 0;
    roi_region rois[ROI_COUNT] = {};
    roi_texts texts = {text.c_str(), "a,1,2;b,1,2;c,1,2;", "a,1,2,3;b,1,2,3;c,1,2,3;"};
    roi_parse(&texts, rois);
    std::vector<unsigned char> mask((size_t)640 / 8 * height / 8);
    roi_rasterise(text.c_str(), mask.data(), height, rotated);
    std::vector<char> out(text.size() + 16);
    roi_repair_text(text.c_str(), out.data(), out.size());
    roi_exclusion_apply(mask.data(), height, text.c_str());
    return 0;
}
