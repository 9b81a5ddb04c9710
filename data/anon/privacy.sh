#!/bin/sh
# privacy.sh: switches the camera's own image pages (the JPEG snapshot) off
# for anonymous mode and back on.
#
#   privacy.sh on  SCRIPT_DIR IMAGE   image pages off (IMAGE: the picture shown instead)
#   privacy.sh off SCRIPT_DIR dummy   image pages on again
#
# The camera's web server refuses the image pages while the flag file exists.
# Exit status 0 on success, 1 when the flag cannot be changed, 2 on misuse.
flag="${VIRU_ROOT:-}/etc/privacy-mode"
case "$1" in
  on)  : > "$flag" || exit 1 ;;
  off) rm -f "$flag" || exit 1 ;;
  *)   echo "usage: privacy.sh on|off SCRIPT_DIR IMAGE" >&2; exit 2 ;;
esac
exit 0
