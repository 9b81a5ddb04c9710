/* vx_page: who the page being served on this thread is served to. */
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
