/* whoami: what the signed-in account may do, so the browser interface can
 * show a viewer a read-only interface instead of failing on every Save.
 *
 * "whoami.json" (viewer level) answers {"user":"NAME","level":"viewer"|
 * "operator"|"admin"}: the highest level among the account's groups in the
 * camera's "/etc/group" ("viewer", "operator", "admin"; the web server's
 * password files are made from the same groups), and never less than the
 * level of the path the request came through (api.cgi, apioperator.cgi,
 * apiadmin.cgi). Asking through api.cgi is enough: the browser is never sent
 * to a path its account cannot open, which would prompt for a password. */
#pragma once

#include "common/vx_page.h"
#include "web/web.h"

#include <cstddef>
#include <string>

#define WHOAMI_CONTENT_TYPE "application/json; charset=UTF-8"

/* The highest level of user among the group lines of group_text
 * ("group:x:gid:member,member" per line); WEB_VIEWER when none names it. */
web_level whoami_level_of(const char *group_text, const char *user);

const char *whoami_page(void *user, const char *query, size_t *outlen);

