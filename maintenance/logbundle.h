/* logbundle: the camera's logs for support. "show-logs" shows the log text in
 * the browser; "generate-logs" downloads a diagnostic bundle (a gzip-compressed
 * tar of "/tmp/genlog": date, disk use, processes, every camera parameter, the
 * log files, the counting buffer, the package configuration and listing, the
 * forced-close records, one camera snapshot and the version). */
#pragma once

#include "common/vx_page.h"

#include <cstddef>

#define LOGBUNDLE_DIR "/tmp/genlog"
#define LOGBUNDLE_FILE "/tmp/genlog.tgz"
#define LOGBUNDLE_MESSAGES "/tmp/messsages"

/* Builds LOGBUNDLE_FILE. 0, or -1 on failure. */
int log_generate(void);

/* 1 when the camera keeps one system log: firmware below 5.60 and
 * "/var/log/messages" exists; else every service has its own "/var/log/"
 * file. */
int log_legacy_scheme(void);

/* "show-logs" and "generate-logs" (operator level). */
const char *log_show_page(void *user, const char *query, size_t *outlen);
const char *log_generate_page(void *user, const char *query, size_t *outlen);
