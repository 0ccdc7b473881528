#!/usr/bin/env bash
# An installed copy that an update has just made current, started as the
# updater starts it: once its window is set up it drops the manifest's
# fallback copy; a start that cannot bring its window up leaves it. Runs under
# a virtual display.
set -u
exe="$1"
module="$2"
scratch="$3"
. "$(dirname "$0")/private_home.sh"
inst="$scratch/inst"
program="$inst/app-1.1.0/varnimoth-desktop"
mkdir -p "$inst/app-1.0.0" "$inst/app-1.1.0"
cp "$exe" "$module" "$inst/app-1.1.0/"
switched='{"appId":"com.varnimoth.desktop.prod","version":"1.1.0","current":"app-1.1.0","program":"varnimoth-desktop","previous":"app-1.0.0","previousVersion":"1.0.0"}'
settled='{"appId":"com.varnimoth.desktop.prod","version":"1.1.0","current":"app-1.1.0","program":"varnimoth-desktop"}'
printf '%s\n' "$switched" >"$inst/install.json"
pid=""
failures=0

cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; pid=""; }
trap cleanup EXIT
check() { # description, command...
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
wait_for() { # seconds, command...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -ge "$end" ] && return 1; sleep 0.2; done
}
manifest_is() { [ "$(cat "$inst/install.json")" = "$1" ]; }
tray_up() { xwininfo -root -tree 2>/dev/null | grep -qF "(\"com.varnimoth.desktop.prod\" \"com.varnimoth.desktop.prod\")"; }

# Without a display the window never comes up: the copy to fall back to stays.
(cd "$inst/app-1.1.0" && DISPLAY= WAYLAND_DISPLAY= timeout 60 "$program" >"$scratch/no-display.log" 2>&1)
check "a start without a display fails" test $? -ne 0
check "and keeps the fallback copy" manifest_is "$switched"

# With one, the window and its tray come up and the copy confirms itself.
(cd "$inst/app-1.1.0" && exec "$program" >"$scratch/window.log" 2>&1) &
pid=$!
check "the window sets up its tray" wait_for 60 tray_up
check "the copy dropped its fallback" wait_for 30 manifest_is "$settled"
# (The line follows the manifest's rewrite.)
check "and said so in updater.log" wait_for 30 grep -qx "copy app-1.1.0 runs" "$inst/updater.log"
check "the window still runs" kill -0 "$pid"
cleanup

if [ "$failures" -gt 0 ]; then
  for f in "$scratch"/*.log; do echo "== $f"; cat "$f"; done
  exit 1
fi
