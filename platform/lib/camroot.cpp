/* camroot: maps camera paths into the emulated camera's root folder. */
#include "platform/lib/camroot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

/* Never destroyed: a detached thread (the watchdog) may still map a path
 * while the process runs its exit handlers. */
static std::string &g_root = *new std::string;
static std::atomic<bool> g_loaded{false};

static void read_root(void)
{
    const char *env = getenv("VIRU_ROOT");
    std::string r = env ? env : "";
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    if (r == "/")
        r.clear();
    g_root = r;
    g_loaded = true;
}

const char *cam_root(void)
{
    /* Read once; cam_root_init() (start-up, before any thread) re-reads. */
    if (!g_loaded)
        read_root();
    return g_root.c_str();
}

int cam_root_init(void)
{
    read_root();
    const char *root = g_root.c_str();
    struct stat st;
    if (!*root) {
        /* A real camera has the package installed at its place. Anything else
         * is a development host, where camera commands (reboot!) must never
         * run unrooted. */
        if (stat("/usr/local/packages/viru", &st) != 0 || !S_ISDIR(st.st_mode))
            return -1;
        return 0;
    }
    if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    std::string path;
    for (const char *dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
        path += std::string(root) + dir + ":";
    const char *old = getenv("PATH");
    path += old && *old ? old : "/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
    return 0;
}

static bool passes_through(std::string_view p)
{
    for (std::string_view host : {"/dev", "/proc", "/sys"})
        if (p.substr(0, host.size()) == host && (p.size() == host.size() || p[host.size()] == '/'))
            return true;
    return false;
}

std::string cam_path(std::string_view p)
{
    const char *root = cam_root();
    if (!*root || p.empty() || p[0] != '/' || passes_through(p))
        return std::string(p);
    std::string out(root);
    out += p;
    return out;
}

std::string cam_shell_quote(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string cam_shell_path(std::string_view p)
{
    return cam_shell_quote(cam_path(p));
}

char *cam_path_buf(const char *camera_path, char *buf, size_t size)
{
    std::string p = cam_path(camera_path ? camera_path : "");
    if (p.size() + 1 > size)
        return nullptr;
    memcpy(buf, p.c_str(), p.size() + 1);
    return buf;
}

std::string cam_program(std::string_view name)
{
    const char *root = cam_root();
    if (!*root)
        return std::string(name);
    for (const char *dir : {"/usr/local/bin/", "/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        std::string p = std::string(root) + dir + std::string(name);
        if (access(p.c_str(), X_OK) == 0)
            return cam_shell_quote(p);
    }
    return cam_shell_quote(std::string(root) + "/sbin/" + std::string(name));
}
