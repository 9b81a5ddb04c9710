/* camlog: the camera's system log.
 *
 * Same contract as openlog/syslog/closelog. On a real camera it is the system
 * log; on the emulated camera the lines go to the root's "/var/log/messages"
 * in the usual "Mon DD HH:MM:SS host ident[pid]: text" form, one write per
 * line so that processes can share the file, and LOG_PERROR copies each line
 * to standard error as "ident: text". */
#pragma once

#include <syslog.h>

void camlog_open(const char *ident, int option, int facility);
void camlog_write(int priority, const char *text);
void camlog_close(void);
