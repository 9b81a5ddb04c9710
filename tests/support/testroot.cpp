/* testroot: fresh emulated camera roots for tests. */
#include "support/testroot.h"

#include "platform/lib/camroot.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>
#include <unistd.h>

/* Folders made by this process, removed when it exits (not by the children
 * a test forks: they share the list but not the folders' lifetime). */
static std::vector<std::string> g_made;
static pid_t g_maker;

static void remove_made(void)
{
    // Children forked by tests run the same atexit handler; this check keeps them from removing
    // folders.
    if (getpid() != g_maker)
        return;
    for (const std::string &dir : g_made) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "testroot: could not remove %s\n", dir.c_str());
    }
}

std::string test_temp_dir(void)
{
    const char *base = getenv("TMPDIR");
    // TMPDIR is used when set and not empty; mkdtemp fills in the XXXXXX of tmpl in place and
    // creates the folder.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/viru-test-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return "";
    // The handler is registered once, with the first folder, and records which process may remove
    // the folders.
    if (g_made.empty()) {
        g_maker = getpid();
        atexit(remove_made);
    }
    g_made.push_back(tmpl);
    return tmpl;
}

std::string test_make_root(void)
{
    std::string dir = test_temp_dir();
    if (dir.empty())
        return "";
    std::string root = dir + "/root";
    // The layout script gets the root to fill and the build folder to take programs from; a
    // nonzero exit gives an empty path.
    std::string cmd = std::string("'") + VIRU_SOURCE_DIR + "/platform/layout.sh' '" + root + "' '" + VIRU_BUILD_DIR +
                      "' >/dev/null";
    if (system(cmd.c_str()) != 0)
        return "";
    return root;
}

void test_use_root(const std::string &root)
{
    setenv("VIRU_ROOT", root.c_str(), 1);
    cam_root_init();
}

std::string test_read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string test_build_path(const std::string &name)
{
    if (name == "viru")
        return std::string(VIRU_BUILD_DIR) + "/viru";
    return std::string(VIRU_BUILD_DIR) + "/platform/" + name;
}

bool test_set_params(const std::string &root, const std::string &lines)
{
    // The root is made as dir/root, so the parameter file lands in the test's temporary folder
    // beside it.
    std::string file = root + "/../params.set";
    FILE *f = fopen(file.c_str(), "w");
    if (!f)
        return false;
    fputs(lines.c_str(), f);
    fclose(f);
    // confclient runs with VIRU_ROOT pointing at this root; only a zero exit counts as success.
    std::string cmd = "VIRU_ROOT='" + root + "' '" + root + "/usr/bin/confclient' setparams '" + file + "'";
    return system(cmd.c_str()) == 0;
}
