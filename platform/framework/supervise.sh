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
# VIRU_WEB_USER (default www-data: the user nginx's workers run as when the
# framework runs as root), VIRU_LOG_CAP_KB (default 20480: a log above this
# size is moved to LOG.1, replacing the one before).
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

# var/run/capture: where the capture shares its frames with the snapshot
# (made here too for roots laid out before it existed).
mkdir -p "$root/var/run/capture" "$root/var/log/nginx" "$root/var/lib/nginx" "$root/etc/nginx"
pidfile="$root/var/run/framework.pid"
if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
  echo "framework: already running for $root (pid $(cat "$pidfile"))" >&2
  exit 1
fi
echo $$ > "$pidfile"

viru=0
nginx=0
snapshot=0
log_watcher=0
stopping=0

stop() {
  stopping=1
  [ "$viru" -ne 0 ] && kill -TERM "$viru" 2>/dev/null
}
trap stop INT TERM

# Started as root, nginx's workers run as the unprivileged web user; they
# read the password files and reach the service's socket through its group.
web_user=""
if [ "$(id -u)" -eq 0 ]; then
  web_user=${VIRU_WEB_USER:-www-data}
  web_group=$(id -gn "$web_user" 2>/dev/null)
  if [ -z "$web_group" ]; then
    echo "framework: no user '$web_user' for the web server's workers" >&2; exit 2
  fi
  if ! runuser -u "$web_user" -- test -x "$root/etc/nginx"; then
    # A root inside a private folder (a clone under /root, say): the demo
    # still runs, with the workers as root, and says how to drop that.
    echo "framework: the web user '$web_user' cannot reach $root; the web server's workers run as root" \
         "(make the folders above the root searchable to run them as '$web_user')" >&2
    web_user=""
  else
    export VIRU_WEB_GROUP="$web_group"
  fi
fi

start_nginx() {
  local user=""
  if [ -n "$web_user" ]; then
    user="user $web_user $VIRU_WEB_GROUP;"
    for f in "$root"/etc/nginx/htpasswd.*; do
      [ -f "$f" ] && chgrp "$VIRU_WEB_GROUP" "$f" && chmod 0640 "$f"
    done
  elif [ "$(id -u)" -eq 0 ]; then
    user="user root root;"
  fi
  sed -e "s|@ROOT@|$root|g" -e "s|@PORT@|$port|g" -e "s|@USER@|$user|" \
    "$root/etc/nginx/nginx.conf.in" > "$root/etc/nginx/nginx.conf"
  # Logs are not for everyone: created 0640.
  touch "$root/var/log/nginx/access.log" "$root/var/log/nginx/error.log"
  chmod 0640 "$root/var/log/nginx/access.log" "$root/var/log/nginx/error.log"
  # The web server ignores Ctrl-C from the terminal: the framework stops it.
  (trap '' INT; umask 027; exec "$nginx_bin" -p "$root/var/lib/nginx/" -c "$root/etc/nginx/nginx.conf" \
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

# Keeps the web server's logs under the cap: a log above it becomes LOG.1
# (replacing the one before) and nginx opens a fresh one. Checked every
# second, so a flood adds at most a second's worth above the cap.
log_cap=$(( ${VIRU_LOG_CAP_KB:-20480} * 1024 ))
watch_logs() {
  trap 'exit 0' TERM
  while sleep 1; do
    for f in "$root"/var/log/nginx/access.log "$root"/var/log/nginx/error.log; do
      if [ "$(stat -c %s "$f" 2>/dev/null || echo 0)" -gt "$log_cap" ]; then
        mv -f "$f" "$f.1"
        [ -f "$root/var/run/nginx.pid" ] && kill -USR1 "$(cat "$root/var/run/nginx.pid")" 2>/dev/null
      fi
    done
  done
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
  local generated=0
  if [ -z "$pwd" ]; then
    pwd=$(head -c 64 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 16)
    generated=1
  fi
  local q="action=$action&user=$(urlencode "$name")&pwd=$(urlencode "$pwd")"
  [ "$action" = add ] && q+="&grp=users&sgrp=viewer:operator:admin:ptz&comment="
  if ! QUERY_STRING="$q" "$cgi" > /dev/null; then
    echo "framework: could not set up the administrator '$name' (names: letters, digits, _ . -;" \
         "passwords: no ':' and no control characters)" >&2
    return 1
  fi
  # A password the user chose is not echoed (the console is often logged).
  if [ "$generated" -eq 1 ]; then
    login_note="open $url and log in as '$name' with the password: $pwd"
  else
    login_note="open $url and log in as '$name' with the password you set"
  fi
  echo "framework: $login_note" >&2
}

# The login line again, framed, once the service's start-up lines are out,
# so it is not lost above them; the service's rate lines follow it.
login_note=""
show_login() {
  [ -n "$login_note" ] || return 0
  local line="framework: $login_note"
  local rule=${line//?/=}
  (sleep 8; printf '\n%s\n%s\n%s\n%s\n\n' "$rule" "$line" "framework: stop with Ctrl-C (or kill -TERM $$ when run in the background)" "$rule" >&2) &
  login_pid=$!
  login_note=""
}
login_pid=0

reboot_camera() {
  echo "framework: rebooting the emulated camera" >&2
  stop_nginx
  rm -f "$request"
  find "$root/tmp" -mindepth 1 -delete 2>/dev/null
  sleep 1
}

finish() {
  [ "$login_pid" -ne 0 ] && kill "$login_pid" 2>/dev/null
  stop_nginx
  "$here/statsvault.sh" stop "$root"
  [ "$log_watcher" -ne 0 ] && kill -TERM "$log_watcher" 2>/dev/null && wait "$log_watcher" 2>/dev/null
  rm -f "$pidfile"
  echo "framework: stopped (viru exit status $1)" >&2
  exit "$1"
}

# Where the web server's configuration lives in a root laid out before the
# web server existed.
[ -f "$root/etc/nginx/nginx.conf.in" ] || cp "$here/../nginx/nginx.conf.in" "$root/etc/nginx/"
[ -f "$root/etc/nginx/scgi_common.conf" ] || cp "$here/../nginx/scgi_common.conf" "$root/etc/nginx/"
[ -f "$root/etc/nginx/scgi_limits.conf" ] || cp "$here/../nginx/scgi_limits.conf" "$root/etc/nginx/"
[ "$first_admin" = --first-admin ] && ensure_admin
# The demo's statistics server, before the service's first start.
"$here/statsvault.sh" start "$root"

watch_logs &
log_watcher=$!

# A service that keeps failing is started again after a growing pause, not in
# a tight loop: 5 s after a failure, doubling with every further failure or
# short run in a row, at most a minute. A run of a minute or more is healthy
# and starts the count again. Ending by itself with status 0 (a configuration
# change, the day change) restarts at once, but not more than twice in a row
# within a minute each.
quick=0
backoff() {
  local status=$1 ran=$2 delay=0
  if [ "$ran" -ge 60 ]; then quick=0; elif [ "$quick" -lt 8 ]; then quick=$((quick + 1)); fi
  if [ "$status" -ne 0 ]; then
    delay=$((5 << (quick > 0 ? quick - 1 : 0)))
  elif [ "$quick" -gt 2 ]; then
    delay=$((5 << (quick - 3)))
  fi
  [ "$delay" -gt 60 ] && delay=60
  [ "$delay" -eq 0 ] && return 0
  echo "framework: viru exited with status $status after $ran s; starting it again in $delay s" >&2
  # An interruptible pause: Ctrl-C or SIGTERM ends it at once.
  sleep "$delay" &
  wait $! 2>/dev/null
  kill $! 2>/dev/null
}

status=0
started=$SECONDS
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
  started=$SECONDS
  log_start=$(stat -c %s "$viru_log" 2>/dev/null || echo 0)
  # The service's output goes to its log and to the console; tee ignores
  # Ctrl-C so the service's last lines still reach the log.
  (cd "$pkg" && exec ./viru > >(trap '' INT TERM; exec tee -a "$viru_log") \
    2> >(trap '' INT TERM; exec tee -a "$viru_log" >&2)) &
  viru=$!
  echo "$viru" > "$root/var/run/viru.pid"
  show_login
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
  backoff "$status" "$((SECONDS - started))"
  # The service asks for a reboot on its way out; the request follows a few
  # seconds after it ended.
  if tail -c +"$((log_start + 1))" "$viru_log" 2>/dev/null | grep -q "reboot requested"; then
    for _ in $(seq 80); do [ -f "$request" ] && break; sleep 0.1; done
  fi
done
finish "$status"
