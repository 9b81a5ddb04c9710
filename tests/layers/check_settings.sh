#!/usr/bin/env bash
# Checks that configuration reaches the modules one way: every setting is
# named only in config/ (the settings table), and the image, storage and
# export modules read none at all (the core hands their values down).
# Exit 1 with the offending lines.
set -u
top=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$top" || exit 2

bad=0
groups='Counter|Camera|Limits|Schedule|Interface|WebReportUpload|Httppost|Mqtt|Misc|Environment|root'
names=$(grep -rnE --include='*.cpp' --include='*.h' "\"($groups)\.[A-Z][A-Za-z0-9.]*" \
    common video analysis storage export reporting maintenance web core)
if [ -n "$names" ]; then
    printf '%s\n' "$names" | sed 's/$/   <- a setting named outside config\/settings.cpp/'
    bad=1
fi
reads=$(grep -rnE --include='*.cpp' --include='*.h' \
    '\b(vx_param_(get|set|set_ex|set_many)|settings_(text|int|float|set)|param_(serial|hardware_id|model|boa_port))\(' \
    analysis storage export)
if [ -n "$reads" ]; then
    printf '%s\n' "$reads" | sed 's/$/   <- below the core, values arrive as arguments/'
    bad=1
fi
[ $bad -eq 0 ] && echo "settings are named in config/ only; analysis, storage and export read none"
exit $bad
