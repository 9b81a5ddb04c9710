/* watchdog: reboots the camera when the analysis loop stops kicking.
 *
 * The loop kicks "/tmp/watchme" every iteration (watchdog_kick); a thread
 * looks at the file's age once a period and, when it is missing or stale,
 * asks the camera to reboot and ends the process. */
#pragma once

#include <ctime>

#define WATCHDOG_FILE "/tmp/watchme"

/* Module settings, in seconds: the check period (default 60), the age at which
 * the kick file counts as stale (default 61) and the wait before and after
 * the reboot command (default 10). Values below 0 are ignored. May be changed
 * while the thread runs; it reads them at every step. */
void watchdog_configure(int period_s, int stale_s, int delay_s);

/* Starts the watchdog thread (once per process; later calls do nothing).
 * 0 on success, -1 when the thread cannot be created. */
int watchdog_start(void);

/* Moves the modification time of "/tmp/watchme" to now; the file holds
 * "Kick!" (written at the first kick and whenever it went missing). A file
 * that cannot be written is ignored (the watchdog then reboots when it grows
 * stale). */
void watchdog_kick(void);

/* 1 when the kick file at host path `path` is missing or its modification
 * time lies stale_s or more seconds before `now` (host clock), else 0. */
int watchdog_is_stale(const char *path, time_t now, int stale_s);
