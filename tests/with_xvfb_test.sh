#!/usr/bin/env bash
# with_xvfb.sh as the tests use it: with_xvfb_test.sh WITH_XVFB. The command's
# output and exit code come through; a failing command is followed by its
# exit code and the server's log, a passing one by nothing.
set -u
with_xvfb="$1"
scratch="$(mktemp -d)"; trap 'rm -rf "$scratch"' EXIT
failures=0
expect() { # description condition...
  local what="$1"; shift
  if ! "$@"; then
    echo "FAIL: $what (rc=$rc)"; echo "  stdout: $(cat "$scratch/out")"; echo "  stderr: $(cat "$scratch/err")"
    failures=$((failures + 1))
  fi
}
has() { grep -qE "$2" "$scratch/$1"; }
lacks() { ! grep -qE "$2" "$scratch/$1"; }

bash "$with_xvfb" bash -c 'test -n "$DISPLAY" && echo "on $DISPLAY"; echo "its own error" >&2' \
  >"$scratch/out" 2>"$scratch/err"; rc=$?
expect "a passing command ends with 0" test "$rc" = 0
expect "the command runs on the virtual display" has out '^on :[0-9]+$'
expect "its own standard error goes through" has err '^its own error$'
expect "a passing command is followed by nothing" lacks err 'with_xvfb:'

bash "$with_xvfb" bash -c 'echo "half done"; exit 7' >"$scratch/out" 2>"$scratch/err"; rc=$?
expect "a failing command's exit code comes through" test "$rc" = 7
expect "its output comes through" has out '^half done$'
expect "the exit code and the display are named" has err '^with_xvfb: ".*" ended with exit code 7 on display :[0-9]+ \(Xvfb still running; the display can be reached now, its abstract socket present, its socket file present\)'
expect "the server's log follows" has err "Xvfb's log:$"
[ "$failures" = 0 ] && echo "with_xvfb: all checks passed"
exit "$failures"
