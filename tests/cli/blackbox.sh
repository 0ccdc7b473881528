#!/usr/bin/env bash
# Runs the built executable as a user would: blackbox.sh EXE RUNNER BUILD_ID
# RUNNER is empty for a native build and "wine" for the Windows one.
set -u
exe="$1"; runner="$2"; build_id="$3"
scratch="$(mktemp -d)"; trap 'rm -rf "$scratch"' EXIT
failures=0

run() { # args... -> sets out, err, rc
  if [ -n "$runner" ]; then
    $runner "$exe" "$@" >"$scratch/out" 2>"$scratch/err"; rc=$?
  else
    "$exe" "$@" >"$scratch/out" 2>"$scratch/err"; rc=$?
  fi
  out="$(cat "$scratch/out")"; err="$(cat "$scratch/err")"
}
expect() { # description condition...
  local what="$1"; shift
  if ! "$@"; then echo "FAIL: $what (rc=$rc)"; echo "  stdout: $out"; echo "  stderr: $err"; failures=$((failures + 1)); fi
}

run version
expect "version prints the build id" test "$rc" = 0 -a "$out" = "$build_id"
expect "version output is the id and one line feed, no CR" cmp -s "$scratch/out" <(printf '%s\n' "$build_id")
run --deployment 'Bad Code!' version
expect "an invalid override does not stop version" test "$rc" = 0 -a "$out" = "$build_id"

# No standard output or error: the text is lost, the exit code stays.
if [ -n "$runner" ]; then $runner "$exe" version >&- 2>&-; rc=$?; else "$exe" version >&- 2>&-; rc=$?; fi
out=""; err=""
expect "version without standard output still exits 0" test "$rc" = 0
if [ -n "$runner" ]; then $runner "$exe" tick --data-root /x 2>&-; rc=$?; else "$exe" tick --data-root /x 2>&-; rc=$?; fi
expect "tick without standard error still exits 1" test "$rc" = 1
if [ -n "$runner" ]; then $runner "$exe" status | head -c 0; rc=${PIPESTATUS[0]}; else "$exe" status | head -c 0; rc=${PIPESTATUS[0]}; fi
expect "status into a closed pipe still exits 0" test "$rc" = 0

run tick --data-root /x
expect "tick is refused with exit 1" test "$rc" = 1
expect "tick line" test "$err" = "Varnimoth desktop (tick) failed: tick 仅 Linux/macOS 支持；Windows 由计划任务拉起 supervise-daemon 持有接入器"
run tick
expect "tick without --data-root is a usage error" test "$rc" = 2

# Neither USERPROFILE nor HOME: the empty record.
if [ -n "$runner" ]; then
  WINEDEBUG=-all env USERPROFILE= HOME="$HOME" $runner cmd /c "set USERPROFILE=&& set HOME=&& $(winepath -w "$exe" 2>/dev/null) status" >"$scratch/out" 2>"$scratch/err"; rc=$?
  out="$(tr -d '\r' <"$scratch/out")"
else
  env -u USERPROFILE -u HOME "$exe" status >"$scratch/out" 2>"$scratch/err"; rc=$?
  out="$(cat "$scratch/out")"
fi
expect "status exits 0" test "$rc" = 0
expect "status prints the empty record" bash -c '[[ "$0" =~ ^\{\"configured\":false,\"health\":false,\"instanceId\":null,\"message\":\"\",\"probeMs\":[0-9.e-]+,\"runtimePresent\":false\}$ ]]' "$out"

VARNIMOTH_ENV=other run status
expect "status with a mismatching VARNIMOTH_ENV still prints a record" bash -c '[[ "$0" == "{\"configured\":false,"* ]]' "$out"

run --bogus
expect "unknown option exits 2" test "$rc" = 2
expect "usage error goes to stderr" test -z "$out" -a -n "$err"
run -- version
expect "\"--\" before the subcommand is a usage error" test "$rc" = 2 -a -z "$out"
run --deployment x -- status
expect "\"--\" after an option is a usage error" test "$rc" = 2 -a -z "$out"
run --deploy x status
expect "unexpected arguments are listed in the order given" bash -c '[[ "$0" == *"not expected: --deploy x"* ]]' "$err"
run --autostart status
expect "--autostart with a subcommand exits 2" test "$rc" = 2
run sharing
expect "sharing alone exits 2 with its help on stderr" bash -c '[ "$0" = 2 ] && [[ "$1" == *"开启共享"* ]]' "$rc" "$err"

if [ -z "$runner" ]; then
  run $'\xff' version
  expect "an argument that is not Unicode is refused first" test "$rc" = 2 -a -z "$out"
  run --varnimoth-after-install $'\xff'
  expect "even on an installer start" test "$rc" = 2
fi
# The hook runs in folders of the test's own (no connector is packaged here).
LOCALAPPDATA="$scratch/local" USERPROFILE="$scratch/home" HOME="$scratch/home" run --varnimoth-after-install 1.0.0
# (reg.exe, which it runs with the standard handles, may speak on stdout.)
expect "an installer hook start ends with 0" test "$rc" = 0
expect "its lines go to standard error, the hook's last" \
  bash -c '[[ "$0" == *"Varnimoth desktop hook: install hook finished with errors" ]]' "$(tr -d '\r' <<<"$err")"
# The obsolete-version start has no hook: it only ends with 0. (The other hooks
# change the machine; the updater's tests run them in a scratch environment.)
run --varnimoth-obsolete 1.0.0
expect "an installer hook start ends with 0 and prints nothing" test "$rc" = 0 -a -z "$out$err"
run --varnimoth-after-install
expect "a hook argument without a version is a usage error" test "$rc" = 2

run --help
expect "help exits 0" test "$rc" = 0
expect "help lists the commands" bash -c '[[ "$0" == *"supervise-daemon"* && "$0" == *"窗口壳"* ]]' "$out"
expect "help hides --result-file" bash -c '[[ "$0" != *"--result-file"* ]]' "$out"

[ "$failures" = 0 ] && echo "all black-box checks passed"
exit "$failures"
