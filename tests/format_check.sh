#!/usr/bin/env bash
# The C++ sources are as the formatter leaves them: ./dev format mends any it names.
set -euo pipefail
cd "$1"
mapfile -t files < <(bash tests/format_files.sh)
[ "${#files[@]}" -gt 0 ] || { echo "no sources found under $1" >&2; exit 1; }
if ! out="$(clang-format --dry-run --Werror "${files[@]}" 2>&1)"; then
  echo "not formatted (./dev format mends them):" >&2
  grep -oE '^[^ :]+:[0-9]+:[0-9]+: (error|warning)' <<<"$out" | cut -d: -f1 | sort -u | sed 's/^/  /' >&2
  exit 1
fi
