#!/bin/sh
# The emulated camera's logger: appends every line of its standard input to
# the root's system log, in the log's own line form
# "Mon dd hh:mm:ss host ident[pid]: text". Options are not supported: the
# identity is the caller's user name, as with the camera's logger.
root=$(cd "$(dirname "$0")/../.." && pwd)
log="$root/var/log/messages"
ident=$(id -un 2>/dev/null || echo logger)
host=$(hostname 2>/dev/null || echo camera)
while IFS= read -r line || [ -n "$line" ]; do
  printf '%s %s %s[%s]: %s\n' "$(date '+%b %e %H:%M:%S')" "$host" "$ident" "$$" "$line" >> "$log"
done
exit 0
