/* fuzz_export: the interval exports' arguments ("date=" lists and ranges,
 * "res=" with units) on a store with a few records; the first input byte
 * picks the export and the layout. */
#include "export/hval_export.h"
#include "fuzz/fuzz_support.h"
#include "storage/hmpdata.h"

#include "common/vx_base64.h"
#include "config/schedule.h"

#include <cstdint>
#include <cstring>
#include <memory>

static hmpdata *g_store;

static void fuzz_setup(void)
{
    g_store = new hmpdata();
    hmpdata_open(g_store, 640, 480, time(nullptr));
    for (int r = 0; r < ROI_COUNT; r++)
        vx_base64_encode((const unsigned char *)"Lane", 4, g_store->rois[r].name, sizeof g_store->rois[r].name,
                         nullptr);
    schedule_read();
    if (export_hval_init(g_store) || export_hval_superres_init(g_store) || export_hval_min_init(g_store) ||
        export_hval_people_init(g_store))
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hmpdata *c = g_store;
    if (size == 0)
        return 0;
    static const api_handler pages[] = {export_csv_page,         export_csv_compact_page,
                                        export_csv_highres_page, export_csv_compact_highres_page,
                                        export_csv_minutes_page, export_csv_compact_minutes_page,
                                        export_csv_people_page,  export_csv_compact_people_page,
                                        live_sum_people_page};
    api_handler page = pages[data[0] % (sizeof pages / sizeof pages[0])];
    std::string query(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t len = 0;
    const char *body = page(c, query.c_str(), &len);
    if (!body || strlen(body) < len)
        abort();
    return 0;
}
