/* watchdog: the kick file and the thread that reboots a stuck camera. */
#include "core/watchdog.h"

#include "common/vx_log.h"
#include "platform/lib/camroot.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static std::atomic<int> g_period_s{60};
static std::atomic<int> g_stale_s{61};
static std::atomic<int> g_delay_s{10};
static std::atomic<bool> g_started{false};

void watchdog_configure(int period_s, int stale_s, int delay_s)
{
    if (period_s >= 0)
        g_period_s = period_s;
    if (stale_s >= 0)
        g_stale_s = stale_s;
    if (delay_s >= 0)
        g_delay_s = delay_s;
}

/* Writes "Kick!" into a fresh file; 0, or -1 when it cannot be written. */
static int write_kick_file(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    bool ok = write(fd, "Kick!", 5) == 5;
    close(fd);
    return ok ? 0 : -1;
}

/* The loop kicks 20 times a second. Truncating and writing the file each time
 * made the kernel's file-system work a quarter of the service's processor
 * time; what the watchdog (and anyone looking) sees is the content and the
 * modification time, so the file is written once and then only stamped. */
void watchdog_kick(void)
{
    /* the file this thread wrote last (the watchdog thread kicks once too) */
    thread_local std::string written;
    std::string path = cam_path(WATCHDOG_FILE);
    if (path == written && utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0)
        return;
    /* First kick, another root, or the file went away (a reboot empties /tmp). */
    written = write_kick_file(path) == 0 ? path : std::string();
}

int watchdog_is_stale(const char *path, time_t now, int stale_s)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return 1;
    return (long long)now - (long long)st.st_mtime >= stale_s;
}

/* Sleeps whole seconds; a signal cutting a sleep short does not shorten it. */
static void sleep_seconds(int seconds)
{
    struct timespec left = {seconds, 0};
    while (left.tv_sec > 0 || left.tv_nsec > 0) {
        struct timespec want = left;
        if (nanosleep(&want, &left) == 0)
            break;
    }
}

static void *watchdog_thread(void *)
{
    VX_LOG("Starting watchdog");
    watchdog_kick();
    const std::string path = cam_path(WATCHDOG_FILE);
    for (;;) {
        sleep_seconds(g_period_s.load());
        /* The file's modification time is stamped by the host clock, so the
         * age is taken against the host clock too, never the camera clock. */
        if (watchdog_is_stale(path.c_str(), time(nullptr), g_stale_s.load()))
            break;
    }
    VX_LOG("Watchdog not kicked. Rebooting in 10 s...\n");
    sleep_seconds(g_delay_s.load());
    std::string cmd = cam_program("reboot");
    int rc = system(cmd.c_str());
    (void)rc;
    sleep_seconds(g_delay_s.load());
    /* The main thread is stuck somewhere; running static destructors under
     * it could crash instead of ending cleanly. */
    _exit(0);
    return nullptr;
}

int watchdog_start(void)
{
    if (g_started.exchange(true))
        return 0;
    pthread_t t;
    if (pthread_create(&t, nullptr, watchdog_thread, nullptr) != 0) {
        VX_LOG("could not start the watchdog thread\n");
        g_started = false;
        return -1;
    }
    pthread_detach(t);
    return 0;
}
