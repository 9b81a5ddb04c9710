/* vx_page: an HTTP API page as the modules below the web layer offer it: a
 * name and a handler. A handler receives its user data, the query text after
 * the page name and a pointer to the body length, and returns the body, which
 * stays owned by the handler. Such modules never register pages themselves:
 * the core registers their tables with an access level (web/web.h). */
#pragma once

#include <cstddef>

typedef const char *(*api_handler)(void *user, const char *query, size_t *outlen);

struct vx_page {
    const char *name;
    api_handler handler;
};
