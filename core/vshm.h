/* vshm: the service's main function: start-up, the analysis loop, shutdown. */
#pragma once

#include "config/models.h"

int vshm_main(int argc, char **argv);

/* Turns the process into a daemon: two forks around setsid, every descriptor
 * closed, descriptors 0 to 11 opened on /dev/null. Exits on failure. */
void vshm_daemonise(void);

/* The capture aspect ratio a camera of class cls starts with when its
 * the stored aspect ratio is still "undef": null (leave it) for square-frame
 * model A, "16_9" when the wide-screen mode is wanted and allowed, else "4_3". */
const char *vshm_default_aspect(models_class cls, int try_wide_screen);
