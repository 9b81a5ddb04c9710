#!/usr/bin/env bash
# The folder check against a small tree of its own: one row per include form,
# the file holding it and whether the check must refuse it. Exit 1 naming
# every row the check got wrong.
set -u
check=$(cd "$(dirname "$0")" && pwd)/check_layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# file | include line | refused (1) or allowed (0)
rows=(
    'web/web.cpp|#include "core/vshm.h"|1'
    'web/web.cpp|#include <core/vshm.h>|1'
    'web/web.cpp|#  include   <core/vshm.h>|1'
    'web/web.cpp|#include "../core/vshm.h"|1'
    'web/sub/page.cpp|#include "../../core/vshm.h"|1'
    'web/web.cpp|#include "common/../core/vshm.h"|1'
    'web/web.cpp|#include "../../outside.h"|1'
    'statsvault/db.cpp|#include <config/param.h>|1'
    'web/web.cpp|#include "config/param.h"|0'
    'web/web.cpp|#include <config/param.h>|0'
    'web/web.cpp|#include "../config/param.h"|0'
    'web/web.cpp|#include "web.h"|0'
    'web/web.cpp|#include <sys/stat.h>|0'
    'core/main.cpp|#include <web/web.h>|0'
    'statsvault/db.cpp|#include <common/vx_log.h>|0'
)
bad=0
for row in "${rows[@]}"; do
    IFS='|' read -r file text refused <<<"$row"
    rm -rf "$work/tree" && mkdir -p "$work/tree/$(dirname "$file")"
    printf '%s\n' "$text" > "$work/tree/$file"
    "$check" "$work/tree" > "$work/out" 2>&1
    got=$?
    if [ "$got" -ne "$refused" ]; then
        echo "wrong verdict ($got, want $refused) for $file: $text"
        cat "$work/out"
        bad=1
    fi
done
[ $bad -eq 0 ] && echo "folder check: ${#rows[@]} include forms judged right"
exit $bad
