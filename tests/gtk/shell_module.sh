#!/usr/bin/env bash
# GTK and WebKit stay in the window module: shell_module.sh EXE MODULE_FILE_NAME
# The executable needs no GUI library, and a copy without a loadable module
# beside it fails the window's start with a text naming the module instead of
# crashing.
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

module="$2"
# The window's start with its module missing, and with a file there that is no module.
for case in missing garbage; do
  alone="$scratch/$case"
  rm -rf "$alone" && mkdir -p "$alone"
  cp "$exe" "$alone/"
  [ "$case" = garbage ] && printf 'not a module\n' >"$alone/$module"
  env -u DISPLAY -u WAYLAND_DISPLAY "$alone/$(basename "$exe")" >"$scratch/out" 2>"$scratch/err"
  rc=$?
  check "$case module: the window ends with 101 (got $rc)" test "$rc" = 101
  check "$case module: the error names it" grep -qF "cannot load the window module $alone/$module: " "$scratch/err" ||
    cat "$scratch/err"
done
exit "$((failures > 0))"
