#!/usr/bin/env bash
# A fault that a suppression line is documented to hide:
#   expect_hidden.sh SOURCE_DIR LINE TEXT[;TEXT...] PROGRAM [ARGS...]
# With the thread sanitizer's suppression file in force (the run's own, else
# the project's) PROGRAM must end with 0 and no report; with that file less
# LINE it must end with a report naming every TEXT. So the fault is real, LINE
# is what hides it, and a change that lets it through (or hides it by other
# means) fails here until tsan.supp's comment and the README say so.
set -u
src="$1" line="$2" texts="$3"; shift 3
here="$(cd "$(dirname "$0")" && pwd)"
out="$(mktemp)" less="$(mktemp)"; trap 'rm -f "$out" "$less"' EXIT
options="${TSAN_OPTIONS:-}" supp="$src/tests/tsan.supp"
case ":$options:" in *:suppressions=*)
  supp="$(tr ':' '\n' <<<"$options" | sed -n 's/^suppressions=//p' | tail -n 1)"
  options="$(tr ':' '\n' <<<"$options" | grep -v '^suppressions=' | paste -sd:)" ;;
esac
name="$(basename "$1")"

if ! grep -qxF -- "$line" "$supp"; then
  echo "FAIL: $supp holds no line $line"
  exit 1
fi
TSAN_OPTIONS="${options:+$options:}suppressions=$supp" "$@" >"$out" 2>&1
rc=$?
if [ "$rc" != 0 ] || grep -q 'ThreadSanitizer' "$out"; then
  echo "FAIL: with $supp, $name ended with $rc and this output; the limit that its comment and the README"
  echo "describe no longer holds as written:"
  cat "$out"
  exit 1
fi
echo "ok: with $supp, $name ran to its end with nothing reported"

grep -vxF -- "$line" "$supp" >"$less"
TSAN_OPTIONS="${options:+$options:}suppressions=$less" bash "$here/expect_report.sh" "$src" "$texts" "$@" ||
  { echo "(with $supp less the line $line)"; exit 1; }
