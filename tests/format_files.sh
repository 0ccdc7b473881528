#!/usr/bin/env bash
# The C++ sources the formatter keeps: tracked files where this is a git checkout, else the folders' files.
set -euo pipefail
patterns=('*.cpp' '*.h' '*.hpp' '*.inc' '*.cpp.in')
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -- "${patterns[@]}"
else
  find src protocol app-context tests bench -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.inc' -o -name '*.cpp.in' \) | sort
fi
