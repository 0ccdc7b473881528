#!/usr/bin/env bash
# The program loads on the oldest Windows it supports (Windows 10 version
# 1507): its import table names no function that came later. Those it uses
# are looked up at run time, with older ones in their place.
# Usage: exe_imports.sh OBJDUMP EXE
set -euo pipefail
objdump="$1" exe="$2"

# Functions newer than Windows 10 1507 that the program uses or could reach
# for, with the release that brought each.
newer=(
  SetProcessDpiAwarenessContext   # 1703
  GetDpiForWindow                 # 1607
  AdjustWindowRectExForDpi        # 1607
  GetDpiForSystem                 # 1607
  GetSystemMetricsForDpi          # 1607
  SystemParametersInfoForDpi      # 1607
  SetThreadDpiAwarenessContext    # 1607
  GetThreadDpiAwarenessContext    # 1607
  EnableNonClientDpiScaling       # 1607
  SetThreadDescription            # 1607
  GetThreadDescription            # 1607
  CreatePseudoConsole             # 1809
)
# Those the program looks up by name instead.
looked_up=(SetProcessDpiAwarenessContext GetDpiForWindow AdjustWindowRectExForDpi)

table="$("$objdump" -p "$exe")"
imports="$(awk '/^\tDLL Name:/ {dll = $3; next} dll && /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ {print $3}' <<<"$table" | sort -u)"
fail=0
# The table was read: an import every windowed program has is there.
if ! grep -qx CreateWindowExW <<<"$imports"; then
  echo "no CreateWindowExW among the imports: the import table was not read" >&2
  exit 1
fi
for name in "${newer[@]}"; do
  if grep -qx "$name" <<<"$imports"; then
    echo "$exe imports $name, which Windows 10 1507 does not have" >&2
    fail=1
  fi
done
for name in "${looked_up[@]}"; do
  if ! grep -qa "$name" "$exe"; then
    echo "$exe does not look up $name at run time" >&2
    fail=1
  fi
done
[ "$fail" = 0 ] && echo "no import newer than Windows 10 1507 ($(wc -l <<<"$imports") imports read)"
exit "$fail"
