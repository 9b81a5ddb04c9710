#!/usr/bin/env bash
# What the service costs the camera: processor time (share of one core) and
# memory (resident set) of a running `viru` on the synthetic scene, and where
# the processor time goes. On the emulated camera the scene is rendered inside
# the service's process (the capture library), work a real camera's sensor
# does for free; perf's samples split it off, so the service's own share is
# the total less the camera's rendering.
#
#   bench/service_cost.sh BUILD_DIR [SECONDS] [VIRU_CAPTURE]
#
# BUILD_DIR: a release or bench build. SECONDS (default 60): each measuring
# window, after a 20 s warm-up. Without perf only the totals are given.
set -euo pipefail

build=$(cd "$1" && pwd)
secs=${2:-60}
source=${3:-synthetic}
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d /tmp/viru-cost-XXXXXX)
root="$work/root"
viru=0

cleanup() {
  if [ "$viru" -ne 0 ] && kill -0 "$viru" 2>/dev/null; then
    kill -TERM "$viru"
    wait "$viru" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$src/platform/layout.sh" "$root" "$build" >/dev/null
start_viru() {
  (cd "$root/usr/local/packages/viru" && VIRU_ROOT="$root" VIRU_CAPTURE="$source" exec ./viru) \
    >>"$work/viru.log" 2>&1 &
  viru=$!
}
# The first start writes the factory settings and ends to start again with
# them, as the framework would restart it.
start_viru
for _ in $(seq 30); do kill -0 "$viru" 2>/dev/null || break; sleep 1; done
kill -0 "$viru" 2>/dev/null || { wait "$viru" || true; start_viru; }
sleep 20
kill -0 "$viru" 2>/dev/null || { echo "service_cost: viru ended; its log:" >&2; cat "$work/viru.log" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$viru/stat"; }
t0=$(cpu_ticks); s0=$(date +%s.%N)
sleep "$secs"
t1=$(cpu_ticks); s1=$(date +%s.%N)
total=$(awk -v a="$t0" -v b="$t1" -v x="$s0" -v y="$s1" -v hz="$ticks" 'BEGIN { printf "%.2f", 100 * (b - a) / hz / (y - x) }')
rss=$(awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$viru/status")
hwm=$(awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$viru/status")
rate=$(grep '^fps' "$work/viru.log" | tail -1)

echo "source:            $source"
echo "frames:            $rate"
echo "processor, total:  $total % of one core (utime + stime over $secs s)"
echo "resident memory:   $rss MB now, $hwm MB at most"

if ! command -v perf >/dev/null 2>&1; then
  echo "(perf is not installed: no split between the camera's rendering and the service)"
  exit 0
fi
if ! perf record -q -F 1999 -p "$viru" -o "$work/perf.data" -- sleep "$secs" >/dev/null 2>&1; then
  echo "(perf cannot sample here, perf_event_paranoid=$(cat /proc/sys/kernel/perf_event_paranoid))"
  exit 0
fi
perf report -i "$work/perf.data" --stdio --no-children --sort dso,sym 2>/dev/null |
  awk '/^#/ || NF < 3 { next } { sub(/%/, "", $1); print }' >"$work/samples"
# The camera's rendering: the synthetic scene, GStreamer and its decoders.
awk -v total="$total" '
  { share = $1; line = $0
    camera = line ~ /synth(_|::)|namespace\)::advance|spawn_|move_people|move_toward|new_person|substep|start_leaving|serve_time|draw_order|alloc_person/ ||
             $2 ~ /^lib(gst|orc|av|swscale|x264|jpeg|turbojpeg)/
    if (camera) cam += share; else svc += share
    if (!camera && n < 12) { top[n++] = line } }
  END {
    printf "camera rendering:  %.2f %% of one core (%.0f %% of samples)\n", total * cam / 100, cam
    printf "the service:       %.2f %% of one core (%.0f %% of samples)\n", total * svc / 100, svc
    print "the service'\''s largest items (share of all samples, object, symbol):"
    for (k = 0; k < n; k++) print "  " top[k]
  }' "$work/samples"
