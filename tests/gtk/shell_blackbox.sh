#!/usr/bin/env bash
# The built executable as a user starts it: by hand, under --autostart, and a
# second time while the first runs. Runs under a virtual display.
set -u
exe="$1"
scratch="$2"
. "$(dirname "$0")/private_home.sh"
marker="$LOCALAPPDATA/Varnimoth-prod/.quit"
title="岚梭工坊"
pids=()
failures=0

cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; pids=(); }
trap cleanup EXIT
check() { # description, command...
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); return 1; fi
}
# The id of the window "main" (title and the program's class); empty while it has none.
main_id() { xwininfo -root -tree 2>/dev/null | grep -F "\"$title\": (\"varnimoth-desktop\"" | awk '{print $1}' | head -1; }
main_mapped() { local id; id="$(main_id)"; [ -n "$id" ] && xwininfo -id "$id" | grep -q "Map State: IsViewable"; }
main_hidden() { ! main_mapped; }
wait_for() { # seconds, command...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -ge "$end" ] && return 1; sleep 0.2; done
}
# The tray's icon window (named after the identifier); the start builds it
# after the window "main", so once it exists the start has done its showing.
tray_up() { xwininfo -root -tree 2>/dev/null | grep -qF "(\"com.varnimoth.desktop.prod\" \"com.varnimoth.desktop.prod\")"; }
guard_listening() { grep -q "@com.varnimoth.desktop.prod-$(id -u)-${DISPLAY}\$" /proc/net/unix; }
make_marker() { mkdir -p "$(dirname "$marker")" && printf 'quit\n' > "$marker"; }
no_marker() { [ ! -e "$marker" ]; }
has_marker() { [ -e "$marker" ]; }
geometry_ok() {
  # An empty id would make xwininfo wait for a click; the tree walk can come
  # back empty while the engine makes and drops its own windows.
  local id info; id="$(main_id)"; [ -n "$id" ] || return 1
  info="$(xwininfo -id "$id" 2>/dev/null)" || return 1
  # 1920 x 1080 work area: 1280 x 800 at (1920-16-1280)/2, (1080-48-800)/2.
  grep -q "Width: 1280" <<<"$info" && grep -q "Height: 800" <<<"$info" &&
    grep -q "Absolute upper-left X:  312" <<<"$info" && grep -q "Absolute upper-left Y:  116" <<<"$info"
}

# By hand: the marker goes, the window "main" appears, laid out in the work area.
make_marker
"$exe" >"$scratch/first.log" 2>&1 &
pids+=($!)
check "window main appears" wait_for 60 main_mapped || echo "  at that moment $(bash "$(dirname "$0")/../display_state.sh")"
check "quit marker deleted at a start by hand" no_marker
check "window main laid out in the work area" wait_for 30 geometry_ok

# A second start by hand hands over and ends with 0; it deletes the marker too.
make_marker
timeout 60 "$exe" >"$scratch/second.log" 2>&1
check "second start exits 0" test $? = 0
check "second start deleted the quit marker" no_marker
check "first instance still runs" kill -0 "${pids[0]}"
cleanup

# Under --autostart: the marker stays and the window stays hidden until a
# second start shows it.
check "the first instance's tray is gone" wait_for 60 eval '! tray_up'
make_marker
"$exe" --autostart >"$scratch/autostart.log" 2>&1 &
pids+=($!)
check "autostart instance holds the single-instance name" wait_for 60 guard_listening
check "autostart instance built its tray" wait_for 60 tray_up
check "window main hidden under --autostart" main_hidden
check "quit marker kept under --autostart" has_marker
timeout 60 "$exe" >"$scratch/third.log" 2>&1
check "start by hand over a hidden instance exits 0" test $? = 0
check "the running instance shows its window" wait_for 60 main_mapped
cleanup

if [ "$failures" -gt 0 ]; then
  for f in "$scratch"/*.log; do echo "== $f"; cat "$f"; done
  exit 1
fi
