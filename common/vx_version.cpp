/* vx_version: product version, build date, product name. */
#include "common/vx_version.h"

#include "web/param.h"

#include <cstring>

const char *vx_version(void)
{
    return VX_PRODUCT_VERSION;
}

/* At most 511 characters and a terminating zero, in the thread's read buffer. */
static const char *into_read_buffer(const char *text)
{
    char *buf = param_thread_buffer();
    if (!buf)
        return "";
    strncpy(buf, text, 511);
    buf[511] = 0;
    return buf;
}

const char *vx_version_build_date(void)
{
    return into_read_buffer(VX_BUILD_DATE);
}

const char *vx_version_product_name(void)
{
    return into_read_buffer(VX_PRODUCT_NAME);
}

const char *vx_version_extra(void)
{
    return into_read_buffer("");
}
