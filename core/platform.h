/* platform: binds the service to the camera: start and stop of the platform
 * services (system log, watchdog, HTTP API, parameter store, events), the
 * termination handler, the stream profile and firmware check, the analysis
 * frame size, the sanity check of the camera's configuration, version
 * records and the reboot command. */
#pragma once

#include "core/watchdog.h"

#include <atomic>
#include <cstddef>

void platform_init(const char *ident, std::atomic<int> *doquit, int argc, char **argv);
void platform_close(void);

/* Number of the last SIGINT/SIGTERM received, 0 when none. */
int platform_last_signal(void);

/* Checks clock, time source, image orientation and (square-frame models) the
 * capture mode, adding and removing their status messages. 0 = checked,
 * -1 = a needed camera parameter is missing ("ERROR_SANE_CHECK" is shown). */
int platform_sanity_check(void);
/* The same check for the given model text. */
int platform_sanity_check_model(const char *model_text);

/* Runs the stream-profile script of the sibling package "riri" for the
 * analysis frame size; a failing script adds its status message. Returns the
 * raw status of the command. */
int platform_stream_profile(void);

/* Schedules a camera reboot in 3 seconds; returns the shell's status. */
int platform_reboot(void);

/* Version record: -1 marks an absent field, -2 a wildcard. */
enum { PLATFORM_VERSION_ABSENT = -1, PLATFORM_VERSION_WILDCARD = -2 };
struct platform_version {
    int major, minor, micro, build;
};

/* Reads up to four "."-separated numbers; missing ones become absent. 1 when
 * no number could be read, else 0. An empty (or null) text leaves the record
 * unchanged and gives 1. */
int platform_version_parse(const char *text, platform_version *v);
/* 1 when a is older than b, -1 when newer, 0 when equal or a wildcard field
 * decides first. */
int platform_version_compare(const platform_version *a, const platform_version *b);
/* Non-zero when the major number is present. */
int platform_version_valid(const platform_version *v);
/* "6.15.1.123", "6.15.*"; absent fields are left out. Writes at most size
 * bytes into buf; with a null buf a 20-byte buffer of the calling thread is
 * used. Returns the buffer. */
char *platform_version_text(const platform_version *v, char *buf, size_t size);

/* The firmware check: on the three firmware-check models, firmware 6.15.1
 * with any build number adds "INVALID_FIRMWARE_VERSION" and writes
 * counting switched off (written without sync). 1 when it disabled counting, else 0. */
int platform_firmware_check(const char *model_text, const platform_version *firmware);
