/* vx_version: product version, build date, product name. */
#include "common/vx_version.h"

#include <cstring>

const char *vx_version(void)
{
    return VX_PRODUCT_VERSION;
}

/* At most 511 characters and a terminating zero, in a buffer of the calling
 * thread. */
static const char *into_read_buffer(const char *text)
{
    static thread_local char buf[512];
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
