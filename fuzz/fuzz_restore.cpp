/* fuzz_restore: the restore upload (a multipart body: boundary, part
 * headers, the archive, the closing boundary). The restore step itself is
 * replaced by one that only reports, so the fuzzer exercises the upload
 * parser, not the archive tool. */
#include "fuzz/fuzz_support.h"

#include <cstdint>
#include <vector>

static const char *restore_step(void)
{
    return "restored";
}

static void fuzz_setup(void)
{
    web_set_restore_step(restore_step);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> body(data, data + size); /* exactly its size: no terminator */
    GOutputStream *mem = g_memory_output_stream_new_resizable();
    web_restore_upload(body.data(), body.size(), mem);
    fuzz_stream_text(mem);
    return 0;
}
