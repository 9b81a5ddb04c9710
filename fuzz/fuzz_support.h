/* fuzz_support: what the harnesses share: a camera root of their own with
 * the parameter store open and the parameter pages registered, made before
 * the first input (so that what lives for the whole run is not taken for a
 * leak of an input) and removed at exit, then the harness's own fuzz_setup;
 * and the body a page handler or the dispatcher wrote into a memory
 * stream. */
#pragma once

#include "config/param.h"
#include "core/pages.h"
#include "support/testroot.h"
#include "web/param_pages.h"
#include "web/web.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

/* The root the harness runs in; exits when it cannot be made. */
inline const std::string &fuzz_root(void)
{
    static const std::string root = [] {
        std::string r = test_make_root();
        if (r.empty()) {
            fprintf(stderr, "fuzz: cannot lay out a camera root (is the fuzz build complete?)\n");
            exit(1);
        }
        test_use_root(r);
        param_init();
        size_t pages = 0;
        const web_page *rows = pages_table(&pages);
        web_set_page_table(rows, pages);
        web_register_param_pages();
        /* Closed before the leak check at exit, as the service closes them. */
        atexit([] {
            web_cleanup();
            param_cleanup();
        });
        return r;
    }();
    return root;
}

/* A memory stream's bytes as text; the stream is closed and released. */
inline std::string fuzz_stream_text(GOutputStream *mem)
{
    g_output_stream_close(mem, nullptr, nullptr);
    GMemoryOutputStream *m = G_MEMORY_OUTPUT_STREAM(mem);
    std::string out((const char *)g_memory_output_stream_get_data(m), g_memory_output_stream_get_data_size(m));
    g_object_unref(mem);
    return out;
}

/* The harness's own set-up, after the root's. */
static void fuzz_setup(void);

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_root();
    fuzz_setup();
    return 0;
}
