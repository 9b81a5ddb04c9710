#!/usr/bin/env bash
# Runs the libFuzzer harnesses of a fuzz build, one at a time, each for a
# number of seconds (or until RUNS executions, whichever comes first), under
# nice, and prints one line per harness:
#   NAME: EXECS executions in S s (RATE/s), cov: C, corpus: K inputs, N faults
# New inputs go to BUILD/corpus/NAME (the seed corpus in fuzz/corpus/NAME is
# only read); a fault leaves its input in BUILD/faults/NAME and its report in
# BUILD/faults/NAME.log. Exit status 1 when any harness found a fault.
#
#   fuzz/run.sh BUILD_DIR [NAME|all] [SECONDS] [RUNS]
# The long run, an hour or ten million executions per harness:
#   fuzz/run.sh build/fuzz all 3600 10000000
set -uo pipefail

build=$1
only=${2:-all}
seconds=${3:-60}
runs=${4:--1}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
case "$seconds" in ''|*[!0-9]*) echo "fuzz: SECONDS must be a number" >&2; exit 2 ;; esac
case "$runs" in -1) ;; ''|*[!0-9]*) echo "fuzz: RUNS must be a number" >&2; exit 2 ;; esac

export LSAN_OPTIONS="suppressions=$here/../tests/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

names=()
for corpus in "$here"/corpus/*/; do
  name=$(basename "$corpus")
  [ "$only" = all ] || [ "$only" = "$name" ] && names+=("$name")
done
[ ${#names[@]} -gt 0 ] || { echo "fuzz: no harness named '$only' (see fuzz/corpus/)" >&2; exit 2; }

failed=0
for name in "${names[@]}"; do
  bin="$build/fuzz/fuzz_$name"
  [ -x "$bin" ] || { echo "fuzz: $bin is missing; run ./vistrel build fuzz" >&2; exit 2; }
  work="$build/corpus/$name" faults="$build/faults"
  mkdir -p "$work" "$faults"
  log="$faults/$name.log"
  started=$SECONDS
  nice -n 10 "$bin" -max_total_time="$seconds" -runs="$runs" -print_final_stats=1 -max_len=8192 -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="$faults/$name-" "$work" "$here/corpus/$name" > "$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$((SECONDS - started))
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(ls "$work" | wc -l)
  found=$(ls "$faults/$name"-* 2>/dev/null | wc -l)
  [ $rc -ne 0 ] && [ "$found" -eq 0 ] && found=1
  echo "$name: ${execs:-0} executions in $took s ($(( ${execs:-0} / (took > 0 ? took : 1) ))/s), cov: ${cov:-?}, corpus: $corpus inputs, $found faults"
  if [ "$found" -ne 0 ]; then
    failed=1
    grep -m3 -E 'ERROR|runtime error|SUMMARY' "$log" | sed "s/^/  $name: /"
  else
    rm -f "$log"
  fi
done
exit $failed
