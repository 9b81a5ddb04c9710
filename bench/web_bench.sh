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
work=$(mktemp -d /tmp/viru-webbench-XXXXXX)
root="$work/root"
user=bench
pass=bench-pass-1
framework=0

cleanup() {
  if [ "$framework" -ne 0 ] && kill -0 "$framework" 2>/dev/null; then
    kill -TERM "$framework"
    wait "$framework" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=18080
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done

"$src/platform/layout.sh" "$root" "$build" >/dev/null
VIRU_ROOT="$root" "$root/usr/bin/confclient" setparams - <<<'root.viru.Counter0Name="Bench"'
VIRU_HTTP_PORT=$port VIRU_CAPTURE=synthetic VIRU_ADMIN_USER=$user VIRU_ADMIN_PASSWORD=$pass \
  "$src/platform/framework/supervise.sh" "$root" --first-admin >"$work/framework.log" 2>&1 &
framework=$!

base="http://127.0.0.1:$port/local/viru"
# The pages answer 204 until the service has registered them.
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' -u "$user:$pass" "$base/api.cgi?status.json")" = 200 ] && break
  sleep 0.3
done
curl -sf -u "$user:$pass" "$base/api.cgi?status.json" -o "$root/usr/local/packages/viru/html/static.json"
size=$(stat -c %s "$root/usr/local/packages/viru/html/static.json")
auth="Authorization: Basic $(printf '%s:%s' "$user" "$pass" | base64)"
log="$root/var/log/viru.log"

# Mean analysed (hmp) and captured fps of the rate lines written since byte $1.
rates() {
  tail -c +"$(($1 + 1))" "$log" | sed -n 's/^fps ([0-9]*): \([0-9.]*\) <- [0-9.]* (\([0-9.]*\), .*/\1 \2/p' |
    awk '{f += $1; h += $2; n++} END {if (n) printf "capture %.2f fps, analysis %.2f fps (%d rate lines)", f/n, h/n, n; else print "no rate lines"}'
}

measure() {
  local name=$1 url=$2 start
  start=$(stat -c %s "$log")
  echo "== $name ($size bytes, ${secs}s, 1 thread, 4 connections)"
  wrk -t1 -c4 -d"${secs}s" --latency -H "$auth" "$url" |
    grep -E 'Requests/sec|Latency|50%|90%|99%|Non-2xx|Socket errors'
  echo "   loop during load: $(rates "$start")"
}

sleep 5
idle=$(stat -c %s "$log")
sleep "$secs"
echo "== idle: loop $(rates "$idle")"
measure "status.json through nginx + SCGI" "$base/api.cgi?status.json"
measure "static file through nginx" "$base/static.json"
