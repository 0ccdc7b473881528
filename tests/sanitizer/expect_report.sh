#!/usr/bin/env bash
# Planted faults come through the sanitizers' suppressions:
#   expect_report.sh SOURCE_DIR TEXT[;TEXT...] PROGRAM [ARGS...]
# PROGRAM must end with a sanitizer report naming every TEXT. The options the
# sanitizer run passes hold; where they name no suppression file, the
# project's own are used, so a line that swallows a fault of ours fails here.
set -u
src="$1" texts="$2"; shift 2
out="$(mktemp)"; trap 'rm -f "$out"' EXIT
with_supp() { # options file
  case ":$1:" in *:suppressions=*) printf '%s' "$1" ;; *) printf '%s' "${1:+$1:}suppressions=$2" ;; esac
}
export LSAN_OPTIONS="$(with_supp "${LSAN_OPTIONS:-}" "$src/tests/lsan.supp")"
export TSAN_OPTIONS="$(with_supp "${TSAN_OPTIONS:-}" "$src/tests/tsan.supp")"
export UBSAN_OPTIONS="$(with_supp "${UBSAN_OPTIONS:-}" "$src/tests/ubsan.supp")"
name="$(basename "$1")"
[ "$name" = with_xvfb.sh ] && name="$(basename "$2")"
"$@" >"$out" 2>&1
rc=$?
failures=0
if [ "$rc" = 0 ]; then
  echo "FAIL: $name ended with 0: the sanitizer reported nothing"
  failures=1
fi
IFS=';' read -r -a wanted <<<"$texts"
for text in "${wanted[@]}"; do
  grep -qF -- "$text" "$out" || { echo "FAIL: no report names $text"; failures=1; }
done
if [ "$failures" = 0 ]; then
  echo "ok: $name reported (exit code $rc), naming: $texts"
else
  echo "LSAN_OPTIONS=$LSAN_OPTIONS"; echo "TSAN_OPTIONS=$TSAN_OPTIONS"; echo "its output:"; cat "$out"
fi
exit "$failures"
