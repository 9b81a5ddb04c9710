/* vx_page: an HTTP API page as the modules below the web layer offer it: a
 * name and a handler. A handler receives its user data, the query text after
 * the page name and a pointer to the body length, and returns the body, which
 * stays owned by the handler. Such modules never register pages themselves:
 * the core registers their tables with an access level (web/web.h). */
#pragma once

#include <cstddef>

/* Pages run at the same time, each request on its own thread, so a body must
 * stay put until the dispatcher has sent it: a page answers from memory of
 * its own thread (a thread_local buffer), from constant text, or, when it
 * builds its body in a buffer requests share, with vx_page_own(body, len)
 * taken while it still holds that buffer's lock. */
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

/* A copy of the body that belongs to the request on this thread; it stays
 * until vx_page_done(), which the dispatcher calls once the reply is sent.
 * Returns the copy (length len). */
const char *vx_page_own(const char *body, size_t len);
void vx_page_done(void);

/* Marks the reply of the page running on this thread as a plain-text failure
 * with that HTTP status (400 for a request the page refuses, 500 when it
 * could not answer): the body is the failure's text, and the reply is not
 * labelled with the page's own content type (a picture, a download). */
void vx_page_fail(int status);
/* The status vx_page_fail() set for this thread's reply (0: none), and back
 * to none. The dispatcher asks once per request. */
int vx_page_take_failure(void);
