/* web_dispatch: one API request: the access check by the path's level, the
 * API name and its arguments from the query, the page lookup and the reply
 * (header, then the page's body byte for byte). */
#include "web/web.h"

#include "common/vx_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <gio/gio.h>

#undef VX_LOG
#define VX_LOG(...) vx_log("web", __VA_ARGS__)

bool web_access_allowed(const api_entry *page, bool operator_path, bool admin_path)
{
    if (!page)
        return false;
    switch (page->level) {
    case WEB_VIEWER: return true;
    case WEB_OPERATOR: return operator_path || admin_path;
    case WEB_ADMIN: return admin_path;
    }
    return false;
}

static void put(GDataOutputStream *out, const char *text)
{
    g_data_output_stream_put_string(out, text, nullptr, nullptr);
}

static void put_refusal(GDataOutputStream *out, const char *name, const char *decoded, const char *path,
                        const char *method)
{
    put(out, WEB_204_HEADER);
    char *text = g_strdup_printf("Request failed! api name is %s \n query_decoded:%s \n path: %s \n method: %s \n",
                                 name, decoded, path, method);
    put(out, text);
    g_free(text);
}

/* Calls the page and writes its reply. */
static void run_page(GDataOutputStream *out, const api_entry *e, const char *args)
{
    char header[300];
    int n = snprintf(header, sizeof header, "Content-Type: %s\r\n\r\n", e->content_type);
    if (n < 0 || (size_t)n >= sizeof header) {
        /* A cut header would lose its blank line and with it the reply. */
        VX_LOG("content type of %s does not fit the header", e->name);
        snprintf(header, sizeof header, "Content-Type: text/plain\r\n\r\n");
    }
    put(out, header);
    size_t len = 0;
    const char *body = e->handler(e->user, args, &len);
    if (body && len > 0)
        g_output_stream_write_all(G_OUTPUT_STREAM(out), body, len, nullptr, nullptr, nullptr);
}

static size_t body_length(GHashTable *params, const char *query)
{
    const char *cl = params ? (const char *)g_hash_table_lookup(params, "CONTENT_LENGTH") : nullptr;
    /* A body may hold NUL bytes, so its length comes from the HTTP library,
     * which delivers exactly CONTENT_LENGTH bytes; only plain digits count. */
    if (cl && *cl && strspn(cl, "0123456789") == strlen(cl))
        return (size_t)strtoull(cl, nullptr, 10);
    return strlen(query);
}

/* Held while a page builds and writes its reply; once pages are closed no
 * page runs again. */
static std::mutex g_pages_lock;
static bool g_pages_closed;

void web_close_pages(void)
{
    std::lock_guard<std::mutex> hold(g_pages_lock);
    g_pages_closed = true;
}

void web_open_pages(void)
{
    std::lock_guard<std::mutex> hold(g_pages_lock);
    g_pages_closed = false;
}

void web_dispatch(const char *path, const char *method, const char *query, GHashTable *params, GOutputStream *output,
                  void *)
{
    std::lock_guard<std::mutex> hold(g_pages_lock);
    if (!output) {
        VX_LOG("OutputStream was NULL, skipping...");
        return;
    }
    path = path ? path : "";
    method = method ? method : "";
    query = query ? query : "";
    GDataOutputStream *out = g_data_output_stream_new(output);
    g_filter_output_stream_set_close_base_stream(G_FILTER_OUTPUT_STREAM(out), FALSE);
    bool operator_path = strstr(path, "apioperator") != nullptr;
    bool admin_path = strstr(path, "apiadmin") != nullptr;

    if (strstr(path, "restore_backup")) {
        web_restore_upload(query, body_length(params, query), output);
        g_object_unref(out);
        return;
    }
    char *decoded = g_uri_unescape_string(query, nullptr);
    if (!decoded) {
        put(out, WEB_204_HEADER);
        put(out, "Request failed! Invalid API data.");
        g_object_unref(out);
        return;
    }
    const char *amp = strchr(decoded, '&');
    char *name = amp ? g_strndup(decoded, (size_t)(amp - decoded)) : g_strdup(decoded);
    if (!name) {
        put(out, "Content-Type: text/plain\r\nStatus: 500 OK\r\n\r\n");
        put(out, "Request failed! Api name malloc failed.");
        g_free(decoded);
        g_object_unref(out);
        return;
    }
    size_t nlen = strlen(name);
    if (amp && nlen > 0 && name[nlen - 1] == '=')
        name[nlen - 1] = 0;

    const api_entry *e = g_pages_closed ? nullptr : web_find_api(name);
    bool allowed = web_access_allowed(e, operator_path, admin_path);
    if (e && !allowed)
        VX_LOG("Try to reach privileged page with .api, denying");
    if (!allowed)
        put_refusal(out, name, decoded, path, method);
    else
        run_page(out, e, amp ? amp : "");
    g_free(name);
    g_free(decoded);
    g_object_unref(out);
}
