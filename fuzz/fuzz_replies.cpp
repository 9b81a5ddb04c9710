/* fuzz_replies: the statistics server's replies as the camera reads them:
 * the version reply (product, "product_version" and the version gate), the
 * last-saved time, and the connectivity test's camera.ping flags. */
#include "core/ping_server.h"
#include "fuzz/fuzz_support.h"
#include "reporting/webreport.h"

#include <cstdint>
#include <string>

static void fuzz_setup(void) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    /* The outbound client hands the reply over as terminated text. */
    std::string reply(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: {
        char version[100];
        int numbers[4];
        if (webreport_read_version_reply(reply.c_str(), version, sizeof version) == 0 &&
            webreport_parse_version(version, numbers) == 0)
            webreport_version_ok(numbers);
        break;
    }
    case 1: {
        time_t last;
        webreport_parse_epoch(reply.c_str(), &last);
        break;
    }
    default: {
        ping_server_reply flags;
        ping_server_read_reply(reply.data(), reply.size(), &flags);
        break;
    }
    }
    return 0;
}
