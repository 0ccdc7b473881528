#!/usr/bin/env bash
# webview2_prefix.sh PREFIX: a Wine prefix of its own for the tests that
# register the fake WebView2 runtime, so its registry value never reaches the
# tests that expect no runtime at all.
set -eu
export WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
test -f "$WINEPREFIX/system.reg"
