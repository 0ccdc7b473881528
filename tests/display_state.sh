#!/bin/bash
# Prints whether the X display given (default $DISPLAY) can be reached, and
# by which of its two sockets: a client tries the abstract one, then the file.
set -u
d="${1:-$DISPLAY}"; n="${d#:}"; n="${n%%.*}"
abstract="absent"; grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix && abstract="present"
file="absent"; [ -S "/tmp/.X11-unix/X$n" ] && file="present"
reached="cannot be reached"; xdpyinfo -display ":$n" >/dev/null 2>&1 && reached="can be reached"
echo "the display $reached now, its abstract socket $abstract, its socket file $file"
