/* fuzz_trigger: the queue-event trigger list read by the event
 * module at start (one evaluation pass, no worker thread). */
#include "export/hval_events.h"
#include "fuzz/fuzz_support.h"

#include <cstdint>
#include <string>

static int heat(void *, int region)
{
    return 20 * (region + 1);
}

static const roi_region *region(void *, int r)
{
    static roi_region rois[ROI_COUNT] = {};
    return &rois[r];
}

static void fuzz_setup(void)
{
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos)
        return 0;
    hval_ev_source src = {nullptr, heat, region, "a,10,30;b,10,30;c,10,30;", text.c_str(), 1};
    if (hval_ev_start(&src, 0) == 0)
        hval_ev_pass(time(nullptr));
    hval_ev_close();
    return 0;
}
