/* param_pages: the parameter pages of the HTTP API: "params.json" (every
 * application parameter and the camera's static properties), "setparams" and
 * "nosyncsetparams" (writes), "factory-defaults" and "errors.json". */
#pragma once

#include <cstddef>

/* Page handlers. */
const char *gen_allparams_page(void *user, const char *query, size_t *outlen);
const char *param_setparams_page(void *user, const char *query, size_t *outlen);
const char *param_nosyncsetparams_page(void *user, const char *query, size_t *outlen);
const char *param_factory_defaults_page(void *user, const char *query, size_t *outlen);
const char *param_errors_page(void *user, const char *query, size_t *outlen);

/* Registers the five pages from the page table (their levels are there). */
void web_register_param_pages(void);
