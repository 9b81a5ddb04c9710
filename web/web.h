/* web: the table of HTTP API pages and the thread that serves them.
 *
 * Other modules register pages at start-up; a page handler receives its user
 * data, the query text after the API name and a pointer to the body length,
 * and returns the body, which stays owned by the handler. */
#pragma once

#include <atomic>
#include <cstddef>

typedef const char *(*api_handler)(void *user, const char *query, size_t *outlen);

struct api_entry {
    char *name;
    api_handler handler;
    void *user;
    char *content_type;
    int flags;
};

void web_register_api(const char *name, api_handler handler, void *user, const char *content_type);

/* Frees the table (shutdown). */
void web_cleanup(void);

/* The registered page of that name, or null. */
const api_entry *web_find_api(const char *name);
