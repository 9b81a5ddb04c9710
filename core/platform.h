/* platform: binds the service to the camera: system log, parameter store,
 * termination handler, analysis frame size, the reboot command and the
 * watchdog kick file. */
#pragma once

#include <atomic>

void platform_init(const char *ident, std::atomic<int> *doquit, int argc, char **argv);
void platform_close(void);

/* Number of the last SIGINT/SIGTERM received, 0 when none. */
int platform_last_signal(void);

int platform_analysis_width(void);
int platform_analysis_height(void);
/* Foreground cells N = (height x 640) >> 6. */
int platform_cell_count(void);

/* Schedules a camera reboot in 3 seconds; returns the shell's status. */
int platform_reboot(void);

/* Rewrites "/tmp/watchme" so the watchdog sees the loop is alive. */
void watchdog_kick(void);
