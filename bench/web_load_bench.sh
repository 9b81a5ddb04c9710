#!/usr/bin/env bash
# One client's short requests while another loads the camera: the latency of
# a second client's "status.json" (p50, p99, failures) while
#   (a) a first client downloads people exports on 32 connections, and
#   (b) an operator's connection test waits on a loopback port that accepts
#       and never answers,
# beside the same requests on an idle camera, and the analysis loop's frame
# rates during each. The loads come from 127.0.0.1 and the measured client
# from 127.0.0.2, so the web server's per-client limits apply to each as they
# would to two people. Targets: p99 under 50 ms, no 5xx, the
# analysis at 5 fps throughout.
#
#   bench/web_load_bench.sh BUILD_DIR [SECONDS]
set -euo pipefail

build=$(cd "$1" && pwd)
secs=${2:-20}
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$src/bench/web_camera.sh"
web_camera_start "$build" webload
silent_pid=0
trap 'kill "$silent_pid" 2>/dev/null || true; web_camera_stop' EXIT

# Client B (from 127.0.0.2): a short request every 125 ms (under the API's 10 a second per
# client), timing each; prints "p50 p99 failures count".
status_client() {
  local end=$((SECONDS + secs)) out="$work/status.$RANDOM"
  while [ "$SECONDS" -lt "$end" ]; do
    curl -s -o /dev/null --interface 127.0.0.2 -u "$user:$pass" -w '%{http_code} %{time_total}\n' \
      "$base/api.cgi?status.json" || echo "000 9"
    sleep 0.125
  done >"$out"
  local n bad p50 p99
  n=$(wc -l <"$out")
  bad=$(awk '$1 >= 500 || $1 == "000"' "$out" | wc -l)
  p50=$(awk '{print $2 * 1000}' "$out" | sort -n | awk -v k=$(((n + 1) / 2)) 'NR == k')
  p99=$(awk '{print $2 * 1000}' "$out" | sort -n | awk -v k=$(((n * 99 + 99) / 100)) 'NR == k')
  printf 'p50 %.1f ms, p99 %.1f ms, %d of %d failed (5xx or no answer)\n' "$p50" "$p99" "$bad" "$n"
}

# Client A: 32 connections downloading people exports back to back (wrk, so
# that the load is the camera's work, not the starting of client programs);
# prints its request rate and how many answers were not 2xx (429: the web
# server's per-client limits).
export_client() {
  wrk -t1 -c32 -d"${secs}s" -H "Authorization: Basic $(printf '%s:%s' "$user" "$pass" | base64)" \
    "$base/api.cgi?export-csv-people&date=all" | grep -E 'Requests/sec|Non-2xx' | tr -s ' ' | paste -sd ';'
}

run() {
  local name=$1 start
  start=$(stat -c %s "$log")
  echo "== $name (${secs}s)"
  echo "   status.json: $(status_client)"
  echo "   loop: $(rates "$start")"
}

run "idle camera"
export_client >"$work/exports" &
exports=$!
sleep 1
run "(a) 32 export downloads from another client"
wait "$exports" || true
echo "   export client's answers: $(cat "$work/exports")"

# A port that accepts connections and never answers.
silent=$(python3 - <<'PY'
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
)
python3 -c "
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $silent)); s.listen(64)
held = []
while True:
    c, _ = s.accept(); held.append(c)
" &
silent_pid=$!
sleep 0.5
(
  end=$((SECONDS + secs + 1))
  while [ "$SECONDS" -lt "$end" ]; do
    curl -s -o /dev/null -u "$user:$pass" -X POST \
      -H 'Content-Type: application/x-www-form-urlencoded' \
      --data "&protocol=http&ip=127.0.0.1:$silent&url=&platform=webreport&name=&user=u&pass=p&insecure=0" \
      "$base/apioperator.cgi?ping" || true
  done
) &
pinger=$!
sleep 1
run "(b) a connection test waiting on a silent port"
wait "$pinger" || true
