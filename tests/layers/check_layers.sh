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
# The folder an include line names: the first part of its path, as
# "core/vshm.h" or <core/vshm.h> name it from the top. A path that climbs
# with "../" is resolved first: from the including file's folder when it
# starts with "../" ("../core/x.h" in web/ names core), from the top when it
# climbs inside ("common/../core/x.h" names core); one that leaves the tree
# ("../../x.h" in web/) is reported as "..".
included_folder() { # file, line text
    local path
    path=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]\([^">]*\)[">].*/\1/p' <<<"$2")
    [ -n "$path" ] || return 0
    case "$path" in
        ../*) path=$(realpath -m --relative-to=. "$(dirname "$1")/$path") ;;
        */../*) path=$(realpath -m --relative-to=. "$path") ;;
    esac
    case "$path" in
        ../*) echo .. ;;
        */*) echo "${path%%/*}" ;;
    esac
}

for dir in "${order[@]}" statsvault; do
    [ -d "$dir" ] || continue
    while IFS=: read -r file line text; do
        inc=$(included_folder "$file" "$text")
        [ -n "$inc" ] || continue
        [ "$inc" = "$dir" ] && continue
        if [ "$inc" = .. ]; then
            printf '%s: %s includes a file outside the tree\n' "$file:$line" "$dir"
            bad=1
            continue
        fi
        [ -n "${rank[$inc]+x}" ] || continue # a system header: <sys/...>, <gio/...>
        if [ "$dir" = statsvault ]; then
            # statsvault/demo/ is not the server: the demo's helper that hands
            # the camera its folder password through the service's secrets.
            case "$file" in statsvault/demo/*) continue ;; esac
            case "$inc" in common|platform) ;; *) check "$dir" "$file:$line" "$inc" ;; esac
            continue
        fi
        [ "${rank[$inc]}" -lt "${rank[$dir]}" ] || check "$dir" "$file:$line" "$inc"
    done < <(grep -rn --include='*.cpp' --include='*.h' --include='*.c' '#[[:space:]]*include[[:space:]]*["<][^">]*/' "$dir")
done
[ $bad -eq 0 ] && echo "folder order holds: ${order[*]}"
exit $bad
