/* web: the page table and the pages registered from it, the thread running
 * the GLib main loop on which the camera's HTTP library calls the
 * dispatcher, the restart and reboot pages, and the file-reply and timestamp
 * helpers for page builders. */
#include "web/web.h"

#include "common/vx_clock.h"
#include "common/vx_log.h"
#include "config/device.h"
#include "platform/lib/camroot.h"
#include "platform/lib/http.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <deque>

// Marker created empty by web_init and unlinked by web_cleanup, both through cam_path.
#define RUNNING_MARKER "/tmp/viru-web-running"

/* The page table, and the pages registered from it so far. */
static const web_page *g_rows;
// Set by web_set_page_table; the table is borrowed, never copied.
static size_t g_row_count;
static std::mutex g_table_lock;
/* A deque: rows keep their address while later pages are registered, so a
 * request served during start-up may hold one. */
static std::deque<api_entry> g_table;
// Where the quit code goes: 1 from restart and start-up failures, 2 from reboot.
static std::atomic<int> *g_doquit;
static ov_http_handler *g_handler;
static GMainLoop *g_loop;
static pthread_t g_thread;
static bool g_thread_started;

/* The file most recently mapped by web_map_file() on this thread. */
static thread_local void *t_mapped;
static thread_local size_t t_mapped_len;

// Frees the strdup'd content types before dropping the entries; web_init calls it so a repeated
// start begins with an empty table.
static void free_table(void)
{
    std::lock_guard<std::mutex> hold(g_table_lock);
    for (api_entry &e : g_table)
        free(e.content_type);
    g_table.clear();
}

static void *loop_thread(void *arg)
{
    g_main_loop_run((GMainLoop *)arg);
    return nullptr;
}

static void stop_asking(const char *why)
{
    VX_LOG("%s", why);
    if (g_doquit)
        g_doquit->store(1);
}

void web_init(std::atomic<int> *doquit)
{
    // A write to a client that has closed its connection then fails with an error instead of
    // ending the process by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    g_doquit = doquit;
    free_table();
    web_open_pages();
    VX_LOG("web init");
    int fd = open(cam_path(RUNNING_MARKER).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    // restart and reboot are registered before the handler exists, so they are in place when the
    // first request is dispatched.
    web_register_group(WEB_AT_WEB_INIT, nullptr);

    g_handler = ov_http_handler_new(web_dispatch, nullptr);
    if (!g_handler) {
        stop_asking("web_init(): ov_http_handler_new() failed\n");
        return;
    }
    g_loop = g_main_loop_new(nullptr, FALSE);
    VX_LOG("creating web api request thread");
    if (pthread_create(&g_thread, nullptr, loop_thread, g_loop) != 0) {
        stop_asking("web_init(): pthread_create() failed\n");
        return;
    }
    g_thread_started = true;
    // Gives the loop thread a moment to enter g_main_loop_run before its running state is logged.
    sleep(1);
    VX_LOG("g_loop_thread started, g-loop status: %d", g_main_loop_is_running(g_loop));
}

void web_set_page_table(const web_page *table, size_t count)
{
    std::lock_guard<std::mutex> hold(g_table_lock);
    g_rows = table;
    g_row_count = count;
}

const web_page *web_page_row(const char *name)
{
    std::lock_guard<std::mutex> hold(g_table_lock);
    for (size_t k = 0; k < g_row_count; k++)
        if (strcmp(g_rows[k].name, name) == 0)
            return &g_rows[k];
    return nullptr;
}

// Example: download "counts-%s.csv" with serial "AB:12" becomes filename "counts-AB12.csv"; only
// the first "%s" is replaced, and the filter keeps quotes and line breaks out of the header.
std::string web_content_type(const web_page *row)
{
    if (!row->download)
        return row->content_type;
    /* The serial number goes into a header: only its plain characters. */
    std::string serial;
    for (const char *s = param_serial(); *s; s++)
        if (isalnum((unsigned char)*s) || *s == '-' || *s == '_')
            serial += *s;
    std::string file = row->download;
    size_t at = file.find("%s");
    if (at != std::string::npos)
        file.replace(at, 2, serial);
    return std::string(row->content_type) + "\r\nContent-Disposition: attachment; filename=\"" + file + "\"";
}

static void add_entry(const web_page *row, void *user)
{
    // Built before taking the lock, since it reads the serial through param_serial; the strdup'd
    // copy is freed by free_table.
    std::string type = web_content_type(row);
    std::lock_guard<std::mutex> hold(g_table_lock);
    g_table.push_back({row, user, strdup(type.c_str())});
}

void web_register_group(web_group group, void *const *users)
{
    // Copies the table pointer and count under the lock, then walks the rows without it, since
    // add_entry takes the lock itself for each row.
    size_t count;
    const web_page *rows;
    {
        std::lock_guard<std::mutex> hold(g_table_lock);
        rows = g_rows;
        count = g_row_count;
    }
    // users is indexed by the row's web_user; rows with WEB_USER_NONE, or any row when users is
    // null, get null.
    for (size_t k = 0; k < count; k++)
        if (rows[k].group == group)
            add_entry(&rows[k], users && rows[k].user != WEB_USER_NONE ? users[rows[k].user] : nullptr);
}

int web_register_api(const char *name, void *user)
{
    const web_page *row = web_page_row(name);
    if (!row) {
        VX_LOG("page %s is not in the page table: not served", name);
        return -1;
    }
    add_entry(row, user);
    return 0;
}

const api_entry *web_find_api(const char *name)
{
    // The first registered entry of a name wins, so a page registered twice is served with its
    // first user data.
    std::lock_guard<std::mutex> hold(g_table_lock);
    for (const api_entry &e : g_table)
        if (strcmp(e.page->name, name) == 0)
            return &e;
    return nullptr;
}

static gboolean quit_loop(gpointer loop)
{
    g_main_loop_quit((GMainLoop *)loop);
    return G_SOURCE_REMOVE;
}

void web_cleanup(void)
{
    VX_LOG("in web_cleanup()");
    // Raised only while still 0, so a reboot code of 2 is not turned into 1.
    if (g_doquit && g_doquit->load() == 0)
        g_doquit->store(1);
    unlink(cam_path(RUNNING_MARKER).c_str());
    GSource *quit = nullptr;
    if (g_loop) {
        if (g_main_loop_is_running(g_loop)) {
            VX_LOG("Quitting apiloop");
            g_main_loop_quit(g_loop);
        }
        /* A loop thread that has not reached g_main_loop_run yet finds this
         * on its first iteration, so the join below can never hang. */
        if (g_thread_started) {
            quit = g_idle_source_new();
            g_source_set_callback(quit, quit_loop, g_loop, nullptr);
            g_source_attach(quit, nullptr);
        }
    }
    // Joined before the loop and handler are freed, since the thread runs the loop and calls the
    // dispatcher.
    if (g_thread_started) {
        pthread_join(g_thread, nullptr);
        g_thread_started = false;
    }
    // Destroyed after the join: if the loop quit before idling, the source never ran and is still
    // attached.
    if (quit) {
        g_source_destroy(quit);
        g_source_unref(quit);
    }
    if (g_loop) {
        g_main_loop_unref(g_loop);
        g_loop = nullptr;
    }
    ov_http_handler_free(g_handler);
    g_handler = nullptr;
    web_reply_done();
    free_table();
}

const char *web_restart_page(void *, const char *, size_t *outlen)
{
    static const char page[] = "<html><head><meta http-equiv=\"Refresh\" content=\"30; url=index.html\"></head><body><pre>"
                               "Restarting services, redirecting in 30 seconds..</pre></body></html>";
    // Overwrites any earlier quit code, including a 2 set by reboot.
    if (g_doquit)
        g_doquit->store(1);
    *outlen = sizeof page - 1;
    return page;
}

const char *web_reboot_page(void *, const char *, size_t *outlen)
{
    static const char page[] = "<html><head><meta http-equiv=\"Refresh\" content=\"0; url=web_restart.html\"></head>"
                               "<body><pre>Restarting camera.</pre></body></html>";
    if (g_doquit)
        g_doquit->store(2);
    *outlen = sizeof page - 1;
    return page;
}

void web_reply_done(void)
{
    if (t_mapped) {
        munmap(t_mapped, t_mapped_len);
        t_mapped = nullptr;
        t_mapped_len = 0;
    }
}

const char *web_map_file(const char *path, size_t *outlen)
{
    // Unmaps this thread's previous reply first, so each thread holds at most one mapping.
    web_reply_done();
    int fd = open(cam_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *outlen = 12;
        return "Open failed!";
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        *outlen = 12;
        return "Stat failed!";
    }
    // An empty file is never mapped (mmap rejects length 0) and is answered "Mmap failed" with
    // length 11; closing the descriptor right after leaves the mapping valid.
    void *m = st.st_size > 0 ? mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (m == MAP_FAILED) {
        *outlen = 11;
        return "Mmap failed";
    }
    t_mapped = m;
    t_mapped_len = (size_t)st.st_size;
    *outlen = t_mapped_len;
    return (const char *)m;
}

const char *web_timestamp(void)
{
    // thread_local: concurrent callers each get their own buffer, overwritten by the same thread's
    // next call.
    static thread_local char buf[50];
    struct tm t;
    vx_clock_local(vx_clock_time(), &t);
    // %.2d zero-pads each field: 9:05:07 gives "090507" as the last six digits.
    snprintf(buf, sizeof buf, "%.4d%.2d%.2d%.2d%.2d%.2d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    return buf;
}
