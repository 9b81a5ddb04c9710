#!/usr/bin/env bash
# Lays out an emulated camera root in DIR, as installing the package on a
# camera would: the camera's folders and programs, the camera profile, and the
# package folder with the service and its data files.
#
#   platform/layout.sh DIR BUILD_DIR [--keep]
#
# Without --keep DIR must be empty or missing. With --keep an existing root is
# kept (its data, parameters and profile survive) and only the programs and
# package files are refreshed: that is an upgrade of the package.
set -euo pipefail

root=$1
build=$2
keep=${3:-}
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
plat="$src/platform"

if [ -z "$keep" ] && [ -d "$root" ] && [ -n "$(ls -A "$root" 2>/dev/null)" ]; then
  echo "layout: $root is not empty" >&2
  exit 1
fi
[ -x "$build/viru" ] || { echo "layout: $build/viru is missing; build first" >&2; exit 1; }

mkdir -p "$root"
root=$(cd "$root" && pwd)
pkg="$root/usr/local/packages/viru"

mkdir -p "$root"/{tmp,var/log/nginx,var/run/capture,var/lib/nginx,etc/nginx,etc/conf.d,bin,sbin,usr/bin,usr/html/orvo-cgi} \
         "$pkg"/{localdata,html,modules/bgPatch} "$root/usr/local/packages/riri"
chmod 1777 "$root/tmp"

# The camera's own programs.
install -m 755 "$plat/tools/reboot.sh" "$root/sbin/reboot"
install -m 755 "$plat/tools/logger.sh" "$root/usr/bin/logger"
install -m 755 "$plat/riri/install_stream_profile.sh" "$root/usr/local/packages/riri/install_stream_profile.sh"
for tool in "$build"/platform/confclient; do
  [ -x "$tool" ] && install -m 755 "$tool" "$root/usr/bin/"
done
[ -x "$build/platform/ping" ] && install -m 755 "$build/platform/ping" "$root/bin/ping"
[ -x "$build/platform/snapshot" ] && install -m 755 "$build/platform/snapshot" "$root/usr/bin/snapshot"
# The user-administration CGI, and the camera's protected internal accounts.
if [ -x "$build/platform/pwdgrp" ]; then
  install -m 755 "$build/platform/pwdgrp" "$root/usr/html/orvo-cgi/pwdgrp.cgi"
  VIRU_ROOT="$root" "$root/usr/html/orvo-cgi/pwdgrp.cgi" --init >/dev/null
fi
# The camera's web server configuration (the framework fills in the root and port).
install -m 644 "$plat/nginx/nginx.conf.in" "$plat/nginx/scgi_common.conf" "$plat/nginx/scgi_limits.conf" "$root/etc/nginx/"

# The camera profile: which camera this root emulates. A user may edit it.
[ -f "$root/etc/camera-profile.conf" ] || install -m 644 "$plat/camera-profile.conf" "$root/etc/camera-profile.conf"
# The package.
install -m 755 "$build/viru" "$pkg/viru"
for f in "$src"/data/*; do
  [ -f "$f" ] && install -m 644 "$f" "$pkg/"
done
install -D -m 755 "$src/data/anon/privacy.sh" "$pkg/modules/anon-gui/anon/privacy.sh"
# The factory defaults, generated from the settings table by the build.
[ -f "$build/param.conf.default" ] || { echo "layout: $build/param.conf.default is missing; build first" >&2; exit 1; }
install -m 644 "$build/param.conf.default" "$pkg/"
# The CA bundle the outbound client checks servers against: the host's.
[ -f /etc/ssl/certs/ca-certificates.crt ] && install -m 644 /etc/ssl/certs/ca-certificates.crt "$pkg/cacert.pem"
[ -f "$build/pbay-grynbus.tab" ] && install -m 644 "$build/pbay-grynbus.tab" "$pkg/modules/bgPatch/"
# The web interface: static files, refreshed on every install, and the
# charting library from the project's npm packages (`npm ci` puts it there).
(cd "$src/web/html" && find . -type f) | while read -r f; do
  install -D -m 644 "$src/web/html/$f" "$pkg/html/$f"
done
uplot="$src/node_modules/uplot/dist"
if [ -f "$uplot/uPlot.iife.min.js" ]; then
  mkdir -p "$pkg/html/lib"
  install -m 644 "$uplot/uPlot.iife.min.js" "$uplot/uPlot.min.css" "$pkg/html/lib/"
  install -m 644 "$src/node_modules/uplot/LICENSE" "$pkg/html/lib/uPlot.LICENSE" 2>/dev/null || true
else
  echo "layout: the charting library is missing (run npm ci); the pages show no charts" >&2
fi

# A root without a parameter store gets one seeded from the profile (the
# camera's parameters) and from the package's defaults (the application's),
# as a camera does when the package is first installed. A kept root keeps its
# store, and with it every change made since.
if [ ! -e "$root/etc/params/params.conf" ]; then
  if [ -x "$root/usr/bin/confclient" ]; then
    VIRU_ROOT="$root" "$root/usr/bin/confclient" setparams "$root/etc/camera-profile.conf"
    # Defaults lines are flat names with a type attribute: drop the attribute,
    # name them in the application group.
    sed -e '/^#/d' -e '/^$/d' -e 's/" *type *=.*$/"/' -e 's/^/root.viru./' "$pkg/param.conf.default" |
      VIRU_ROOT="$root" "$root/usr/bin/confclient" setparams -
  else
    echo "layout: confclient is not built; the parameters stay unseeded" >&2
  fi
fi
true
