#!/usr/bin/env bash
# The include-direction check itself: on a small tree it passes downward
# includes and names each kind of arrow that runs the wrong way.
# Usage: include_direction_test.sh <check script> <scratch folder>
set -euo pipefail
check="$1"
tree="$2/tree"
rm -rf "$tree"
mkdir -p "$tree"/src/{common,platform/posix,connector,lan_sharing,sharing,host,gui/shell}

put() { printf '%s\n' "${@:2}" >"$tree/$1"; }
put src/common/text.h '#pragma once' '#include <string>'
put src/platform/system.h '#include "common/text.h"'
put src/platform/posix/system_posix.cpp '#include "platform/system.h"' '#include "posix_helper.h"'
put src/platform/posix/posix_helper.h '#pragma once'
put src/connector/tasks.h '#include "platform/system.h"' '#include "varnimoth/protocol/task_definition.h"'
put src/lan_sharing/sharing_elevated.h '#include "connector/tasks.h"'
put src/sharing/sharing_command.h '#include "lan_sharing/sharing_elevated.h"'
put src/host/supervise.h '#include "connector/tasks.h"' '#include "host/other.h"'
put src/host/other.h '#pragma once'
put src/gui/run_gui.h '#include "lan_sharing/sharing_elevated.h"' '#include "gui/shell/shell.h"'
put src/gui/shell/shell.h '#pragma once'
put src/app.h '#include "host/supervise.h"' '#include "gui/run_gui.h"' '#include "sharing/sharing_command.h"'

fail() { echo "FAIL: $*"; exit 1; }

out="$(bash "$check" "$tree")" || fail "a tree of downward includes was refused: $out"

# Each wrong arrow, alone in the tree, is refused with its file and include named.
cases=(
  'src/common/bad.h|platform/system.h'
  'src/platform/bad.cpp|connector/tasks.h'
  'src/connector/bad.cpp|host/supervise.h'
  'src/lan_sharing/bad.h|sharing/sharing_command.h'
  'src/host/bad.cpp|gui/run_gui.h'
  'src/gui/bad.cpp|sharing/sharing_command.h'
  'src/host/bad.h|app.h'
  'src/newfolder/bad.h|common/text.h'
)
for c in "${cases[@]}"; do
  file="${c%%|*}" included="${c#*|}"
  mkdir -p "$(dirname "$tree/$file")"
  put "$file" "#include \"$included\""
  if out="$(bash "$check" "$tree")"; then
    fail "$file including $included passed"
  fi
  grep -qF "$file" <<<"$out" || fail "the report does not name $file: $out"
  rm "$tree/$file"
done
echo "ok"
