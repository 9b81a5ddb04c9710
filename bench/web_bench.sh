#!/usr/bin/env bash
# Web API throughput: requests per second and latency of "status.json" through
# nginx and SCGI while the service analyses the synthetic camera, beside nginx
# serving a static file of the same size (both behind the same basic
# authentication), and the analysis loop's frame rates during each load.
#
#   bench/web_bench.sh BUILD_DIR [SECONDS]
set -euo pipefail

build=$(cd "$1" && pwd)
secs=${2:-10}
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$src/bench/web_camera.sh"
web_camera_start "$build" webbench
trap web_camera_stop EXIT

curl -sf -u "$user:$pass" "$base/api.cgi?status.json" -o "$root/usr/local/packages/viru/html/static.json"
size=$(stat -c %s "$root/usr/local/packages/viru/html/static.json")
auth="Authorization: Basic $(printf '%s:%s' "$user" "$pass" | base64)"
log="$root/var/log/viru.log"

measure() {
  local name=$1 url=$2 start
  start=$(stat -c %s "$log")
  echo "== $name ($size bytes, ${secs}s, 1 thread, 4 connections)"
  wrk -t1 -c4 -d"${secs}s" --latency -H "$auth" "$url" |
    grep -E 'Requests/sec|Latency|50%|90%|99%|Non-2xx|Socket errors'
  echo "   loop during load: $(rates "$start")"
}

idle=$(stat -c %s "$log")
sleep "$secs"
echo "== idle: loop $(rates "$idle")"
measure "status.json through nginx + SCGI" "$base/api.cgi?status.json"
measure "static file through nginx" "$base/static.json"
