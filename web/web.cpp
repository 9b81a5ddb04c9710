/* web: the API table that pages are registered into. */
#include "web/web.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

static std::mutex g_table_lock;
static std::atomic<int> *g_doquit;

void web_init(std::atomic<int> *doquit)
{
    g_doquit = doquit;
}
static std::vector<api_entry> g_table;

void web_register_api(const char *name, api_handler handler, void *user, const char *content_type)
{
    std::lock_guard<std::mutex> hold(g_table_lock);
    g_table.push_back({strdup(name), handler, user, strdup(content_type ? content_type : ""), 0});
}

const api_entry *web_find_api(const char *name)
{
    std::lock_guard<std::mutex> hold(g_table_lock);
    for (const api_entry &e : g_table)
        if (strcmp(e.name, name) == 0)
            return &e;
    return nullptr;
}

void web_cleanup(void)
{
    std::lock_guard<std::mutex> hold(g_table_lock);
    for (api_entry &e : g_table) {
        free(e.name);
        free(e.content_type);
    }
    g_table.clear();
}
