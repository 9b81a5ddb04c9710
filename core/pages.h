/* pages: the table of every page the service serves (core/pages.cpp). */
#pragma once

#include "web/web.h"

#include <cstddef>

/* The rows, one per page; the core installs them with web_set_page_table()
 * before anything registers a page. */
const web_page *pages_table(size_t *count);
