/* status: the pages that show the service's operating state
 * (common/vx_state.h). */
#pragma once

#include "common/vx_state.h"

#include <cstddef>


/* Page handlers: "status.json", "asum.json", "fps.json". */
const char *status_json_page(void *user, const char *query, size_t *outlen);
const char *asum_json_page(void *user, const char *query, size_t *outlen);
const char *fps_json_page(void *user, const char *query, size_t *outlen);
