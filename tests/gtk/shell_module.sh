#!/usr/bin/env bash
# GTK and WebKit stay in the window module: shell_module.sh EXE
# The executable needs no GUI library, and a copy without the module beside it
# fails the window's start with a text naming the module instead of crashing.
set -u
exe="$1"
scratch="${VDESK_TEST_SCRATCH:?}"
failures=0
check() { # description, command...
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
gui_libraries() { grep -E 'lib(gtk|gdk|webkit|javascriptcore|ayatana|soup)' || true; }

check "the executable loads no GUI library" test -z "$(ldd "$exe" | gui_libraries)"

alone="$scratch/alone"
rm -rf "$alone" && mkdir -p "$alone"
cp "$exe" "$alone/"
copy="$alone/$(basename "$exe")"
env -u DISPLAY -u WAYLAND_DISPLAY "$copy" >"$scratch/out" 2>"$scratch/err"
rc=$?
err="$(cat "$scratch/err")"
check "without its module the window ends with 101 (got $rc)" test "$rc" = 101
check "the error names the module" grep -qF "cannot load the window module $alone/" "$scratch/err"
[ "$failures" = 0 ] || echo "stderr: $err"
exit "$((failures > 0))"
