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

/* Starts the HTTP API thread; remembers where the quit code lives (the
 * "restart" and "reboot" pages set it). A thread that cannot start sets it to 1. */
void web_init(std::atomic<int> *doquit);

void web_register_api(const char *name, api_handler handler, void *user, const char *content_type);

/* Stops the API thread and frees the table (shutdown). */
void web_cleanup(void);

/* The registered page of that name, or null. */
const api_entry *web_find_api(const char *name);
