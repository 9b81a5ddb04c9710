#!/usr/bin/env bash
# The emulated camera's application framework: runs the service of a camera
# root, starts it again whenever it exits (a configuration change, the day
# change, a restart request), performs the camera's reboot when the root's
# reboot program asked for one (everything stops, /tmp is emptied as a power
# cycle would, and everything starts again), and stops on Ctrl-C.
#
#   platform/framework/supervise.sh ROOT
set -uo pipefail

root=$(cd "$1" && pwd)
pkg="$root/usr/local/packages/viru"
export VIRU_ROOT="$root"
request="$root/var/run/reboot-requested"
child=0
stopping=0

stop() {
  stopping=1
  if [ "$child" -ne 0 ] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null
  fi
}
trap stop INT TERM

reboot_camera() {
  echo "framework: rebooting the emulated camera" >&2
  rm -f "$request"
  find "$root/tmp" -mindepth 1 -delete 2>/dev/null
}

status=0
while [ "$stopping" -eq 0 ]; do
  [ -f "$request" ] && reboot_camera
  echo "framework: starting viru in $pkg" >&2
  (cd "$pkg" && exec ./viru) &
  child=$!
  # wait returns early when a trapped signal arrives; wait again for the exit.
  while kill -0 "$child" 2>/dev/null; do
    wait "$child"
    status=$?
  done
  child=0
  [ "$stopping" -eq 1 ] && break
  if [ "$status" -ne 0 ]; then
    echo "framework: viru exited with status $status; starting it again in 5 s" >&2
    sleep 5
  fi
  # A reboot is performed a few seconds after the service asked for it.
  [ -f "$request" ] || sleep 4
done
echo "framework: stopped (viru exit status $status)" >&2
exit "$status"
