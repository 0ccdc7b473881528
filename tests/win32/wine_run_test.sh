#!/usr/bin/env bash
# The Windows test programs' runner: wine_run_test.sh RUNNER PROBE. The probe
# writes a line on each stream, makes Wine report an error, and ends through
# TerminateProcess with the code it is given. Whether it passes or fails, its
# lines are all there and its exit code comes through; Wine's message is
# shown, with the exit code, only when it fails, and then its test failures
# again, so that the end of a long log shows them.
set -u
runner="$1"; probe="$2"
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

for code in 0 5; do
  bash "$runner" "$probe" "$code" >"$scratch/out" 2>"$scratch/err"; rc=$?
  expect "exit code $code comes through" test "$rc" = "$code"
  expect "the line on standard output is kept by an end without flushing (exit $code)" has out '^probe: a line on standard output'
  expect "the program's own line on standard error goes through (exit $code)" has err '^probe: a line on standard error'
  if [ "$code" = 0 ]; then
    expect "a passing run shows none of Wine's messages" lacks err ':err:'
    expect "a passing run says nothing of its own" lacks err 'wine_run:'
  else
    expect "a failing run names its exit code" has err "^wine_run: .* ended with exit code $code"
    expect "a failing run shows Wine's messages" has err '^  [0-9a-f]+:err:ole:'
    tail -n 4 "$scratch/err" >"$scratch/tail"
    expect "a failing run ends with its test failures" has tail '^wine_run: the failures again:'
    expect "the failure's lines are repeated" grep -qx 'probe: what failed' "$scratch/tail"
    expect "a failure of the program's own is not run again" lacks err 'once more'
  fi
done

# Wine's own failure to start a process: said, and run once more.
marker="$(winepath -w "$scratch/started" 2>/dev/null)"
bash "$runner" "$probe" wine-start-failure "$marker" >"$scratch/out" 2>"$scratch/err"; rc=$?
expect "a run that Wine failed to start passes on its second run" test "$rc" = 0
expect "the runner says why it ran the program again" \
  has err '^wine_run: .* after Wine failed to start a process \("wine: failed to map the shared user data: c0000018"\); running it once more'
[ "$failures" = 0 ] && echo "wine_run: all checks passed"
exit "$failures"
