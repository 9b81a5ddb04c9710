/* web_dispatch: one API request: the access check by the path's level (the
 * level of the page's row in the page table), the API name and its arguments
 * from the query, the page lookup and the reply (header, then the page's body
 * byte for byte). */
#include "web/web.h"

#include "common/vx_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <gio/gio.h>

#undef VX_LOG
#define VX_LOG(...) vx_log("web", __VA_ARGS__)

bool web_access_allowed(const api_entry *page, bool operator_path, bool admin_path)
{
    if (!page)
        return false;
    switch (page->page->level) {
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

static const char *status_text(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 503: return "Service Unavailable";
    default: return status < 500 ? "Bad Request" : "Internal Server Error";
    }
}

/* Calls the page and writes its reply: the row's content type, or a plain
 * text failure with its status when the page marked its reply as one. */
static void run_page(GDataOutputStream *out, const api_entry *e, const char *args, const char *requester)
{
    size_t len = 0;
    vx_page_set_requester(requester);
    vx_page_take_failure();
    const char *body = e->page->handler(e->user, args, &len);
    int failure = vx_page_take_failure();
    vx_page_set_requester(nullptr);
    char header[300];
    int n = failure ? snprintf(header, sizeof header,
                               "Status: %d %s\r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: "
                               "no-store\r\n\r\n",
                               failure, status_text(failure))
                    : snprintf(header, sizeof header, "Content-Type: %s\r\n\r\n", e->content_type);
    if (n < 0 || (size_t)n >= sizeof header) {
        /* A cut header would lose its blank line and with it the reply. */
        VX_LOG("content type of %s does not fit the header", e->page->name);
        snprintf(header, sizeof header, "Content-Type: text/plain\r\n\r\n");
    }
    put(out, header);
    if (body && len > 0)
        g_output_stream_write_all(G_OUTPUT_STREAM(out), body, len, nullptr, nullptr, nullptr);
    vx_page_done();
    web_reply_done();
}

static const char *param_of(GHashTable *params, const char *name)
{
    const char *v = params ? (const char *)g_hash_table_lookup(params, name) : nullptr;
    return v ? v : "";
}

/* "host[:port]" of an origin or URL ("http://host:port/path"); "" when it
 * has no scheme. */
static std::string authority_of(const char *url)
{
    const char *sep = strstr(url, "://");
    if (!sep)
        return "";
    const char *start = sep + 3;
    return std::string(start, strcspn(start, "/?#"));
}

bool web_cross_site(GHashTable *params)
{
    const char *site = param_of(params, "HTTP_SEC_FETCH_SITE");
    if (g_ascii_strcasecmp(site, "cross-site") == 0 || g_ascii_strcasecmp(site, "same-site") == 0)
        return true;
    const char *host = param_of(params, "HTTP_HOST");
    for (const char *header : {"HTTP_ORIGIN", "HTTP_REFERER"}) {
        const char *value = param_of(params, header);
        if (!*value)
            continue;
        std::string from = authority_of(value);
        if (from.empty() || !*host || g_ascii_strcasecmp(from.c_str(), host) != 0)
            return true; /* "null", another host, or nothing to compare with */
    }
    return false;
}

/* The text the page is chosen from: the URL's query, and for a form posted
 * to the API, the form's pairs after it ("+" in a form stands for a blank). */
static std::string api_query(const char *method, const char *query, GHashTable *params)
{
    if (strcmp(method, "POST") != 0 ||
        g_ascii_strncasecmp(param_of(params, "CONTENT_TYPE"), "application/x-www-form-urlencoded", 33) != 0)
        return query;
    std::string text = param_of(params, "QUERY_STRING");
    if (*query)
        text += "&";
    for (const char *p = query; *p; p++) {
        if (*p == '+')
            text += "%20";
        else
            text += *p;
    }
    return text;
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

/* Pages run at the same time, each request on its own thread; a page that
 * touches shared state takes that state's lock. What the dispatcher keeps is
 * whether pages are open and how many run: closing waits for the running
 * ones, and once pages are closed no page runs again. */
static std::mutex g_pages_lock;
static std::condition_variable g_pages_idle;
static bool g_pages_closed;
static int g_pages_running;
/* The level of the path the request on this thread came through. */
static thread_local web_level t_request_level = WEB_VIEWER;

web_level web_request_level(void)
{
    return t_request_level;
}

const char *web_request_user(void)
{
    return vx_page_requester();
}

void web_close_pages(void)
{
    std::unique_lock<std::mutex> hold(g_pages_lock);
    g_pages_closed = true;
    g_pages_idle.wait(hold, [] { return g_pages_running == 0; });
}

void web_open_pages(void)
{
    std::lock_guard<std::mutex> hold(g_pages_lock);
    g_pages_closed = false;
}

/* Counts the request in while pages are open; false when they are closed. */
static bool page_enter(void)
{
    std::lock_guard<std::mutex> hold(g_pages_lock);
    if (g_pages_closed)
        return false;
    g_pages_running++;
    return true;
}

static void page_leave(void)
{
    std::lock_guard<std::mutex> hold(g_pages_lock);
    if (--g_pages_running == 0)
        g_pages_idle.notify_all();
}

void web_dispatch(const char *path, const char *method, const char *query, GHashTable *params, GOutputStream *output,
                  void *)
{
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

    bool closed = !page_enter();
    if (strstr(path, "restore_backup")) {
        if (closed || web_cross_site(params)) {
            VX_LOG("%s restore upload refused", closed ? "stopping:" : "cross-site");
            put(out, closed ? WEB_503_HEADER : WEB_403_HEADER);
            put(out, closed ? "Restarting, try again shortly.\n" : "Request refused: sent from another site.\n");
        } else {
            web_restore_upload(query, body_length(params, query), output);
        }
        if (!closed)
            page_leave();
        g_object_unref(out);
        return;
    }
    std::string text = api_query(method, query, params);
    char *decoded = g_uri_unescape_string(text.c_str(), nullptr);
    if (!decoded) {
        put(out, WEB_204_HEADER);
        put(out, "Request failed! Invalid API data.");
        if (!closed)
            page_leave();
        g_object_unref(out);
        return;
    }
    /* The name is what stands before the first "&" of the query as sent; an
     * encoded "&" belongs to the name or value it stands in. */
    size_t raw_amp = text.find('&');
    std::string raw_name = text.substr(0, raw_amp);
    std::string raw_args = raw_amp == std::string::npos ? "" : text.substr(raw_amp);
    char *name = g_uri_unescape_string(raw_name.c_str(), nullptr);
    char *args = g_uri_unescape_string(raw_args.c_str(), nullptr);
    if (!name || !args) {
        put(out, WEB_500_HEADER);
        put(out, "Request failed! Api name malloc failed.");
        g_free(name);
        g_free(args);
        g_free(decoded);
        if (!closed)
            page_leave();
        g_object_unref(out);
        return;
    }
    size_t nlen = strlen(name);
    if (raw_amp != std::string::npos && nlen > 0 && name[nlen - 1] == '=')
        name[nlen - 1] = 0;

    const api_entry *e = web_find_api(name);
    bool allowed = web_access_allowed(e, operator_path, admin_path);
    if (e && !allowed)
        VX_LOG("Try to reach privileged page with .api, denying");
    if (allowed && closed) {
        put(out, WEB_503_HEADER);
        put(out, "Restarting, try again shortly.\n");
    } else if (allowed && e->page->level != WEB_VIEWER && web_cross_site(params)) {
        /* A page that changes something, asked for by another site's page
         * in the operator's browser. */
        VX_LOG("cross-site request for %s refused", name);
        put(out, WEB_403_HEADER);
        put(out, "Request refused: sent from another site.\n");
    } else if (!allowed) {
        put_refusal(out, name, decoded, path, method);
    } else {
        t_request_level = admin_path ? WEB_ADMIN : operator_path ? WEB_OPERATOR : WEB_VIEWER;
        run_page(out, e, e->page->raw_args ? raw_args.c_str() : args, param_of(params, "REMOTE_USER"));
        t_request_level = WEB_VIEWER;
    }
    g_free(args);
    g_free(name);
    g_free(decoded);
    if (!closed)
        page_leave();
    g_object_unref(out);
}
