#!/usr/bin/env bash
# The Windows executable's window start under Wine, where no WebView2 runtime
# exists: shell_blackbox.sh EXE SCRATCH. The steps before the shell's build
# still run (the quit marker of a launch by hand goes, one under --autostart
# stays); then the start ends with 101 and says why.
set -u
exe="$1"; scratch="$2"
rm -rf "$scratch" && mkdir -p "$scratch/localappdata" "$scratch/home"
failures=0
export WINEDEBUG=-all
# Wine sets the profile's folders itself: ours go in through cmd's "set".
local_app_data="$(winepath -w "$scratch/localappdata" 2>/dev/null)"
profile="$(winepath -w "$scratch/home" 2>/dev/null)"
exe_w="$(winepath -w "$exe" 2>/dev/null)"
marker="$scratch/localappdata/Varnimoth-prod/.quit"

expect() { # description condition...
  local what="$1"; shift
  if ! "$@"; then echo "FAIL: $what (rc=$rc)"; echo "  stderr: $err"; failures=$((failures + 1)); fi
}
start() { # args...
  mkdir -p "$(dirname "$marker")" && printf 'quit\n' >"$marker"
  wine cmd /c "set LOCALAPPDATA=$local_app_data&& set USERPROFILE=$profile&& $exe_w $*" \
    >"$scratch/out" 2>"$scratch/err"; rc=$?
  err="$(tr -d '\r' <"$scratch/err")"
}
says_why() { [[ "$err" == "error while building Varnimoth desktop: no WebView2 runtime was found: "* ]]; }

start
expect "the window start ends with 101 without a runtime" test "$rc" = 101
expect "and names the reason" says_why
expect "a launch by hand deleted the quit marker first" test ! -e "$marker"

start --autostart
expect "under --autostart it ends with 101 too" test "$rc" = 101
expect "and names the reason" says_why
expect "under --autostart the quit marker stays" test -e "$marker"

[ "$failures" = 0 ] && echo "all window-start checks passed"
exit $((failures > 0))
