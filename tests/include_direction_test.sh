#!/usr/bin/env bash
# The include-direction check itself: on a small tree it passes downward
# includes and names each kind of arrow that runs the wrong way, each include
# it could not place, and each function declared by hand.
# Usage: include_direction_test.sh <check script> <scratch folder>
set -euo pipefail
check="$1"
tree="$2/tree"
rm -rf "$tree"
mkdir -p "$tree"/src/{common,platform/posix,connector,lan_sharing,sharing,host,gui/shell/gtk,updater} \
  "$tree"/protocol/{src,include/varnimoth/protocol} "$tree"/app-context/{src,include/varnimoth/app_context}

put() { printf '%s\n' "${@:2}" >"$tree/$1"; }
put src/common/text.h '#pragma once' '#include <string>'
put src/platform/system.h '#include "common/text.h"'
put src/platform/keep_awake.h '#pragma once' 'namespace vdesk::platform {' 'void record_keep_awake(int flags);' '}'
put src/platform/posix/system_posix.cpp '#include "platform/system.h"' '#include "posix_helper.h"'
put src/platform/posix/posix_helper.h '#pragma once'
put src/platform/posix/keep_awake_posix.cpp '#include "platform/keep_awake.h"' \
  'namespace vdesk::platform {' 'namespace {' 'void quiet(int flags);' '}' \
  'static int twice(int n);' 'void later(int n);' \
  'void set(int flags) { later(flags); quiet(flags); record_keep_awake(twice(flags)); }' \
  'void later(int n) {}' 'const Table kTable("name", 2);' 'Table g_other(&kTable);' '}'
put protocol/include/varnimoth/protocol/url.h '#pragma once' '#include "common/text.h"'
put protocol/src/url.cpp '#include "varnimoth/protocol/url.h"' '#include "json_read.h"' '#include "platform/system.h"'
put protocol/src/json_read.h '#pragma once'
put app-context/include/varnimoth/app_context/app_context.h '#include "varnimoth/protocol/url.h"'
put app-context/src/app_context.cpp '#include "varnimoth/app_context/app_context.h"' '#include "platform/system.h"'
put src/connector/tasks.h '#include "platform/system.h"' '#include "varnimoth/protocol/url.h"'
put src/lan_sharing/sharing_elevated.h '#include "connector/tasks.h"' '#include "varnimoth/app_context/app_context.h"'
put src/sharing/sharing_role.h '#include "lan_sharing/sharing_elevated.h"'
put src/host/supervise.h '#include "connector/tasks.h"' '#include "host/other.h"'
put src/host/other.h '#pragma once'
put src/gui/run_gui.h '#include "lan_sharing/sharing_elevated.h"' '#include "gui/shell/shell.h"'
put src/gui/shell/shell.h '#pragma once' '#include "connector/tasks.h"'
put src/gui/shell/gtk/shell_gtk.cpp '#include "gui/shell/shell.h"' '#include <gtk/gtk.h>'
put src/updater/main.cpp '#include "connector/tasks.h"'
put src/app.h '#include "host/supervise.h"' '#include "gui/run_gui.h"' '#include "sharing/sharing_role.h"'
put src/app.cpp '#include "app.h"'

fail() { echo "FAIL: $*"; exit 1; }

out="$(bash "$check" "$tree")" || fail "a tree of downward includes was refused: $out"

# Each wrong form, alone in the tree, is refused with its file named:
# "<file>|<line>|<line>..." (a single line is the include of that header).
cases=(
  'src/common/bad.h|platform/system.h'
  'src/platform/bad.cpp|connector/tasks.h'
  'src/connector/bad.cpp|host/supervise.h'
  'src/lan_sharing/bad.cpp|sharing/sharing_role.h'
  'src/host/bad.cpp|gui/run_gui.h'
  'src/host/bad.h|gui/shell/shell.h'
  'src/gui/bad.h|sharing/sharing_role.h'
  'src/sharing/bad.cpp|host/supervise.h'
  'src/gui/shell/bad.h|gui/run_gui.h'
  'src/gui/shell/gtk/bad.cpp|gui/run_gui.h'
  'src/updater/bad.cpp|host/supervise.h'
  'src/host/bad.h|app.h'
  'src/newfolder/bad.h|common/text.h'
  'protocol/src/bad.cpp|connector/tasks.h'
  'protocol/include/varnimoth/protocol/bad.h|lan_sharing/sharing_elevated.h'
  'app-context/src/bad.cpp|connector/tasks.h'
  'src/platform/bad.cpp|varnimoth/protocol/url.h'
  # relative to the including file
  'src/host/bad.cpp|../host/other.h'
  'src/host/bad.cpp|./other.h'
  'src/gui/bad.cpp|shell/shell.h'
  'src/gui/shell/gtk/bad.cpp|../shell.h'
  # a project header in angle brackets, even one that runs downward
  'src/host/bad.cpp|#include <connector/tasks.h>'
  'src/connector/bad.cpp|#include <varnimoth/protocol/url.h>'
  # headers and sources of any extension
  'src/platform/bad.hpp|connector/tasks.h'
  'src/common/bad.inc|platform/system.h'
  'src/connector/bad.ipp|host/supervise.h'
  'src/host/bad.cc|gui/run_gui.h'
  # an include that names no header it can place
  'src/host/bad.cpp|#include HOST_HEADER'
  # a function of another folder declared by hand instead of included
  'src/gui/bad.cpp|#include "gui/run_gui.h"|namespace vdesk::connector {|std::string task_name(int id);|}'
  'src/gui/bad.cpp|namespace vdesk {|namespace connector {|const std::vector<int>& ids(const std::string& a,|    int b) noexcept;|}|}'
  'src/host/bad.cpp|namespace vdesk::gui { void run(); }|void f() { vdesk::gui::run(); }'
  'src/platform/posix/bad_posix.cpp|namespace vdesk::platform {|void record_thing(int flags);|void set(int flags) { record_thing(flags); }|}'
)
for c in "${cases[@]}"; do
  IFS='|' read -r -a parts <<<"$c"
  file="${parts[0]}" lines=("${parts[@]:1}")
  [ "${#lines[@]}" -eq 1 ] && [[ "${lines[0]}" != '#'* ]] && lines=("#include \"${lines[0]}\"")
  mkdir -p "$(dirname "$tree/$file")"
  put "$file" "${lines[@]}"
  if out="$(bash "$check" "$tree")"; then
    fail "$file with ${lines[*]} passed"
  fi
  grep -qF "$file" <<<"$out" || fail "the report does not name $file: $out"
  rm "$tree/$file"
done
echo "ok"
