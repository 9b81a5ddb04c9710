/* vshm: the service's main function. Runs the start-up steps in order
 * (core/vshm_steps.cpp), the analysis loop on the main thread until the quit
 * code becomes non-zero, then the undos of the steps that started in the
 * reverse order, and exits with status 0 (the application framework starts
 * the service again), or 1 when a step failed. Quit code 2 also schedules a
 * camera reboot. */
#include "core/vshm.h"

#include "common/vx_log.h"
#include "core/platform.h"
#include "platform/lib/camroot.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

void vshm_daemonise(void)
{
    pid_t pid = fork();
    if (pid < 0)
        exit(1);
    if (pid > 0)
        exit(0);
    if (setsid() < 0)
        exit(1);
    pid = fork();
    if (pid < 0)
        exit(1);
    if (pid > 0)
        exit(0);
    for (long fd = sysconf(_SC_OPEN_MAX); fd >= 0; fd--)
        close((int)fd);
    for (int k = 0; k < 12; k++)
        if (open("/dev/null", O_RDWR) < 0)
            exit(k);
}

const char *vshm_default_aspect(models_class cls, int try_wide_screen)
{
    if (cls == MODELS_SQUARE_A)
        return nullptr;
    return try_wide_screen && cls != MODELS_FIXED_4_3 ? "16_9" : "4_3";
}

int vshm_run_steps(const vshm_step *steps, size_t count, void *ctx, void (*between)(void *ctx, int status))
{
    size_t started = 0;
    int status = 0;
    while (started < count && status == 0) {
        const vshm_step &step = steps[started++];
        if (step.start(ctx) != 0) {
            VX_LOG("start-up step '%s' failed", step.name);
            status = 1;
        }
    }
    if (between)
        between(ctx, status);
    while (started > 0) {
        const vshm_step &step = steps[--started];
        if (step.stop)
            step.stop(ctx);
    }
    return status;
}

int vshm_main(int argc, char **argv)
{
    static std::atomic<int> doquit{0};

    /* Without a camera root nothing may start: no camera command may reach
     * the host. */
    if (cam_root_init() != 0) {
        fprintf(stderr, "viru: no camera here: set VIRU_ROOT to an emulated camera root (./vistrel layout DIR)\n");
        return 1;
    }
    size_t count = 0;
    const vshm_step *steps = vshm_steps(&count);
    int status = vshm_run_steps(steps, count, vshm_run_record(&doquit, argc, argv), vshm_serve);
    if (doquit.load() == 2) {
        VX_LOG("reboot requested");
        platform_reboot();
    }
    return status;
}
