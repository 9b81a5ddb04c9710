/* camlog: the emulated camera's system log, a file under the root. */
#include "platform/lib/camlog.h"

#include "platform/lib/camroot.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

static std::mutex g_lock;
static std::string g_ident = "viru";
static int g_option;
// Descriptor held between camlog_open and camlog_close; -1 makes each line open the file itself.
static int g_fd = -1;

// With no root this is openlog; otherwise the ident is copied and the log file opened once, so
// repeated opens keep the first descriptor.
void camlog_open(const char *ident, int option, int facility)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_ident = ident ? ident : "";
    g_option = option;
    if (!*cam_root()) {
        openlog(g_ident.c_str(), option, facility);
        return;
    }
    if (g_fd < 0)
        g_fd = open(cam_path("/var/log/messages").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void camlog_write(int priority, const char *text)
{
    std::string msg = text ? text : "";
    // One trailing newline is dropped because each written line adds its own.
    if (!msg.empty() && msg.back() == '\n')
        msg.pop_back();
    std::lock_guard<std::mutex> hold(g_lock);
    if (!*cam_root()) {
        syslog(priority, "%s", msg.c_str());
        return;
    }
    // The LOG_PERROR copy goes out before the file line, even when the file cannot be opened.
    if (g_option & LOG_PERROR) {
        std::string line = g_ident + ": " + msg + "\n";
        ssize_t r = write(STDERR_FILENO, line.data(), line.size());
        (void)r;
    }
    /* Before camlog_open() (or after camlog_close()) each line opens the file
     * for itself, so no descriptor is held across a daemonising fork that
     * closes every descriptor. */
    int fd = g_fd >= 0 ? g_fd : open(cam_path("/var/log/messages").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // The last host byte is never written by gethostname, so a long name stays terminated.
    char stamp[32], host[64] = "camera";
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    gethostname(host, sizeof host - 1);
    std::string line = std::string(stamp) + " " + host + " " + g_ident + "[" + std::to_string(getpid()) + "]: " + msg + "\n";
    ssize_t r = write(fd, line.data(), line.size());
    (void)r;
    // A descriptor opened for this line alone is closed here.
    if (fd != g_fd)
        close(fd);
}

void camlog_close(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!*cam_root()) {
        closelog();
        return;
    }
    // On the emulated camera, later lines then reopen the file per line.
    if (g_fd >= 0)
        close(g_fd);
    g_fd = -1;
}
