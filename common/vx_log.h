/* vx_log: the service's one logging function.
 *
 * Writes to the system log at priority warning a line made of the module name
 * (the source file's base name without its extension), ": " and the message.
 * Messages keep their own trailing "\n" where they have one. Call it through
 * VX_LOG so the module name comes from the calling file. */
#pragma once

void vx_log(const char *source_path, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#define VX_LOG(...) vx_log(__FILE__, __VA_ARGS__)

/* The module name vx_log derives from a source path ("core/vshm.cpp" -> "vshm"),
 * written into buf. */
const char *vx_log_module(const char *source_path, char *buf, unsigned size);
