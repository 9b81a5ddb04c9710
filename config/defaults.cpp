/* defaults: the factory reset: every application parameter of the package's
 * defaults file written back into the parameter store. */
#include "config/param.h"

#include "common/vx_log.h"
#include "config/param_internal.h"
#include "config/secrets.h"
#include "platform/lib/camroot.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

/* One line of the file: NAME0KEY = "VALUE" [type = "..."]. The first '0'
 * stands for the group's dot. Lines are read whole, whatever their length:
 * the regions of the package's own file run to hundreds of characters. */
static void apply_line(std::string line)
{
    while (!line.empty() && strchr("\r\n \t", line.back()))
        line.pop_back();
    if (line.empty())
        return;
    size_t type = line.find("type =");
    if (type == std::string::npos)
        type = line.find("type=");
    if (type != std::string::npos)
        line.erase(type);
    size_t zero = line.find('0');
    if (zero == std::string::npos) {
        VX_LOG("could not determine group");
        return;
    }
    line[zero] = '.';
    size_t name_len = line.find_first_of(" =");
    if (name_len == std::string::npos)
        name_len = line.size();
    size_t q1 = line.find('"', name_len);
    size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
    if (q2 == std::string::npos) {
        VX_LOG("could not determine value");
        return;
    }
    std::string name = line.substr(0, name_len), value = line.substr(q1 + 1, q2 - q1 - 1);
    vx_param_set_ex(name.c_str(), value.c_str(), 0);
}

void param_factory_defaults(void)
{
    std::ifstream f(cam_path(PARAM_DEFAULTS_FILE));
    std::string line;
    while (f && std::getline(f, line))
        apply_line(line);
    std::lock_guard<std::mutex> hold(g_param_mutex);
    vx_secret_save();
    param_raise_changed();
}
