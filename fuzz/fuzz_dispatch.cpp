/* fuzz_dispatch: the API dispatcher's query (percent escapes, page name,
 * arguments, access level by path) with the parameter pages registered. The
 * first input byte picks the path and whether the query comes as a body. */
#include "fuzz/fuzz_support.h"

#include <cstdint>
#include <vector>

static void fuzz_setup(void)
{
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const char *const paths[] = {"/local/viru/api.cgi", "/local/viru/apioperator.cgi",
                                        "/local/viru/apiadmin.cgi", "/local/viru/other.cgi"};
    const char *path = paths[data[0] & 3];
    bool body = data[0] & 4;
    /* A query of exactly its size (plus the NUL), so a read past it is seen. */
    std::vector<char> query(data + 1, data + size);
    query.push_back(0);
    GHashTable *params = g_hash_table_new(g_str_hash, g_str_equal);
    std::string cl = std::to_string(size - 1);
    if (body)
        g_hash_table_insert(params, (gpointer) "CONTENT_LENGTH", (gpointer)cl.c_str());
    GOutputStream *mem = g_memory_output_stream_new_resizable();
    web_dispatch(path, body ? "POST" : "GET", query.data(), params, mem, nullptr);
    fuzz_stream_text(mem);
    g_hash_table_unref(params);
    /* A write through the pages must not restart anything here. */
    while (param_changed()) {
    }
    return 0;
}
