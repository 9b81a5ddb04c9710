#!/bin/sh
# The sibling package's stream-profile installer, emulated: the camera has no
# video streaming here, so it only reports the profile it was asked for
# (width and height) and succeeds. Its output goes to the system log.
echo "install_stream_profile: creating stream profile $*"
exit 0
