#!/usr/bin/env bash
# The emulated camera's application framework: runs the camera's web server
# (nginx) and the service of a camera root, starts the service again whenever
# it exits (a configuration change, the day change, a restart request),
# performs the camera's reboot when the root's reboot program asked for one
# (everything stops, /tmp is emptied as a power cycle would, and everything
# starts again), and stops everything on Ctrl-C or SIGTERM.
#
#   platform/framework/supervise.sh ROOT [--first-admin]
#
# --first-admin creates the first administrator when the root has none
# (VIRU_ADMIN_USER, default "admin"; VIRU_ADMIN_PASSWORD, default a generated
# one printed once) and prints how to log in. With VIRU_ADMIN_PASSWORD set, an
# existing administrator of that name gets that password.
#
# Environment: VIRU_HTTP_PORT (default 8080), VIRU_NGINX (default /usr/sbin/nginx),
# VIRU_STATS_PORT and the others of statsvault.sh (the demo's statistics server).
# Logs: ROOT/var/log/viru.log (the service's output, also shown on the
# console), ROOT/var/log/nginx/ (the web server), ROOT/var/log/messages.
set -uo pipefail

[ $# -ge 1 ] || { echo "usage: supervise.sh ROOT [--first-admin]" >&2; exit 2; }
root=$(cd "$1" && pwd) || exit 2
first_admin=${2:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
pkg="$root/usr/local/packages/viru"
port=${VIRU_HTTP_PORT:-8080}
nginx_bin=${VIRU_NGINX:-/usr/sbin/nginx}
export VIRU_ROOT="$root"
request="$root/var/run/reboot-requested"
viru_log="$root/var/log/viru.log"

# The root goes into the web server's configuration text: keep it plain.
case "$root" in
  *[!A-Za-z0-9_./-]*) echo "framework: the root path must be letters, digits and _ . / - only: $root" >&2; exit 2 ;;
esac
case "$port" in
  ''|*[!0-9]*) echo "framework: VIRU_HTTP_PORT must be a number" >&2; exit 2 ;;
esac

mkdir -p "$root/var/run" "$root/var/log/nginx" "$root/var/lib/nginx" "$root/etc/nginx"
pidfile="$root/var/run/framework.pid"
if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
  echo "framework: already running for $root (pid $(cat "$pidfile"))" >&2
  exit 1
fi
echo $$ > "$pidfile"

viru=0
nginx=0
snapshot=0
stopping=0

stop() {
  stopping=1
  [ "$viru" -ne 0 ] && kill -TERM "$viru" 2>/dev/null
}
trap stop INT TERM

start_nginx() {
  local user=""
  [ "$(id -u)" -eq 0 ] && user="user root root;"
  sed -e "s|@ROOT@|$root|g" -e "s|@PORT@|$port|g" -e "s|@USER@|$user|" \
    "$root/etc/nginx/nginx.conf.in" > "$root/etc/nginx/nginx.conf"
  # The web server ignores Ctrl-C from the terminal: the framework stops it.
  (trap '' INT; exec "$nginx_bin" -p "$root/var/lib/nginx/" -c "$root/etc/nginx/nginx.conf" \
    -e "$root/var/log/nginx/error.log") &
  nginx=$!
  # The snapshot picture the web server serves, refreshed once a second.
  if [ -x "$root/usr/bin/snapshot" ] && [ "$snapshot" -eq 0 ]; then
    (trap '' INT; exec "$root/usr/bin/snapshot" --loop "$root/var/run/snapshot.jpg") &
    snapshot=$!
  fi
  sleep 0.5
  if ! kill -0 "$nginx" 2>/dev/null; then
    echo "framework: the web server did not start (port $port in use?); see $root/var/log/nginx/error.log" >&2
    nginx=0
    return 1
  fi
}

stop_nginx() {
  if [ "$nginx" -ne 0 ]; then
    kill -QUIT "$nginx" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$nginx" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$nginx" 2>/dev/null
    wait "$nginx" 2>/dev/null
  fi
  nginx=0
  if [ "$snapshot" -ne 0 ]; then
    kill -TERM "$snapshot" 2>/dev/null
    wait "$snapshot" 2>/dev/null
  fi
  snapshot=0
}

# Percent-encodes a text for the user-administration CGI's query.
urlencode() {
  local LC_ALL=C s=$1 out="" c k
  for ((k = 0; k < ${#s}; k++)); do
    c=${s:k:1}
    case "$c" in
      [A-Za-z0-9._-]) out+=$c ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}

ensure_admin() {
  local name=${VIRU_ADMIN_USER:-admin} pwd=${VIRU_ADMIN_PASSWORD:-} cgi="$root/usr/html/orvo-cgi/pwdgrp.cgi"
  local url="http://127.0.0.1:$port/local/viru/index.html" action=add
  if grep -q "^$name:" "$root/etc/accounts" 2>/dev/null; then
    if [ -z "$pwd" ]; then
      echo "framework: open $url and log in as '$name' (password as set before;" \
           "to set a new one: VIRU_ADMIN_PASSWORD=... ./vistrel run)" >&2
      return 0
    fi
    action=update
  fi
  [ -n "$pwd" ] || pwd=$(head -c 64 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 16)
  local q="action=$action&user=$(urlencode "$name")&pwd=$(urlencode "$pwd")"
  [ "$action" = add ] && q+="&grp=users&sgrp=viewer:operator:admin:ptz&comment="
  if ! QUERY_STRING="$q" "$cgi" > /dev/null; then
    echo "framework: could not set up the administrator '$name' (names: letters, digits, _ . -;" \
         "passwords: no ':' and no control characters)" >&2
    return 1
  fi
  echo "framework: open $url and log in as '$name' with the password: $pwd" >&2
}

reboot_camera() {
  echo "framework: rebooting the emulated camera" >&2
  stop_nginx
  rm -f "$request"
  find "$root/tmp" -mindepth 1 -delete 2>/dev/null
  sleep 1
}

finish() {
  stop_nginx
  "$here/statsvault.sh" stop "$root"
  rm -f "$pidfile"
  echo "framework: stopped (viru exit status $1)" >&2
  exit "$1"
}

# Where the web server's configuration lives in a root laid out before the
# web server existed.
[ -f "$root/etc/nginx/nginx.conf.in" ] || cp "$here/../nginx/nginx.conf.in" "$root/etc/nginx/"
[ -f "$root/etc/nginx/scgi_common.conf" ] || cp "$here/../nginx/scgi_common.conf" "$root/etc/nginx/"
[ "$first_admin" = --first-admin ] && ensure_admin
# The demo's statistics server, before the service's first start.
"$here/statsvault.sh" start "$root"

status=0
while [ "$stopping" -eq 0 ]; do
  [ -f "$request" ] && reboot_camera
  if [ "$nginx" -eq 0 ] || ! kill -0 "$nginx" 2>/dev/null; then
    start_nginx || finish 1
  fi
  # The camera's processes run in the camera's time zone.
  tz=$("$root/usr/bin/confclient" getgroup root.Time 2>/dev/null |
       sed -n 's/^root\.Time\.POSIXTimeZone="\(.*\)"$/\1/p')
  [ -n "$tz" ] && export TZ="$tz"
  echo "framework: starting viru in $pkg" >&2
  log_start=$(stat -c %s "$viru_log" 2>/dev/null || echo 0)
  # The service's output goes to its log and to the console; tee ignores
  # Ctrl-C so the service's last lines still reach the log.
  (cd "$pkg" && exec ./viru > >(trap '' INT TERM; exec tee -a "$viru_log") \
    2> >(trap '' INT TERM; exec tee -a "$viru_log" >&2)) &
  viru=$!
  echo "$viru" > "$root/var/run/viru.pid"
  reaped=0
  # wait returns early when a trapped signal arrives or the web server ends.
  while [ "$reaped" -eq 0 ] && kill -0 "$viru" 2>/dev/null; do
    ended=""
    if [ "$nginx" -ne 0 ]; then
      wait -n -p ended "$viru" "$nginx"
    else
      wait -n -p ended "$viru"
    fi
    rc=$?
    if [ "${ended:-}" = "$viru" ]; then
      status=$rc
      reaped=1
    elif [ -n "${ended:-}" ] && [ "${ended:-}" = "$nginx" ] && [ "$stopping" -eq 0 ]; then
      echo "framework: the web server ended; starting it again" >&2
      nginx=0
      start_nginx || stop
    fi
  done
  if [ "$reaped" -eq 0 ]; then
    wait "$viru" 2>/dev/null
    status=$?
  fi
  viru=0
  rm -f "$root/var/run/viru.pid"
  [ "$stopping" -eq 1 ] && break
  if [ "$status" -ne 0 ]; then
    echo "framework: viru exited with status $status; starting it again in 5 s" >&2
    sleep 5
  fi
  # The service asks for a reboot on its way out; the request follows a few
  # seconds after it ended.
  if tail -c +"$((log_start + 1))" "$viru_log" 2>/dev/null | grep -q "reboot requested"; then
    for _ in $(seq 80); do [ -f "$request" ] && break; sleep 0.1; done
  fi
done
finish "$status"
