#!/bin/sh
# The emulated camera's reboot program. It never reboots the host: it records
# the request where the application framework looks for it, and the framework
# restarts the whole emulated camera (emptying its /tmp, as a power cycle does).
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root/var/run"
date '+%s' >> "$root/var/run/reboot-requested"
echo "reboot: requested, the framework restarts the camera" >&2
exit 0
