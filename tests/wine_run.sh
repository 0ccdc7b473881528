#!/usr/bin/env bash
# Runs a Windows test program under Wine: wine_run.sh PROGRAM ARGS...
# Wine's own messages (its errors, a crash it reports) are held aside and
# shown, with the exit code, only when the program fails: a passing run
# stays quiet, a failing one says what Wine saw. The program's own output
# goes through as it comes. VDESK_TEST_WINEDEBUG replaces the channels kept.
# A failing run ends with the test failures again, after Wine's messages,
# so that a log cut to its head and tail still shows them.
set -u
log="$(mktemp)" out="$(mktemp)"
trap 'rm -f "$log" "$out"' EXIT
# Errors only. A value starting with -all also keeps Debian's wine wrapper
# from printing its hint about the missing 32-bit Wine.
WINEDEBUG="${VDESK_TEST_WINEDEBUG:--all,err+all}" wine "$@" >"$out" 2>"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null' INT TERM
# Wine's lines: "0024:err:channel:function ..." and its loader's "wine: ...".
wine_line='^([0-9a-f]{4,}:)?(err|fixme|warn|trace):|^wine: |^wine client error'
tail -n +1 -s 0.2 -f --pid="$pid" "$out" &
shown=$!
tail -n +1 -s 0.2 -f --pid="$pid" "$log" | grep --line-buffered -Ev "$wine_line" >&2 &
pass=$!
wait "$pid"
rc=$?
wait "$shown" "$pass"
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
    keep && n < 40 { print; n++ }
    /^\[  FAILED  \]/ { print }')"
  if [ -n "$failures" ]; then
    echo "wine_run: the failures again:" >&2
    printf '%s\n' "$failures" >&2
  fi
fi
exit "$rc"
