#!/usr/bin/env bash
# Runs a Windows test program under Wine: wine_run.sh PROGRAM ARGS...
# Wine's own messages (its errors, a crash it reports) are held aside and
# shown, with the exit code, only when the program fails: a passing run
# stays quiet, a failing one says what Wine saw. The program's own output
# goes through as it comes. VDESK_TEST_WINEDEBUG replaces the channels kept.
# A failing run ends with the test failures again, after Wine's messages,
# so that a log cut to its head and tail still shows them (each line cut at
# 400 bytes: a failed comparison of two files can print them whole).
#
# When Wine itself fails to start a process (of the program's own, or one it
# starts) and says so in one of its loader's messages, the program failed for
# a reason of the machine's, not its own: it runs once more, and says so. Any
# other failure stands. `dev` runs Wine without address-space randomisation,
# which removes the known cause (the program break landing on the page Wine
# keeps for the shared user data).
set -u
log="$(mktemp)" out="$(mktemp)"
trap 'rm -f "$log" "$out"' EXIT
# Wine's lines: "0024:err:channel:function ..." and its loader's "wine: ...".
wine_line='^([0-9a-f]{4,}:)?(err|fixme|warn|trace):|^wine: |^wine client error'
# Wine's own start failures, as its loader words them.
start_failure='wine: failed to map the shared user data|wine: could not exec the wine loader|wine: fork: '
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null' INT TERM
for attempt in 1 2; do
  # Errors only. A value starting with -all also keeps Debian's wine wrapper
  # from printing its hint about the missing 32-bit Wine.
  WINEDEBUG="${VDESK_TEST_WINEDEBUG:--all,err+all}" wine "$@" >"$out" 2>"$log" &
  pid=$!
  tail -n +1 -s 0.2 -f --pid="$pid" "$out" &
  shown=$!
  tail -n +1 -s 0.2 -f --pid="$pid" "$log" | grep --line-buffered -Ev "$wine_line" >&2 &
  pass=$!
  wait "$pid"
  rc=$?
  wait "$shown" "$pass"
  [ "$rc" -ne 0 ] && [ "$attempt" = 1 ] || break
  # A child's standard error may have been captured by the program and
  # shown in its own output: both are read.
  seen="$(cat "$log" "$out" | tr -d '\r' | grep -Eo "($start_failure)[^\"]{0,60}" | head -n 1)"
  [ -n "$seen" ] || break
  echo "wine_run: $1 ended with exit code $rc after Wine failed to start a process (\"$seen\"); running it once more" >&2
done
if [ "$rc" -ne 0 ]; then
  echo "wine_run: $1 ended with exit code $rc; Wine's messages:" >&2
  held="$(grep -E "$wine_line" "$log")"
  if [ -n "$held" ]; then
    count="$(wc -l <<<"$held")"
    [ "$count" -gt 60 ] && echo "  (the last 60 of $count)" >&2
    tail -n 60 <<<"$held" | sed 's/^/  /' >&2
  else
    echo "  (none)" >&2
  fi
  # GoogleTest's failures: each "...: Failure" block up to the next test line,
  # then its list of failed tests.
  failures="$(tr -d '\r' <"$out" | awk '
    /: Failure$/ { keep = 1; n = 0 }
    /^\[ *(RUN|OK|FAILED) *\]/ { keep = 0 }
    keep && n < 40 { print substr($0, 1, 400); n++ }
    /^\[  FAILED  \]/ { print }')"
  if [ -n "$failures" ]; then
    echo "wine_run: the failures again:" >&2
    printf '%s\n' "$failures" >&2
  fi
fi
exit "$rc"
