#!/bin/bash
# Runs a command on a virtual display of its own. Xvfb picks a free display
# number itself (-displayfd), so tests started side by side, or by two
# checkouts at once, never race for the same one as `xvfb-run -a` can.
# VDESK_XVFB_SCREEN gives the screen (default 1920x1080x24). When the command
# fails, its exit code and the server's log follow its own output.
set -u
dir="$(mktemp -d)"
mkfifo "$dir/fd"
Xvfb -displayfd 3 -screen 0 "${VDESK_XVFB_SCREEN:-1920x1080x24}" -nolisten tcp 3>"$dir/fd" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
display=""
# The first line on the pipe is the display number; EOF means Xvfb died.
if read -r -t 30 display <"$dir/fd" && [ -n "$display" ]; then
  :
else
  echo "with_xvfb: Xvfb gave no display within 30 s" >&2
  cat "$dir/xvfb.log" >&2
  kill "$xvfb" 2>/dev/null
  rm -rf "$dir"
  exit 1
fi
export DISPLAY=":$display"
"$@"
rc=$?
if [ "$rc" -ne 0 ]; then
  alive="still running"
  kill -0 "$xvfb" 2>/dev/null || alive="no longer running"
  echo "with_xvfb: \"$*\" ended with exit code $rc on display :$display (Xvfb $alive; $(bash "$(dirname "$0")/display_state.sh" ":$display")); Xvfb's log:" >&2
  if [ -s "$dir/xvfb.log" ]; then sed 's/^/  /' "$dir/xvfb.log" >&2; else echo "  (empty)" >&2; fi
fi
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
rm -rf "$dir"
exit "$rc"
