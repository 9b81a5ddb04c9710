/* bench_paths: where a benchmark program finds the files of its build. */
#pragma once

#include <string>
#include <unistd.h>

/* The build's decision table: pbay-grynbus.tab one folder above the
 * program's own (BUILD/bench/x_bench -> BUILD/pbay-grynbus.tab). */
inline std::string bench_table_path(void)
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "pbay-grynbus.tab";
    exe[n] = 0;
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/pbay-grynbus.tab";
}
