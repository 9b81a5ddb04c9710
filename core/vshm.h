/* vshm: the service's main function: start-up as one ordered list of steps,
 * the analysis loop, shutdown as the steps' undos in the reverse order. */
#pragma once

#include "config/models.h"

#include <cstddef>

int vshm_main(int argc, char **argv);

/* One start-up step: start returns 0, or non-zero when the service cannot
 * run; stop (may be null) undoes it and copes with a start that failed
 * halfway. Both get the run's context. */
struct vshm_step {
    const char *name;
    int (*start)(void *ctx);
    void (*stop)(void *ctx);
};

/* The service's steps, in start-up order. */
const vshm_step *vshm_steps(size_t *count);

/* Starts the steps in order until one fails (logged with its name), calls
 * between (may be null) with 0, or 1 after a failure, then stops every step
 * whose start ran (the failed one too) in the reverse order. Returns that
 * status. */
int vshm_run_steps(const vshm_step *steps, size_t count, void *ctx, void (*between)(void *ctx, int status));

/* Turns the process into a daemon: two forks around setsid, every descriptor
 * closed, descriptors 0 to 11 opened on /dev/null. Exits on failure. */
void vshm_daemonise(void);

/* The capture aspect ratio a camera of class cls starts with when its
 * the stored aspect ratio is still "undef": null (leave it) for square-frame
 * model A, "16_9" when the wide-screen mode is wanted and allowed, else "4_3". */
const char *vshm_default_aspect(models_class cls, int try_wide_screen);
