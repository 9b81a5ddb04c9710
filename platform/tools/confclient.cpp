/* confclient: the camera's command-line front end to its parameter store.
 *
 *   confclient [--nocgi] [--nosync] getgroup GROUP [-]
 *   confclient [--nocgi] [--nosync] setparams FILE
 *   confclient sync
 *
 * getgroup prints every committed parameter under GROUP, sorted, one line
 * each: the full name, "=", the value in double quotes with the escapes of
 * param_text.h ("root.viru.Counter0Name=\"Checkout 3\""). GROUP is a full
 * prefix ("root.Time", "root" for everything) or an application group
 * ("viru", meaning "root.viru"); a trailing "-" is accepted and changes
 * nothing. setparams reads such lines from FILE ("-" for standard input) and
 * writes them all in one step; blank and "#" lines are skipped, other lines
 * are reported and skipped. With --nosync the writes wait for "sync". --nocgi
 * is accepted for compatibility; the output is the same either way.
 *
 * Exit status: 0 success, 1 failure, 2 usage error. */
#include "platform/lib/camroot.h"
#include "platform/lib/param_store.h"
#include "platform/lib/param_text.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

static int usage(void)
{
    fprintf(stderr, "usage: confclient [--nocgi] [--nosync] getgroup GROUP [-]\n"
                    "       confclient [--nocgi] [--nosync] setparams FILE\n"
                    "       confclient sync\n");
    return 2;
}

static int failed(const std::string &why)
{
    fprintf(stderr, "confclient: %s\n", why.c_str());
    return 1;
}

/* The full-name prefix of a group as given on the command line. */
static std::string group_prefix(const std::string &group)
{
    if (group == "root" || group.compare(0, 5, "root.") == 0)
        return group;
    return "root." + group;
}

static int cmd_getgroup(const param_store *st, const std::string &group)
{
    std::string prefix = group_prefix(group);
    if (prefix != "root" && !param_text_valid_name(prefix))
        return failed("invalid group: " + group);
    param_map map;
    std::string why;
    if (param_store_load(st, &map, &why) != PARAM_STORE_OK)
        return failed(why);
    prefix += ".";
    for (auto it = map.lower_bound(prefix); it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        std::string line = param_text_format_line(it->first, it->second);
        fwrite(line.data(), 1, line.size(), stdout);
    }
    if (fflush(stdout) != 0 || ferror(stdout))
        return failed(std::string("cannot write the listing: ") + strerror(errno));
    return 0;
}

/* A name from a file: full names stand, "viru.Counter0Name" gains "root.". */
static std::string file_name_to_full(const std::string &name)
{
    if (name.compare(0, 5, "root.") == 0 || name.find('.') == std::string::npos)
        return name;
    return "root." + name;
}

static int cmd_setparams(const param_store *st, const std::string &path, bool sync)
{
    std::ifstream file;
    std::istream *in = &std::cin;
    if (path != "-") {
        file.open(path, std::ios::binary);
        if (!file)
            return failed("cannot open " + path + ": " + strerror(errno));
        in = &file;
    }
    param_map changes;
    std::string line, name, value;
    int bad = 0;
    for (int lineno = 1; std::getline(*in, line); lineno++) {
        int kind = param_text_parse_line(line, &name, &value);
        if (kind == PARAM_TEXT_SKIP)
            continue;
        std::string full = file_name_to_full(name);
        if (kind != PARAM_TEXT_RECORD || !param_text_valid_name(full)) {
            fprintf(stderr, "confclient: %s:%d: not a parameter line, skipped\n", path.c_str(), lineno);
            bad++;
            continue;
        }
        changes[full] = value;
    }
    if (in->bad())
        return failed("cannot read " + path);
    std::string why;
    if (!changes.empty() && param_store_set(st, changes, sync, &why) != PARAM_STORE_OK)
        return failed(why);
    return bad ? 1 : 0;
}

int main(int argc, char **argv)
{
    bool sync = true;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        if (strcmp(argv[i], "--nosync") == 0)
            sync = false;
        else if (strcmp(argv[i], "--nocgi") != 0)
            return usage();
    }
    if (i >= argc)
        return usage();
    std::string cmd = argv[i++];
    int left = argc - i;
    bool ok_args = (cmd == "getgroup" && (left == 1 || (left == 2 && strcmp(argv[i + 1], "-") == 0))) ||
                   (cmd == "setparams" && left == 1) || (cmd == "sync" && left == 0);
    if (!ok_args)
        return usage();

    if (cam_root_init() != 0)
        return failed("no camera root (set VIRU_ROOT to an emulated camera root)");
    param_store st;
    std::string why;
    if (param_store_open(&st, &why) != PARAM_STORE_OK)
        return failed(why);

    if (cmd == "getgroup")
        return cmd_getgroup(&st, argv[i]);
    if (cmd == "setparams")
        return cmd_setparams(&st, argv[i], sync);
    if (param_store_sync(&st, &why) != PARAM_STORE_OK)
        return failed(why);
    return 0;
}
