#!/usr/bin/env bash
# The demo's statistics server: runs statsvault beside the emulated camera,
# with its SQLite file in the camera root's statsvault/ folder, keeps a
# folder "demo" there, and points the camera's statistics upload
# (WebReportUpload.*) at it, so the camera's people counts can be read back.
#
#   platform/framework/statsvault.sh start ROOT   (before the service starts)
#   platform/framework/statsvault.sh stop ROOT
#
# Environment: VIRU_STATS_BIN, the statsvault program (`./vistrel run` sets
# it; unset, start does nothing, so tests and benchmarks that run the
# framework get no server), VIRU_STATS_PORT (default 8090),
# VIRU_STATS_PASSWORD (the demo folder's password; default a generated one,
# printed once).
# The camera's upload settings are only set when they are unset or already
# point at this demo server; settings of your own are left alone.
set -uo pipefail

cmd=${1:-}
root=$(cd "${2:-.}" && pwd) || exit 2
bin=${VIRU_STATS_BIN:-}
helper=$(dirname "$bin")/statsvault_demo_secret
port=${VIRU_STATS_PORT:-8090}
dir="$root/statsvault"
db="$dir/statsvault.db"
pidfile="$root/var/run/statsvault.pid"
url="http://127.0.0.1:$port"

case "$port" in
  ''|*[!0-9]*) echo "statsvault: VIRU_STATS_PORT must be a number" >&2; exit 2 ;;
esac

stop() {
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$pidfile"
}

# The camera's current upload address.
camera_url() {
  "$root/usr/bin/confclient" getgroup root.viru 2>/dev/null |
    sed -n 's/^root\.viru\.WebReportUpload0Url="\(.*\)"$/\1/p'
}

start() {
  [ -n "$bin" ] || return 0
  if [ ! -x "$bin" ] || [ ! -x "$helper" ]; then
    echo "statsvault: $bin is not built; the demo runs without its statistics server" >&2
    return 0
  fi
  stop
  mkdir -p "$dir" "$root/var/run"
  chmod 700 "$dir"
  local cam_url
  cam_url=$(VIRU_ROOT="$root" camera_url)
  if [ -n "$cam_url" ] && [ "${cam_url#http://127.0.0.1:}" = "$cam_url" ]; then
    echo "statsvault: the camera reports to $cam_url (your setting); the demo server is not started" >&2
    return 0
  fi
  local pwd=${VIRU_STATS_PASSWORD:-}
  [ -n "$pwd" ] || pwd=$(head -c 64 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 16)
  local verb=add
  "$bin" folder list --db "$db" 2>/dev/null | grep -qx demo && verb=passwd
  if ! printf '%s\n' "$pwd" | "$bin" folder "$verb" demo --db "$db" >/dev/null; then
    echo "statsvault: could not set up the demo folder" >&2
    return 1
  fi
  if ! printf '%s\n' "$pwd" | VIRU_ROOT="$root" "$helper" WebReportUpload.Pass; then
    echo "statsvault: could not give the camera the folder's password" >&2
    return 1
  fi
  printf '%s\n' "root.viru.WebReportUpload0Enabled=\"1\"" "root.viru.WebReportUpload0Url=\"$url\"" \
    "root.viru.WebReportUpload0User=\"demo\"" \
    "root.viru.WebReportUpload0ReportInterval=\"60\"" | VIRU_ROOT="$root" "$root/usr/bin/confclient" setparams - >/dev/null
  # The server ignores Ctrl-C from the terminal: the framework stops it.
  (trap '' INT; exec "$bin" serve --db "$db" --listen 127.0.0.1 --port "$port" \
    --key "$root/usr/local/packages/viru/cipher.key" >> "$dir/statsvault.log" 2>&1) &
  echo $! > "$pidfile"
  sleep 0.5
  if ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    echo "statsvault: the server did not start (port $port in use?); see $dir/statsvault.log" >&2
    rm -f "$pidfile"
    return 1
  fi
  echo "statsvault: the camera reports its people counts to $url (folder 'demo', password: $pwd)." >&2
  echo "statsvault: read them back (within minutes of the first report) with" >&2
  echo "  curl -u 'demo:$pwd' '$url/read/cameras'" >&2
  echo "  curl -u 'demo:$pwd' '$url/read/minutes?camera=SERIAL&format=csv'   (SERIAL: \"camera\" of the listing)" >&2
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: statsvault.sh start|stop ROOT" >&2; exit 2 ;;
esac
