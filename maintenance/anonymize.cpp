/* anonymize: anonymous mode, account locking and the coarse scene views. */
#include "maintenance/anonymize.h"

#include "common/json_writer.h"
#include "common/vx_log.h"
#include "common/vx_page.h"
#include "common/vx_text.h"
#include "config/param.h"
#include "config/param_internal.h"
#include "config/secrets.h"
#include "config/settings.h"
#include "maintenance/run.h"
#include "platform/lib/camroot.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#undef VX_LOG
#define VX_LOG(...) vx_log("anon", __VA_ARGS__)

#define ANON_REPLY_SIZE 300
#define ANON_VIEW_MAX 500000

static std::atomic<unsigned> g_lock_pause{4};

void anon_set_lock_pause(unsigned seconds)
{
    g_lock_pause = seconds;
}

int anon_active(void)
{
    return access(cam_path(ANON_LOCK_FILE).c_str(), F_OK) == 0 ? 1 : 0;
}

static const char *const k_protected[] = {"sdk",  "wwwaov", "wwwaovp", "wwwao", "wwwaop", "wwwov", "wwwovp", "wwwop",
                                          "wwwo", "wwwav",  "wwwavp",  "wwwap", "wwwa",   "wwwvp", "wwwv"};

int anon_protected_account(const char *name)
{
    for (const char *p : k_protected)
        if (strcmp(p, name) == 0)
            return 1;
    return 0;
}

/* Runs the account CGI with one query; its output in *out. */
static int run_account_cgi(const std::string &query, std::string *out)
{
    return maint_run({cam_path(ANON_USER_CGI)}, {"QUERY_STRING=" + query}, out, 30);
}

int anon_group_members(const char *group, std::vector<std::string> *members)
{
    std::string out;
    if (run_account_cgi(std::string("action=get&group=") + group, &out) != 0)
        return -1;
    /* One line: group="member,member" */
    std::string prefix = std::string(group) + "=\"";
    size_t at = out.find(prefix);
    if (at == std::string::npos || (at > 0 && out[at - 1] != '\n'))
        return -1;
    at += prefix.size();
    size_t end = out.find('"', at);
    if (end == std::string::npos)
        return -1;
    std::string list = out.substr(at, end - at);
    members->clear();
    size_t p = 0;
    while (p <= list.size()) {
        size_t comma = list.find(',', p);
        comma = comma == std::string::npos ? list.size() : comma;
        if (comma > p)
            members->push_back(list.substr(p, comma - p));
        p = comma + 1;
    }
    return 0;
}

/* Whether the operator group has a member that can still configure the
 * camera once the administrators are locked out. */
static bool has_operators(const std::string &service)
{
    std::vector<std::string> ops;
    if (anon_group_members("operator", &ops) != 0) {
        VX_LOG("Failed to read operator group: %s", "account tool failed");
        return false;
    }
    for (const std::string &m : ops)
        if (!anon_protected_account(m.c_str()) && m != service)
            return true;
    return false;
}

/* Gives every lockable administrator but the one who asked a random
 * password nobody knows (the service account's is kept as its secret). 0,
 * or -1 on a failure. */
static int lock_admins(const std::string &service, const std::string &requester)
{
    std::vector<std::string> admins;
    if (anon_group_members("admin", &admins) != 0) {
        VX_LOG("Failed to read admin group: %s", "account tool failed");
        return -1;
    }
    int rc = 0;
    for (const std::string &m : admins) {
        if (anon_protected_account(m.c_str()) || m == requester)
            continue;
        char pwd[11];
        if (param_random_password(pwd, 10) != 0) {
            rc = -1;
            break;
        }
        /* User names are letters, digits, "_", "-" and "." and the password
         * is alphanumeric: the query needs no encoding. */
        int st = run_account_cgi("action=update&user=" + m + "&pwd=" + pwd, nullptr);
        VX_LOG("Locking account %s: %s", m.c_str(), st == 0 ? "ok" : "failed");
        if (st != 0) {
            rc = -1;
            break;
        }
        if (m == service)
            settings_set(SET_ENV_SYS_PWD, pwd, 0);
        if (g_lock_pause)
            sleep(g_lock_pause);
    }
    std::lock_guard<std::mutex> hold(g_param_mutex);
    vx_secret_save();
    return rc;
}

static int run_privacy(const char *mode, const char *image)
{
    std::string dir = cam_path(ANON_DIR);
    return maint_run({dir + "/privacy.sh", mode, ANON_DIR, image}, {}, nullptr, 60);
}

/* The reply of the request on this thread. */
static thread_local char g_reply[ANON_REPLY_SIZE];
/* Switching the mode runs the camera's privacy program and writes the lock
 * file: one switch at a time. */
static std::mutex g_switch;

static const char *status_reply(const char *status, const char *message, size_t *outlen)
{
    json_writer w;
    json_init(&w, g_reply, sizeof g_reply, 0, 1);
    json_object_open(&w, nullptr);
    json_string(&w, "status", status);
    if (message)
        json_string(&w, "message", message);
    json_object_close(&w);
    if (outlen)
        *outlen = json_length(&w);
    return g_reply;
}

const char *anon_anonymize_page(void *, const char *query, size_t *outlen)
{
    std::lock_guard<std::mutex> hold(g_switch);
    const char *type = query ? strstr(query, "type=") : nullptr;
    if (!type)
        return status_reply("VX_FAIL", "Missing 'type' variable", outlen);
    type += 5;
    std::string service = settings_text(SET_ENV_SYS_ACCOUNT);
    if (strncmp(type, "hard", 4) == 0) {
        /* Hard mode locks the other administrators out: the one who asks
         * keeps the access, so it must be known who asks. */
        std::string requester = vx_page_requester();
        if (requester.empty())
            return status_reply("VX_FAIL", "Unknown requester", outlen);
        if (!has_operators(service))
            return status_reply("VX_FAIL", "no_operators", outlen);
        if (lock_admins(service, requester) != 0)
            return status_reply("VX_FAIL", "Could not lock accounts", outlen);
    } else if (strncmp(type, "soft", 4) != 0) {
        return status_reply("VX_FAIL", nullptr, outlen);
    }
    VX_LOG("Running anonymizer..");
    int rc = run_privacy("on", "queue/images/privacy.png");
    if (rc != 0) {
        VX_LOG("Anonymization failed, return code: %d", rc);
        return status_reply("VX_FAIL", "Could not anonimize", outlen);
    }
    int fd = open(cam_path(ANON_LOCK_FILE).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0244);
    if (fd < 0) {
        VX_LOG("Failed to write anonymization lock file");
        return status_reply("VX_FAIL", "Could not anonimize", outlen);
    }
    close(fd);
    return status_reply("VX_OK", nullptr, outlen);
}

const char *anon_reset_page(void *, const char *, size_t *outlen)
{
    std::lock_guard<std::mutex> hold(g_switch);
    VX_LOG("Resetting from anon to normal mode");
    int rc = run_privacy("off", "dummy_path");
    const char *status = "VX_OK";
    if (rc != 0) {
        VX_LOG("Anonymization failed, return code: %d", rc);
        status = "VX_FAIL";
    } else {
        unlink(cam_path(ANON_LOCK_FILE).c_str());
    }
    int n = snprintf(g_reply, sizeof g_reply, "{\n\t\"status\":\"%s\"\n}\n", status);
    if (outlen)
        *outlen = (size_t)n;
    return g_reply;
}

/* One coarse view: the loop replaces it while the API thread reads it, so
 * both take the lock. */
struct anon_view {
    std::mutex lock;
    int width = 0, height = 0;
    std::string text;
};
static anon_view g_lowres, g_fgbg;

void anon_set_lowres(const unsigned char *image, int width, int height, int stride, int rotated)
{
    if (width <= 0 || height <= 0 || !image) {
        VX_LOG("Skipping 0x0 image,");
        return;
    }
    int d = width <= 320 ? 5 : width <= 640 ? 10 : 20;
    int kx = width / d, ky = height / d;
    if (kx < 1 || ky < 1)
        return;
    int cols = width / (width / kx), rows = height / (height / ky);
    int sx = width / cols, sy = height / rows;
    std::string text((size_t)cols * (size_t)rows, '#');
    size_t k = 0;
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            int y = r * sy, x = c * sx;
            if (rotated) {
                y = height - 1 - y;
                x = width - 1 - x;
            }
            text[k++] = (char)('#' + (image[(size_t)y * (size_t)stride + (size_t)x] >> 3));
        }
    std::lock_guard<std::mutex> hold(g_lowres.lock);
    g_lowres.width = cols;
    g_lowres.height = rows;
    g_lowres.text.swap(text);
}

void anon_set_fgbg(const unsigned char *image, int width, int height, int stride)
{
    if (width <= 0 || height <= 0 || !image)
        return;
    std::string text((size_t)width * (size_t)height, '0');
    size_t k = 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            text[k++] = (char)('0' + (image[(size_t)y * (size_t)stride + (size_t)x] >> 5));
    std::lock_guard<std::mutex> hold(g_fgbg.lock);
    g_fgbg.width = width;
    g_fgbg.height = height;
    g_fgbg.text.swap(text);
}

/* A JSONP callback name is inserted into script: only an identifier path
 * ("cb", "jQuery123_456", "a.b") is accepted, anything else is ignored. */
static std::string callback_name(const char *query)
{
    const char *cb = nullptr;
    size_t n = 0;
    return vx_text_callback(query, &cb, &n) == 1 ? std::string(cb, n) : std::string();
}

static const char *view_page(anon_view *v, int latest, size_t limit, const std::string &callback, size_t *outlen)
{
    std::string body;
    {
        std::lock_guard<std::mutex> hold(v->lock);
        char head[96];
        snprintf(head, sizeof head, "{\n\t\"width\":%d,\n\t\"height\":%d,\n\t\"data0\":\"", v->width, v->height);
        body = head;
        body.append(v->text, 0, std::min(v->text.size(), limit));
    }
    body += "\",\n\t\"latest\":" + std::to_string(latest) + "\n}\n";
    std::string page = callback.empty() ? body : callback + "(" + body + ")";
    if (outlen)
        *outlen = page.size();
    return vx_page_own(page.data(), page.size());
}

const char *anon_lowres_page(void *, const char *query, size_t *outlen)
{
    return view_page(&g_lowres, 1338, ANON_VIEW_MAX - 200, callback_name(query), outlen);
}

const char *anon_fgbg_page(void *, const char *, size_t *outlen)
{
    /* The whole map always fits: a square camera's 80 x 80 cells would not
     * fit the 5000 bytes a smaller page allowed, and a cut map shows the
     * browser a wrong picture. */
    return view_page(&g_fgbg, 1337, ANON_VIEW_MAX - 200, "", outlen);
}

static const vx_page k_admin_pages[] = {
    {"anonymize", anon_anonymize_page},
    {"anonymize_reset", anon_reset_page},
};
static const vx_page k_view_pages[] = {
    {"lowres.json", anon_lowres_page},
    {"fgbg.json", anon_fgbg_page},
};

const vx_page *anon_admin_pages(size_t *count)
{
    *count = sizeof k_admin_pages / sizeof k_admin_pages[0];
    return k_admin_pages;
}

const vx_page *anon_view_pages(size_t *count)
{
    *count = sizeof k_view_pages / sizeof k_view_pages[0];
    return k_view_pages;
}
