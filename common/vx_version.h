/* vx_version: the product's version identity. */
#pragma once

#define VX_PRODUCT_VERSION "2.4.1"
#define VX_BUILD_DATE "2018-06-25"
#define VX_PRODUCT_NAME "Vistrel"

/* The constant version text. */
const char *vx_version(void);
/* These copy their text into a 512-byte buffer of the calling thread and
 * return it: valid until the same thread's next call of one of them. */
const char *vx_version_build_date(void);
const char *vx_version_product_name(void);
const char *vx_version_extra(void);
