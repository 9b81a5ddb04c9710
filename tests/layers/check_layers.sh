#!/usr/bin/env bash
# Checks the one dependency order between the service's folders: a file may
# include headers of its own folder and of folders below it, never above.
# The order is documented in docs/architecture.md; tests/ and bench/ may
# include anything. Exit 1 with the offending lines when an include breaks it.
set -u
top=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$top" || exit 2

# Lowest first. statsvault is a program of its own that shares only common/.
order=(platform common config video analysis storage export reporting maintenance web core)
declare -A rank
for k in "${!order[@]}"; do rank[${order[$k]}]=$k; done

bad=0
check() { # folder, file, included folder, line
    printf '%s: %s includes %s (above it in the order)\n' "$2" "$1" "$3"
    bad=1
}
for dir in "${order[@]}" statsvault; do
    [ -d "$dir" ] || continue
    while IFS=: read -r file line text; do
        inc=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)\/.*/\1/p' <<<"$text")
        [ -n "$inc" ] || continue
        [ "$inc" = "$dir" ] && continue
        if [ "$dir" = statsvault ]; then
            # statsvault/demo/ is not the server: the demo's helper that hands
            # the camera its folder password through the service's secrets.
            case "$file" in statsvault/demo/*) continue ;; esac
            case "$inc" in common|platform) ;; *) check "$dir" "$file:$line" "$inc" ;; esac
            continue
        fi
        [ -n "${rank[$inc]+x}" ] || continue
        [ "${rank[$inc]}" -lt "${rank[$dir]}" ] || check "$dir" "$file:$line" "$inc"
    done < <(grep -rn --include='*.cpp' --include='*.h' --include='*.c' '#[[:space:]]*include[[:space:]]*"' "$dir")
done
[ $bad -eq 0 ] && echo "folder order holds: ${order[*]}"
exit $bad
