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

/* The account a page is being served to (the web server's signed-in user),
 * for the few pages whose effect depends on who asks; "" when unknown. The
 * dispatcher sets it on the thread that runs the page, for that request. */
const char *vx_page_requester(void);
void vx_page_set_requester(const char *user);
