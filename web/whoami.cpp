/* whoami: the signed-in account's level for the browser interface (see
 * whoami.h). */
#include "web/whoami.h"

#include "common/json_writer.h"
#include "platform/lib/camroot.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

static bool member_of(const std::string &line, const char *group, const char *user)
{
    size_t glen = strlen(group);
    // The group name must be followed directly by ':', so a line for "admins" does not count as
    // "admin".
    if (line.compare(0, glen, group) != 0 || line.size() <= glen || line[glen] != ':')
        return false;
    // Members follow the last colon: "admin:x:10:ann,bob" gives "ann,bob", and each name is
    // compared whole.
    size_t colon = line.rfind(':');
    std::stringstream members(line.substr(colon + 1));
    std::string m;
    while (std::getline(members, m, ','))
        if (m == user)
            return true;
    return false;
}

web_level whoami_level_of(const char *group_text, const char *user)
{
    web_level level = WEB_VIEWER;
    if (!group_text || !user || !*user)
        return level;
    std::stringstream lines(group_text);
    std::string line;
    while (std::getline(lines, line)) {
        // An admin line wins over any operator line in either order; an operator line only raises
        // a lower level.
        if (member_of(line, "admin", user))
            level = WEB_ADMIN;
        else if (member_of(line, "operator", user) && level < WEB_OPERATOR)
            level = WEB_OPERATOR;
    }
    return level;
}

static const char *level_name(web_level level)
{
    return level == WEB_ADMIN ? "admin" : level == WEB_OPERATOR ? "operator" : "viewer";
}

const char *whoami_page(void *, const char *, size_t *outlen)
{
    std::ifstream in(cam_path("/etc/group"));
    std::stringstream text;
    text << in.rdbuf();
    const char *user = web_request_user();
    web_level level = whoami_level_of(text.str().c_str(), user);
    // The path's level is a floor: a viewer account asking through apiadmin.cgi is reported as
    // admin.
    if (web_request_level() > level)
        level = web_request_level();
    // The reply must outlive the call, so it lives in a per-thread buffer that the next call on
    // that thread overwrites.
    static thread_local char reply[256];
    json_writer w;
    json_init(&w, reply, sizeof reply, 0, 0);
    w.options = JSON_COMPACT | JSON_TIGHT_KEYS;
    json_object_open(&w, nullptr);
    // The user name comes from the request, so it is written escaped.
    json_string_escaped(&w, "user", user);
    json_string(&w, "level", level_name(level));
    json_object_close(&w);
    *outlen = json_length(&w);
    return reply;
}
