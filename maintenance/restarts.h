/* restarts: the service's recent starts and why each run before ended, read
 * from the camera's system log, for the health card of the web interface.
 *
 * Every line the service logs is "MMM DD hh:mm:ss HOST viru[PID]: module:
 * text" in "/var/log/messages"; each process id that started the web pages
 * ("web: web init") is one run (the package's helpers log under the same
 * name). A run ended
 * because its settings changed ("Parameters updated, restarting"), at the
 * day change, on a stop or reboot signal ("Time to exit"), or without saying
 * why (the restart page, or a crash).
 *
 * "restarts.json" (viewer) answers {"runs":[{"start":"Dec 13 10:13:56",
 * "end":"Dec 13 10:14:37","cause":"settings"|"day"|"signal"|"unknown"|
 * "running"},...]} with the last RESTARTS_MAX runs, newest last; start and
 * end are the log's own (camera local, 24-hour) stamps. */
#pragma once

#include "common/vx_page.h"

#include <cstddef>
#include <string>
#include <vector>

#define RESTARTS_CONTENT_TYPE "application/json; charset=UTF-8"
enum { RESTARTS_MAX = 10 };

struct restart_run {
    std::string start, end, cause;
};

/* The runs in a system log's text, oldest first; the last run is "running". */
std::vector<restart_run> restarts_from_log(const std::string &log);

const char *restarts_page(void *user, const char *query, size_t *outlen);

