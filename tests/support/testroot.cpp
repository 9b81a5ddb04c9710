/* testroot: fresh emulated camera roots for tests. */
#include "support/testroot.h"

#include "platform/lib/camroot.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

std::string test_temp_dir(void)
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/viru-test-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return "";
    return tmpl;
}

std::string test_make_root(void)
{
    std::string dir = test_temp_dir();
    if (dir.empty())
        return "";
    std::string root = dir + "/root";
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
    std::string file = root + "/../params.set";
    FILE *f = fopen(file.c_str(), "w");
    if (!f)
        return false;
    fputs(lines.c_str(), f);
    fclose(f);
    std::string cmd = "VIRU_ROOT='" + root + "' '" + root + "/usr/bin/confclient' setparams '" + file + "'";
    return system(cmd.c_str()) == 0;
}
