#!/usr/bin/env bash
# wine_prefix.sh PREFIX: a Wine prefix of its own for a test that must not
# share the common one: one that registers the fake WebView2 runtime (whose
# registry value must never reach the tests that expect no runtime at all),
# or one on a virtual display of its own (a prefix has one desktop, on the
# display of the process that started it).
set -eu
export WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
test -f "$WINEPREFIX/system.reg"
