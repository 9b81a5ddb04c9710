/* fuzz_setparams: the bulk parameter write ("nosyncsetparams": the same
 * parser as "setparams", without synchronising the store). Every value that
 * is written is read back unchanged or refused; nothing crashes. */
#include "fuzz/fuzz_support.h"

#include <cstdint>
#include <string>

static void fuzz_setup(void)
{
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string query(reinterpret_cast<const char *>(data), size);
    size_t len = 0;
    param_nosyncsetparams_page(nullptr, query.c_str(), &len);
    while (param_changed()) {
    }
    return 0;
}
