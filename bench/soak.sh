#!/usr/bin/env bash
# Soak: the demo camera (framework, nginx, service on the synthetic scene)
# under bounded loopback HTTP load from a viewer, an operator and an
# administrator, with SIGKILLs of the service at random moments. After each
# restart it checks that
#   - no ring record is lost or mixed: every row of the 5-minute and fine
#     exports of today that was complete before the kill reads the same;
#   - no parameter is lost or mixed: the application's parameters read the
#     same as at the start; the secrets file is there and unchanged;
#   - the capture runs at 20 +/- 1 fps (the rate lines after the first);
# and it samples the service's memory (RSS) and open files (fds) once a
# minute and at the end of each run, to show they do not grow.
#
#   bench/soak.sh BUILD_DIR [SECONDS] [MIN_RUN MAX_RUN]
#
# SECONDS (default 1800) is the whole soak; each run of the service lasts
# MIN_RUN to MAX_RUN seconds (default 60 to 150) before its SIGKILL. Runs
# under nice. Exit status 1 when a check failed. A ThreadSanitizer build of
# the same run (its runtime needs a fixed address layout, hence setarch -R):
#   ./vistrel build tsan && TSAN_OPTIONS=suppressions=$PWD/tests/tsan.supp \
#     setarch "$(uname -m)" -R bench/soak.sh build/tsan 1800
# (races are reported in ROOT/var/log/viru.log, kept when the soak fails).
set -uo pipefail

build=$(cd "$1" && pwd) || exit 2
total=${2:-1800}
min_run=${3:-60}
max_run=${4:-150}
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d /tmp/viru-soak-XXXXXX)
root="$work/root"
framework=0 loader=0 failed=0

say() { echo "soak: $*"; }
fail() { say "FAIL: $*"; failed=1; }

cleanup() {
  [ "$loader" -ne 0 ] && kill "$loader" 2>/dev/null && wait "$loader" 2>/dev/null
  if [ "$framework" -ne 0 ] && kill -0 "$framework" 2>/dev/null; then
    kill -TERM "$framework"
    wait "$framework" 2>/dev/null
  fi
  if [ "$failed" -eq 0 ]; then rm -rf "$work"; else say "kept $work for inspection"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

port=18180
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
"$src/platform/layout.sh" "$root" "$build" >/dev/null || exit 2
VIRU_ROOT="$root" "$root/usr/bin/confclient" setparams - <<<'root.viru.Counter0Name="Soak"'
cgi="$root/usr/html/orvo-cgi/pwdgrp.cgi"
for acct in viewer:viewer operator:viewer:operator; do
  name=${acct%%:*}
  VIRU_ROOT="$root" QUERY_STRING="action=add&user=$name&pwd=$name-pass-1&grp=users&sgrp=${acct#*:}&comment=" \
    "$cgi" >/dev/null || exit 2
done

VIRU_HTTP_PORT=$port VIRU_CAPTURE=synthetic VIRU_ADMIN_USER=admin VIRU_ADMIN_PASSWORD=admin-pass-1 \
  nice -n 10 "$src/platform/framework/supervise.sh" "$root" --first-admin >"$work/framework.log" 2>&1 &
framework=$!
base="http://127.0.0.1:$port/local/viru"
log="$root/var/log/viru.log"
pidfile="$root/var/run/viru.pid"

get() { curl -s -m 20 -u "$1" "$base/$2"; }
code() { curl -s -m 20 -o /dev/null -w '%{http_code}' -u "$1" "$base/$2"; }

# Waits until a service other than $1 answers; prints its pid.
wait_service() {
  local k pid
  for k in $(seq 300); do
    pid=$(cat "$pidfile" 2>/dev/null)
    if [ -n "$pid" ] && [ "$pid" != "$1" ] && [ "$(code viewer:viewer-pass-1 'api.cgi?status.json')" = 200 ]; then
      echo "$pid"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# One write through the operator and the administrator pages before the
# soak: a restart follows, then the configuration is what every later start
# must read.
pid=$(wait_service 0) || { say "the service did not start"; failed=1; exit 1; }
# The password goes in the request body, never in a URL.
reply=$(curl -s -m 20 -u admin:admin-pass-1 --data-binary 'Counter.ConvSpeed=3&WebReportUpload.Pass=soak-secret' \
  "$base/apiadmin.cgi?setparams")
[ "$reply" = OK ] || say "setparams answered: $reply"
pid=$(wait_service "$pid") || { say "the service did not come back after setparams"; failed=1; exit 1; }
secrets="$root/usr/local/packages/viru/localdata/params.meta"
[ -f "$secrets" ] || secrets=""
params() { VIRU_ROOT="$root" "$root/usr/bin/confclient" getgroup root.viru 2>/dev/null | sort; }
params > "$work/params.0"
[ -n "$secrets" ] && sha256sum < "$secrets" > "$work/secrets.0"
say "service $pid up on port $port; $(wc -l < "$work/params.0") parameters; secrets file ${secrets:-missing}"
[ -n "$secrets" ] || fail "no secrets file after writing a password"

# Bounded load: one request at a time from each level in turn, 10 a second.
load() {
  local pages=(
    "viewer:viewer-pass-1 api.cgi?status.json"
    "viewer:viewer-pass-1 api.cgi?fps.json"
    "viewer:viewer-pass-1 api.cgi?live-sum-people.json"
    "viewer:viewer-pass-1 api.cgi?export-csv-compact&date=today"
    "operator:operator-pass-1 apioperator.cgi?params.json"
    "operator:operator-pass-1 apioperator.cgi?export-csv-compact-people&date=today&res=15m"
    "admin:admin-pass-1 apiadmin.cgi?errors.json"
    "viewer:viewer-pass-1 apiadmin.cgi?errors.json"
  )
  local n=0 p
  while true; do
    p=${pages[$((n % ${#pages[@]}))]}
    curl -s -m 10 -o /dev/null -u "${p%% *}" "$base/${p#* }"
    n=$((n + 1))
    sleep 0.1
  done
}
load &
loader=$!

# Complete rows of today's exports up to (not including) the interval that
# holds time $1.
rows() {
  local before=$1 page
  for page in export-csv-compact export-csv-compact-highres; do
    get viewer:viewer-pass-1 "api.cgi?$page&date=today" |
      awk -F, -v cut="$(date -d "@$before" '+%Y-%m-%d %H:%M:%S')" 'NR > 1 && $1 < cut' | sed "s/^/$page,/"
  done
}

sample() { # pid -> "RSS_KB FDS"
  echo "$(awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null) $(ls "/proc/$1/fd" 2>/dev/null | wc -l)"
}

end=$((SECONDS + total))
runs=0 kills=0
: > "$work/samples"
while [ $SECONDS -lt $end ]; do
  runs=$((runs + 1))
  started=$SECONDS log_at=$(stat -c %s "$log")
  run=$((min_run + RANDOM % (max_run - min_run + 1)))
  [ $((SECONDS + run)) -gt $end ] && run=$((end - SECONDS))
  first=$(sample "$pid")
  while [ $((SECONDS - started)) -lt "$run" ]; do
    sleep 5
    [ $(((SECONDS - started) % 60)) -lt 5 ] && echo "$runs $(sample "$pid")" >> "$work/samples"
  done
  last=$(sample "$pid")
  echo "$runs $last" >> "$work/samples"
  # The rate lines of this run, after its first.
  fps=$(tail -c +"$((log_at + 1))" "$log" | sed -n 's/^fps (\([0-9]*\)): \([0-9.]*\) <- .*/\1 \2/p' |
        awk '$1 > 0 {print $2}' | tail -n +2)
  bad=$(echo "$fps" | awk 'NF && ($1 < 19 || $1 > 21)' | wc -l)
  mean=$(echo "$fps" | awk 'NF {s += $1; n++} END {if (n) printf "%.2f", s / n; else print "none"}')
  [ "$bad" -eq 0 ] || fail "run $runs: $bad rate lines outside 20 +/- 1 fps"
  [ $SECONDS -ge $end ] && { say "run $runs: ${run}s, mean $mean fps, rss/fds first $first last $last"; break; }

  now=$(date +%s)
  rows $((now - 40)) > "$work/rows.before"
  kill -KILL "$pid" 2>/dev/null
  kills=$((kills + 1))
  newpid=$(wait_service "$pid") || { fail "run $runs: the service did not come back after SIGKILL"; break; }
  rows $((now - 40)) > "$work/rows.after"
  if ! cmp -s "$work/rows.before" "$work/rows.after"; then
    fail "run $runs: $(diff "$work/rows.before" "$work/rows.after" | grep -c '^[<>]') export rows differ after the restart"
  fi
  params > "$work/params.now"
  cmp -s "$work/params.0" "$work/params.now" || fail "run $runs: parameters changed: $(diff "$work/params.0" "$work/params.now" | head -3)"
  if [ -n "$secrets" ]; then
    [ -s "$secrets" ] || fail "run $runs: the secrets file is gone"
    sha256sum < "$secrets" | cmp -s - "$work/secrets.0" || fail "run $runs: the secrets file changed"
  fi
  say "run $runs: ${run}s, mean $mean fps, rss/fds first $first last $last; killed; $(wc -l < "$work/rows.before") rows kept; back as $newpid after $((SECONDS - started - run)) s"
  pid=$newpid
done
kill "$loader" 2>/dev/null
wait "$loader" 2>/dev/null
loader=0
say "$runs runs, $kills SIGKILLs, $(wc -l < "$work/samples") memory samples"
awk '{print $2, $3}' "$work/samples" | awk 'NR == 1 {r0 = $1; f0 = $2} {r = $1; f = $2; if ($1 > rm) rm = $1; if ($2 > fm) fm = $2}
  END {printf "soak: rss first %d KB, last %d KB, max %d KB; fds first %d, last %d, max %d\n", r0, r, rm, f0, f, fm}'
# A sanitizer build writes its reports to the service's standard error,
# which the framework keeps in the service log.
reports=$(cat "$log"* "$work/framework.log" 2>/dev/null | grep -c -E 'WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:')
[ "$reports" -eq 0 ] || fail "$reports sanitizer reports in the service log"
requests=$(grep -c 'GET /local/viru' "$root/var/log/nginx/access.log" 2>/dev/null || echo 0)
say "$requests requests served; $([ $failed -eq 0 ] && echo PASS || echo FAIL)"
exit $failed
