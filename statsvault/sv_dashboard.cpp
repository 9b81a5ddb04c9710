/* sv_dashboard: the dashboard's static files. Only the files named here are
 * served (no path from a request reaches the file system), with a content
 * security policy that allows this server's own scripts and styles only. The
 * page signs in with the same logins as the read side and reads it. */
#include "statsvault/sv_api_internal.h"

#include <fstream>
#include <sstream>

namespace
{

struct file {
    const char *path; /* under /dashboard/ */
    const char *name; /* in its folder */
    bool library;     /* in the charting library's folder */
    const char *type;
};

const file k_files[] = {
    {"", "index.html", false, "text/html; charset=utf-8"},
    {"index.html", "index.html", false, "text/html; charset=utf-8"},
    {"app.css", "app.css", false, "text/css; charset=utf-8"},
    {"app.js", "app.js", false, "text/javascript; charset=utf-8"},
    {"tz.js", "tz.js", false, "text/javascript; charset=utf-8"},
    {"lib/uPlot.iife.min.js", "uPlot.iife.min.js", true, "text/javascript; charset=utf-8"},
    {"lib/uPlot.min.css", "uPlot.min.css", true, "text/css; charset=utf-8"},
};

} // namespace

void sv_dashboard_handle(const sv_api *api, const sv_request &req, sv_response *resp)
{
    if (req.path == "/" || req.path == "/dashboard") {
        resp->status = 303;
        resp->headers.push_back({"Location", "/dashboard/"});
        resp->body = "see /dashboard/\n";
        return;
    }
    std::string want = req.path.substr(std::string("/dashboard/").size() <= req.path.size() ? 11 : req.path.size());
    for (const file &f : k_files) {
        const char *dir = f.library ? api->uplot_dir : api->dashboard_dir;
        if (want != f.path || req.path.rfind("/dashboard/", 0) != 0 || !dir)
            continue;
        std::ifstream in(std::string(dir) + "/" + f.name, std::ios::binary);
        if (!in)
            break;
        std::stringstream text;
        text << in.rdbuf();
        resp->body = text.str();
        resp->type = f.type;
        resp->headers.push_back({"Content-Security-Policy",
                                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:;"
                                 " connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"});
        resp->headers.push_back({"X-Frame-Options", "DENY"});
        resp->headers.push_back({"Referrer-Policy", "no-referrer"});
        resp->headers.push_back({"Cache-Control", "no-cache"});
        return;
    }
    sv_api_fail(api, req, resp, 404, "no such page");
}
