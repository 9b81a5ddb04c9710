/* vx_page: who the page being served on this thread is served to, and the
 * request's own copy of a body built in a shared buffer. */
#include "common/vx_page.h"

#include <string>

static thread_local std::string t_requester;

const char *vx_page_requester(void)
{
    return t_requester.c_str();
}

void vx_page_set_requester(const char *user)
{
    t_requester = user ? user : "";
}

static thread_local std::string t_body;

const char *vx_page_own(const char *body, size_t len)
{
    t_body.assign(body ? body : "", body ? len : 0);
    return t_body.c_str();
}

void vx_page_done(void)
{
    /* The memory goes too: a worker thread that once sent a large export
     * does not keep its size. */
    std::string().swap(t_body);
}

static thread_local int t_failure;

void vx_page_fail(int status)
{
    t_failure = status;
}

int vx_page_take_failure(void)
{
    int status = t_failure;
    t_failure = 0;
    return status;
}
