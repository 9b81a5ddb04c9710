/* camroot: where the camera's files and programs live.
 *
 * The service names camera paths as they stand on a camera ("/tmp/watchme",
 * "/usr/local/packages/viru/localdata/..."). On this emulated camera they all
 * live under one root folder, named by the environment variable VIRU_ROOT;
 * unset or "/" means a real camera, where paths stand as written. Every file
 * the service opens and every path in every shell command it builds goes
 * through cam_path(). */
#pragma once

#include <string>
#include <string_view>

/* Reads VIRU_ROOT once and puts the root's program folders first in PATH, so
 * that the camera's own programs ("reboot", "confclient", ...) are the ones
 * found. Returns 0, or -1 when no camera root exists (the caller must not
 * start: without a root, camera commands would reach the host). */
int cam_root_init(void);

/* The root folder without a trailing slash; "" on a real camera. */
const char *cam_root(void);

/* The host path of a camera path. Relative paths, and the host's device and
 * process folders (/dev, /proc, /sys), stand unchanged. */
std::string cam_path(std::string_view camera_path);

/* cam_path() quoted for a POSIX shell command line. */
std::string cam_shell_path(std::string_view camera_path);

/* Quotes any text as one POSIX shell word. */
std::string cam_shell_quote(std::string_view text);

/* Writes cam_path() into buf (at most size bytes with the terminating zero);
 * returns buf, or nullptr when it does not fit. */
char *cam_path_buf(const char *camera_path, char *buf, size_t size);

/* The camera program NAME as a shell word: on the emulated camera the
 * absolute path of the root's own program (searched in the root's program
 * folders, or the root's /sbin/NAME when it has none), so a camera command can
 * never reach a host program of the same name; NAME itself on a camera. */
std::string cam_program(std::string_view name);
