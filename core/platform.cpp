/* platform: start and stop of the camera bindings, the termination handler,
 * the analysis frame size and the reboot command. */
#include "core/platform.h"

#include "common/vx_log.h"
#include "platform/lib/camlog.h"
#include "platform/lib/camroot.h"
#include "web/param.h"
#include "web/web.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

static std::atomic<int> *g_doquit;
static std::atomic<int> g_last_signal{0};

/* The handler only stores atomics and wakes the reporter thread through a
 * pipe: logging takes locks and must not run inside a signal handler. */
static int g_signal_pipe[2] = {-1, -1};

static void on_terminate(int sig)
{
    int saved = errno;
    if (g_doquit) {
        g_doquit->store(1);
        g_last_signal.store(sig);
    }
    unsigned char b = (unsigned char)sig;
    if (g_signal_pipe[1] >= 0) {
        ssize_t r = write(g_signal_pipe[1], &b, 1);
        (void)r;
    }
    errno = saved;
}

static void *signal_reporter(void *)
{
    unsigned char b;
    while (read(g_signal_pipe[0], &b, 1) == 1)
        VX_LOG("Time to exit\n");
    return nullptr;
}

static void install_termination_handler(void)
{
    if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC) == 0) {
        pthread_t t;
        if (pthread_create(&t, nullptr, signal_reporter, nullptr) == 0)
            pthread_detach(t);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_terminate;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

static void log_core_dumps(void)
{
    int count = 0;
    FILE *f = fopen(cam_path("/tmp/dumpcnt.dat").c_str(), "r");
    if (f) {
        if (fscanf(f, "%d", &count) != 1)
            count = 0;
        fclose(f);
    }
    VX_LOG("Number of core dumps made: %d.", count);
}

void platform_init(const char *ident, std::atomic<int> *doquit, int, char **)
{
    camlog_open(ident, LOG_PERROR, LOG_DAEMON);
    web_init(doquit);
    param_init();
    g_doquit = doquit;
    g_last_signal = 0;
    install_termination_handler();
    log_core_dumps();
}

void platform_close(void)
{
    param_cleanup();
    web_cleanup();
    camlog_close();
}

int platform_last_signal(void)
{
    return g_last_signal.load();
}

int platform_analysis_width(void)
{
    return 640;
}

int platform_analysis_height(void)
{
    static std::atomic<int> cached{-1};
    int h = cached.load();
    if (h < 0) {
        h = strstr(vx_param_get("Camera.AspectRatio"), "16_9") ? 360 : 480;
        cached = h;
    }
    return h;
}

int platform_cell_count(void)
{
    return (platform_analysis_height() * 640) >> 6;
}

int platform_reboot(void)
{
    std::string reboot = cam_program("reboot");
    std::string cmd = "(sleep 3; " + reboot + " || " + cam_shell_path("/sbin/reboot") +
                      ")& < /dev/null > /dev/null 2>/dev/null";
    return system(cmd.c_str());
}

void watchdog_kick(void)
{
    int fd = open(cam_path("/tmp/watchme").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t r = write(fd, "Kick!", 5);
    (void)r;
    close(fd);
}
