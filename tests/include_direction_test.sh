#!/usr/bin/env bash
# The include-direction check itself: on a small tree it passes downward
# includes and links and names each kind of arrow that runs the wrong way (in
# the sources and in the CMake files), each include it could not place, each
# function declared by hand, and each function declared in the namespace of a
# layer above or whose body lies above its header; then, on a small project
# it configures and builds, each form a build can take against the layers,
# refused from the build's own graph (the targets' links, what each hands the
# linker, the compiler's include records, a precompiled header's among them),
# and a reply of that graph older than the CMake files or left by a configure
# that did not finish.
# Usage: include_direction_test.sh <check script> <scratch folder>
set -euo pipefail
check="$1"
tree="$2/tree"
scratch_orig="$2/original"
rm -rf "$tree"
mkdir -p "$tree"/src/{common,platform/posix,desktop,connector,local_server,lan_sharing,update,sharing,host,gui/shell/gtk,updater} \
  "$tree"/protocol/{src,include/varnimoth/protocol} "$tree"/app-context/{src,include/varnimoth/app_context} \
  "$tree"/app-context/testing/{src,include/varnimoth/app_context/testing} "$tree"/app-context/tools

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
put app-context/testing/include/varnimoth/app_context/testing/web_tree.h '#pragma once' \
  '#include "varnimoth/app_context/app_context.h"'
put app-context/testing/src/web_tree.cpp '#include "varnimoth/app_context/testing/web_tree.h"'
put app-context/tools/gen_web_tree_main.cpp '#include "varnimoth/app_context/testing/web_tree.h"' '#include "common/text.h"'
# The services in their order: desktop at the bottom, the connector and the
# local server on it, LAN sharing on the local server, update on the connector.
put src/desktop/paths.h '#pragma once' '#include "platform/system.h"'
put src/connector/tasks.h '#include "platform/system.h"' '#include "varnimoth/protocol/url.h"' '#include "desktop/paths.h"' \
  'namespace vdesk::connector {' 'int task_count();' '}'
put src/connector/tasks.cpp '#include "connector/tasks.h"' 'namespace vdesk::connector {' 'int task_count() { return 0; }' '}'
put src/local_server/local_server.h '#pragma once' '#include "desktop/paths.h"'
put src/lan_sharing/sharing_elevated.h '#include "local_server/local_server.h"' '#include "desktop/paths.h"' \
  '#include "varnimoth/app_context/app_context.h"'
put src/update/updater.h '#pragma once' '#include "connector/tasks.h"' '#include "desktop/paths.h"'
put src/sharing/sharing_role.h '#include "lan_sharing/sharing_elevated.h"'
put src/host/supervise.h '#include "connector/tasks.h"' '#include "host/other.h"' 'namespace vdesk::host {' 'int supervise();' '}'
put src/host/supervise.cpp '#include "host/supervise.h"' 'int vdesk::host::supervise() { return 0; }'
put src/host/other.h '#pragma once'
put src/gui/run_gui.h '#include "lan_sharing/sharing_elevated.h"' '#include "gui/shell/shell.h"'
put src/gui/shell/shell.h '#pragma once' '#include "connector/tasks.h"' 'namespace vdesk::shell {' 'void open();' '}'
put src/gui/shell/gtk/window_gtk.cpp '#include "gui/shell/shell.h"' '#include <gtk/gtk.h>' \
  'namespace vdesk::shell {' 'void open() {}' '}'
# A room of a service moved into the window may keep the service's namespace.
put src/gui/daemon_runner.h '#pragma once' 'namespace vdesk::connector {' 'int run_daemon();' '}'
put src/gui/daemon_runner.cpp '#include "gui/daemon_runner.h"' 'namespace vdesk::connector {' 'int run_daemon() { return 0; }' '}'
put src/updater/main.cpp '#include "connector/tasks.h"' '#include "update/updater.h"' '#include "updater/steps.h"'
put src/updater/steps.h '#pragma once'
put src/app.h '#include "host/supervise.h"' '#include "gui/run_gui.h"' '#include "sharing/sharing_role.h"'
put src/app.cpp '#include "app.h"'

# The build, as the program's: one library per layer, each linking downward
# and seeing its own layer's headers.
cat >"$tree/src/common/CMakeLists.txt" <<'EOF'
add_library(vdesk_common STATIC text.cpp ${CMAKE_CURRENT_BINARY_DIR}/build_info.cpp)
vdesk_layer_includes(vdesk_common common)
target_link_libraries(vdesk_common PUBLIC vdesk::json)
EOF
cat >"$tree/protocol/CMakeLists.txt" <<'EOF'
file(GLOB PROTOCOL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
add_library(varnimoth_protocol STATIC ${PROTOCOL_SOURCES})
target_include_directories(varnimoth_protocol PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(varnimoth_protocol PUBLIC vdesk_common)
EOF
cat >"$tree/app-context/CMakeLists.txt" <<'EOF'
vdesk_asset_table(_embedded WEB_DIR ${_web_dist} NAME vdesk_embedded_assets)
add_library(varnimoth_app_context STATIC src/app_context.cpp src/${VDESK_PLATFORM}/context_thread.cpp ${_embedded})
target_include_directories(varnimoth_app_context PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(varnimoth_app_context PUBLIC vdesk_common PRIVATE vdesk_platform)
add_library(varnimoth_app_context_fixtures STATIC EXCLUDE_FROM_ALL testing/src/web_tree.cpp)
target_include_directories(varnimoth_app_context_fixtures PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing/include)
target_link_libraries(varnimoth_app_context_fixtures PUBLIC varnimoth_app_context)
target_link_libraries(vdesk_app_context_tests PRIVATE varnimoth_app_context_fixtures)
add_executable(vdesk_gen_web_tree tools/gen_web_tree_main.cpp)
target_link_libraries(vdesk_gen_web_tree PRIVATE varnimoth_app_context_fixtures)
EOF
cat >"$tree/src/CMakeLists.txt" <<'EOF'
# The layers, one library each.
#[==[ A comment the build does not read:
target_link_libraries(vdesk_services PUBLIC vdesk_host) ]] ]==]
file(GLOB VDESK_PLATFORM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/${VDESK_PLATFORM}/*.cpp)
add_library(vdesk_platform STATIC ${VDESK_PLATFORM_SOURCES})
vdesk_layer_includes(vdesk_platform platform)
target_link_libraries(vdesk_platform PUBLIC vdesk_common vdesk::json)
vdesk_fuzz_targets(${CMAKE_CURRENT_SOURCE_DIR}/platform/fuzz vdesk_platform)

file(GLOB VDESK_SERVICES_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/desktop/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/connector/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/local_server/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/lan_sharing/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/update/*.cpp)
add_library(vdesk_services STATIC ${VDESK_SERVICES_SOURCES})
vdesk_layer_includes(vdesk_services desktop connector local_server lan_sharing update)
target_link_libraries(vdesk_services PUBLIC vdesk_platform varnimoth_protocol)

file(GLOB VDESK_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/host/*.cpp)
add_library(vdesk_host STATIC ${VDESK_HOST_SOURCES})
vdesk_layer_includes(vdesk_host host)
target_link_libraries(vdesk_host PUBLIC vdesk_services)

add_library(vdesk_sharing STATIC sharing/sharing_role.cpp)
vdesk_layer_includes(vdesk_sharing sharing)
target_link_libraries(vdesk_sharing PUBLIC vdesk_services)

if(WIN32)
  file(GLOB _shell_backend CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gui/shell/win32/*.cpp)
else()
  set(_shell_backend ${CMAKE_CURRENT_SOURCE_DIR}/gui/shell/gtk/window_gtk.cpp)
endif()
add_library(vdesk_shell STATIC ${_shell_backend})
vdesk_layer_includes(vdesk_shell gui/shell)
target_link_libraries(vdesk_shell PUBLIC vdesk_services varnimoth_app_context)

file(GLOB VDESK_GUI_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gui/*.cpp)
add_library(vdesk_gui STATIC ${VDESK_GUI_SOURCES})  # the window
vdesk_layer_includes(vdesk_gui gui)
target_link_libraries(vdesk_gui PUBLIC vdesk_shell "vdesk::turbojpeg")

add_library(vdesk_entry STATIC app.cpp)
target_include_directories(vdesk_entry PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vdesk_entry PUBLIC vdesk_host vdesk_gui vdesk_sharing)
add_executable(varnimoth-desktop main.cpp)
target_link_libraries(varnimoth-desktop PRIVATE vdesk_entry)
add_subdirectory(updater)
EOF
cat >"$tree/src/updater/CMakeLists.txt" <<'EOF'
add_executable(varnimoth-updater main.cpp)
target_link_libraries(varnimoth-updater PRIVATE vdesk_services)
EOF

fail() { echo "FAIL: $*"; exit 1; }

out="$(bash "$check" "$tree")" || fail "a tree of downward includes and links was refused: $out"

# Each wrong form, alone in the tree, is refused with its file named:
# "<file>|<line>|<line>..." (a single line naming a header is the include of it).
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
  # the updater, an entry of its own, and the program's entry
  'src/updater/bad.cpp|app.h'
  'src/bad.cpp|updater/steps.h'
  # the app-context's test fixtures, from the program
  'src/connector/bad.cpp|varnimoth/app_context/testing/web_tree.h'
  'app-context/src/bad.cpp|varnimoth/app_context/testing/web_tree.h'
  'src/bad.cpp|varnimoth/app_context/testing/web_tree.h'
  # one service into another against their order
  'src/desktop/bad.cpp|connector/tasks.h'
  'src/connector/bad.h|local_server/local_server.h'
  'src/connector/bad.cpp|lan_sharing/sharing_elevated.h'
  'src/lan_sharing/bad.cpp|connector/tasks.h'
  'src/local_server/bad.cpp|update/updater.h'
  'src/update/bad.cpp|lan_sharing/sharing_elevated.h'
  # a function declared or defined in the namespace of a layer above
  'src/connector/bad.h|#pragma once|namespace vdesk::host {|int run_host(int argc);|}'
  'src/platform/bad.h|namespace vdesk {|namespace gui {|void show_window();|}|}'
  'src/desktop/bad.h|namespace vdesk::connector { int queue_task(int id); }'
  'src/gui/shell/bad.cpp|namespace vdesk::gui {|void run() {}|}'
  'src/host/bad.cpp|namespace vdesk::gui {|void run();|}|void vdesk::gui::run() {}'
  # a role's function declared in a service's header (its body in the role)
  'src/connector/bad.h|#pragma once|namespace vdesk::connector {|int run_host_loop(int argc);|}||src/host/bad_loop.cpp|#include "connector/bad.h"|int vdesk::connector::run_host_loop(int argc) { return argc; }'
  'src/connector/bad.h|namespace vdesk {|namespace connector {|int run_host_loop(int argc);|}|}||src/host/bad_loop.cpp|namespace vdesk::connector {|int run_host_loop(int argc) { return argc; }|}'
  # ... a member of a class (its body in the role), through a namespace alias
  'src/connector/bad.h|#pragma once|namespace vdesk::connector {|struct Loop {|  static int run(int argc);|};|}||src/host/bad_loop.cpp|#include "connector/bad.h"|int vdesk::connector::Loop::run(int argc) { return argc; }'
  'src/connector/bad.h|#pragma once|namespace vdesk::connector {|class [[nodiscard]] Loop final : public Base {| public:|  static int run(int argc);|};|}||src/host/bad_loop.cpp|namespace vdesk::connector {|int Loop::run(int argc) { return argc; }|}'
  'src/connector/bad.h|#pragma once|namespace vdesk::connector {|int run_host_loop(int argc);|}||src/host/bad_loop.cpp|#include "connector/bad.h"|namespace vc = vdesk::connector;|int vc::run_host_loop(int argc) { return argc; }'
  'src/connector/bad.h|#pragma once|namespace vdesk::connector {|int run_host_loop(int argc);|}||src/host/bad_loop.cpp|namespace vdesk::host {|namespace vc = connector;|}|int vdesk::host::vc::run_host_loop(int argc) { return argc; }'
  # a member of a class in the namespace of a layer above, an alias into one
  'src/connector/bad.h|#pragma once|namespace vdesk::host {|class Loop {| public:|  static int run(int argc);|};|}'
  'src/desktop/bad.h|#pragma once|namespace vdesk {|namespace connector {|struct Queue {|  int next() const { return 0; }|};|}|}'
  'src/platform/bad.cpp|namespace vg = vdesk::gui;|void vg::show() {}'
  # an include in any spelling the preprocessor takes
  'src/connector/bad.cpp|%:include "gui/run_gui.h"'
  'src/connector/bad.cpp|#\|include "gui/run_gui.h"'
  'src/connector/bad.cpp|/**/ #include "gui/run_gui.h"'
  'src/connector/bad.cpp|/* a comment|   over lines */ #  include "gui/run_gui.h"'
  'src/connector/bad.cpp|#include_next "gui/run_gui.h"'
  # the build: a file of another layer in a library, given by a new CMake file
  'src/gui/extra.cmake|target_sources(vdesk_services PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/window_extra.cpp)'
  'src/gui/extra.cmake|target_link_libraries (vdesk_services PUBLIC vdesk_gui)'
  'src/gui/extra.cmake|add_library(vdesk::window ALIAS vdesk_gui)|target_link_libraries(vdesk_services PUBLIC vdesk::window)'
)
# Each case is one file, or several separated by "||" (the first is the one
# the report must name).
for c in "${cases[@]}"; do
  placed=()
  while [ -n "$c" ]; do
    one="${c%%||*}"
    [ "$one" = "$c" ] && c="" || c="${c#*||}"
    IFS='|' read -r -a parts <<<"$one"
    file="${parts[0]}" lines=("${parts[@]:1}")
    [ "${#lines[@]}" -eq 1 ] && [[ "${lines[0]}" =~ ^[^\ #]+\.h$ ]] && lines=("#include \"${lines[0]}\"")
    mkdir -p "$(dirname "$tree/$file")"
    put "$file" "${lines[@]}"
    placed+=("$file")
  done
  if out="$(bash "$check" "$tree")"; then
    fail "${placed[*]} with ${lines[*]} passed"
  fi
  grep -qF "${placed[0]}" <<<"$out" || fail "the report does not name ${placed[0]}: $out"
  for file in "${placed[@]}"; do rm "$tree/$file"; done
done

# Each wrong arrow of the build, as one change to a CMake file of the tree
# ("<file>|<sed expression>"), is refused with that file named.
edits=(
  # the services linking a role, the platform linking the services, a role
  # another, the window's shell the window, the fuzz targets a layer above
  'src/CMakeLists.txt|s/^target_link_libraries(vdesk_services PUBLIC vdesk_platform/& vdesk_host/'
  'src/CMakeLists.txt|s/^target_link_libraries(vdesk_platform PUBLIC vdesk_common/& vdesk_services/'
  'src/CMakeLists.txt|s/^target_link_libraries(vdesk_host PUBLIC vdesk_services/& vdesk_gui/'
  'src/CMakeLists.txt|s/^target_link_libraries(vdesk_shell PUBLIC vdesk_services/& vdesk_gui/'
  'src/CMakeLists.txt|s|^vdesk_fuzz_targets(${CMAKE_CURRENT_SOURCE_DIR}/platform/fuzz vdesk_platform|& vdesk_services|'
  # the updater linking the window, or the program's entry
  'src/updater/CMakeLists.txt|s/PRIVATE vdesk_services/& vdesk_gui/'
  'src/updater/CMakeLists.txt|s/PRIVATE vdesk_services/& vdesk_entry/'
  # the program linking the app-context's test fixtures
  'src/CMakeLists.txt|s/^target_link_libraries(vdesk_shell PUBLIC vdesk_services/& varnimoth_app_context_fixtures/'
  'app-context/CMakeLists.txt|s/PRIVATE vdesk_platform/& varnimoth_app_context_fixtures/'
  'app-context/CMakeLists.txt|s/PRIVATE vdesk_platform/& vdesk_services/'
  # a role's files in the services' library: by folder, by name, through ".."
  'src/CMakeLists.txt|s|^  ${CMAKE_CURRENT_SOURCE_DIR}/update/\*\.cpp|& ${CMAKE_CURRENT_SOURCE_DIR}/host/*.cpp|'
  'src/CMakeLists.txt|s|^add_library(vdesk_services STATIC ${VDESK_SERVICES_SOURCES}|& host/supervise.cpp|'
  'src/CMakeLists.txt|s|^add_library(vdesk_services STATIC ${VDESK_SERVICES_SOURCES}|& update/../host/supervise.cpp|'
  'src/CMakeLists.txt|s|^add_library(vdesk_shell STATIC ${_shell_backend}|& ${CMAKE_CURRENT_SOURCE_DIR}/gui/daemon_runner.cpp|'
  # the services given the host headers, or all of src/
  'src/CMakeLists.txt|s/^vdesk_layer_includes(vdesk_services desktop/& host/'
  'src/CMakeLists.txt|s|^target_include_directories(vdesk_entry PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})|&\ntarget_include_directories(vdesk_services PRIVATE ${CMAKE_SOURCE_DIR}/src)|'
  'src/CMakeLists.txt|s/^vdesk_layer_includes(vdesk_shell gui\/shell/vdesk_layer_includes(vdesk_shell gui/'
  'src/CMakeLists.txt|s/^vdesk_layer_includes(vdesk_host host/& newfolder/'
  # a folder of headers for every target of a directory
  'src/CMakeLists.txt|s|^# The layers, one library each.|include_directories(${CMAKE_CURRENT_SOURCE_DIR})|'
  # the app-context given the headers of its test fixtures
  'app-context/CMakeLists.txt|s|^target_include_directories(varnimoth_app_context PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include|& ${CMAKE_CURRENT_SOURCE_DIR}/testing/include|'
)
for e in "${edits[@]}"; do
  file="${e%%|*}" expr="${e#*|}"
  cp "$tree/$file" "$scratch_orig"
  sed -i "$expr" "$tree/$file"
  cmp -s "$tree/$file" "$scratch_orig" && fail "the edit $expr changed nothing in $file"
  if out="$(bash "$check" "$tree")"; then
    fail "$file with $expr passed"
  fi
  grep -qF "$file" <<<"$out" || fail "the report does not name $file: $out"
  mv "$scratch_orig" "$tree/$file"
done

# An order of the services that runs in a circle is refused, whatever the tree.
sed 's/update>connector/& desktop>update/' "$check" >"$2/circle_check.sh"
cmp -s "$check" "$2/circle_check.sh" && fail "the services' order was not found in $check"
if out="$(bash "$2/circle_check.sh" "$tree")"; then
  fail "an order of the services in a circle passed"
fi
grep -q "order runs in a circle" <<<"$out" || fail "the report does not name the circle: $out"

# The build's own graph: a small project of a few layers, configured and built
# with the program's own layer folders, passes; then each form below, however
# the CMake files or the includes spell it, is refused from what CMake and the
# compiler resolved. Each form is a target or a file of its own, so that one
# build shows them all.
project="$2/project" build="$2/project-build"
rm -rf "$project" "$build"
mkdir -p "$project"/src/{common,platform,connector/linked,host,gui} "$project"/cmake "$project"/tests
pput() { printf '%s\n' "${@:2}" >"$project/$1"; }
pput CMakeLists.txt 'cmake_minimum_required(VERSION 3.25)' 'project(layers CXX)' \
  "include($(cd "$(dirname "$check")/.." && pwd)/cmake/layer_includes.cmake)" 'add_subdirectory(src)'
pput src/common/text.h '#pragma once' 'namespace vdesk {' 'int text();' '}'
pput src/common/text.cpp '#include "common/text.h"' 'namespace vdesk {' 'int text() { return 1; }' '}'
pput src/platform/files.h '#pragma once' '#include "common/text.h"' 'namespace vdesk::platform {' 'int files();' '}'
pput src/platform/files.cpp '#include "platform/files.h"' 'namespace vdesk::platform {' \
  'int files() { return text(); }' '}'
pput src/connector/tasks.h '#pragma once' '#include "platform/files.h"' 'namespace vdesk::connector {' 'int tasks();' '}'
pput src/connector/tasks.cpp '#include "connector/tasks.h"' 'namespace vdesk::connector {' \
  'int tasks() { return platform::files(); }' '}'
pput src/host/supervise.h '#pragma once' '#include "connector/tasks.h"' 'namespace vdesk::host {' 'int supervise();' '}'
pput src/host/supervise.cpp '#include "host/supervise.h"' 'namespace vdesk::host {' \
  'int supervise() { return connector::tasks(); }' '}'
pput src/gui/run_gui.h '#pragma once' 'namespace vdesk::gui {' 'inline int run_gui() { return 0; }' '}'
pput src/gui/run_gui.cpp '#include "gui/run_gui.h"' '#include "connector/tasks.h"'
pput src/main.cpp '#include "host/supervise.h"' '#include "gui/run_gui.h"' \
  'int main() { return vdesk::host::supervise() + vdesk::gui::run_gui(); }'
pput src/CMakeLists.txt \
  'add_library(vdesk_common STATIC common/text.cpp)' 'vdesk_layer_includes(vdesk_common common)' \
  'add_library(vdesk_platform STATIC platform/files.cpp)' 'vdesk_layer_includes(vdesk_platform platform)' \
  'target_link_libraries(vdesk_platform PUBLIC vdesk_common)' \
  'add_library(vdesk_services STATIC connector/tasks.cpp)' 'vdesk_layer_includes(vdesk_services connector)' \
  'target_link_libraries(vdesk_services PUBLIC vdesk_platform)' \
  'add_library(vdesk_host STATIC host/supervise.cpp)' 'vdesk_layer_includes(vdesk_host host)' \
  'target_link_libraries(vdesk_host PUBLIC vdesk_services)' \
  'add_library(vdesk_gui STATIC gui/run_gui.cpp)' 'vdesk_layer_includes(vdesk_gui gui)' \
  'target_link_libraries(vdesk_gui PUBLIC vdesk_services)' \
  'add_executable(varnimoth-desktop main.cpp)' 'target_link_libraries(varnimoth-desktop PRIVATE vdesk_host vdesk_gui)'
# The query the configure answers with the targets' graph.
configure() {
  mkdir -p "$build/.cmake/api/v1/query"
  touch "$build/.cmake/api/v1/query/codemodel-v2"
  cmake -G Ninja -S "$project" -B "$build" >"$scratch/cmake.log" 2>&1 ||
    fail "the small project does not configure: $(cat "$scratch/cmake.log")"
}
build() { # [target...]
  ninja -C "$build" "$@" >"$scratch/ninja.log" 2>&1 || fail "the small project does not build: $(cat "$scratch/ninja.log")"
}
scratch="$2"
configure
build
out="$(bash "$check" "$project" "$build")" || fail "the small project's downward graph was refused: $out"

# A reply older than a CMake file of the project, or one that a configure
# which did not finish left behind, is no pass; configured again, it is.
touch "$project/src/CMakeLists.txt"
if out="$(bash "$check" "$project" "$build" 2>&1)"; then fail "a reply older than the CMake files passed: $out"; fi
grep -qF "is older than src/CMakeLists.txt" <<<"$out" || fail "the report does not name the newer CMake file: $out"
configure
out="$(bash "$check" "$project" "$build" 2>&1)" || fail "the project configured again was refused: $out"
cp "$project/src/CMakeLists.txt" "$scratch/CMakeLists.txt"
printf '%s\n' 'add_custom_target(cycle_a)' 'add_custom_target(cycle_b)' 'add_dependencies(cycle_a cycle_b)' \
  'add_dependencies(cycle_b cycle_a)' >>"$project/src/CMakeLists.txt"
if cmake "$build" >"$scratch/cmake.log" 2>&1; then fail "a cycle of targets configured: $(cat "$scratch/cmake.log")"; fi
if out="$(bash "$check" "$project" "$build" 2>&1)"; then fail "the reply of a configure that did not finish passed: $out"; fi
grep -qF "older than its last configure, which did not finish" <<<"$out" ||
  fail "the report does not say the configure did not finish: $out"
mv "$scratch/CMakeLists.txt" "$project/src/CMakeLists.txt"
configure
out="$(bash "$check" "$project" "$build" 2>&1)" || fail "the project configured again was refused: $out"

# The wrong forms, each a services' target or file.
for n in genex_link objects genex_include variable through_interface property property_user function \
  link_libraries top_level top_sources cmake_module tests_dir includes imported raw_path link_option search_path \
  link_objects; do
  pput "src/connector/bad_$n.cpp" "int bad_$n() { return 0; }"
done
pput src/gui/bad_role_file.cpp 'int bad_role_file() { return 0; }'
pput src/connector/bad_pch.cpp 'int bad_pch() { return vdesk::host::supervise(); }'
pput src/gui/bad_role_pch.cpp 'int bad_role_pch() { return vdesk::host::supervise(); }'
pput src/connector/bad_pch_inner.cpp 'int bad_pch_inner() { return vdesk::host::supervise(); }'
mkdir -p "$project/pch"
pput pch/inner.h '#pragma once' '#include "../src/host/supervise.h"'
pput src/host/extra.cpp 'int extra() { return 0; }'
pput src/connector/bad_digraph.cpp '%:include "../gui/run_gui.h"'
pput src/connector/bad_spliced.cpp '#\' 'include "../gui/run_gui.h"'
pput src/connector/bad_commented.cpp '/**/ #include "../gui/run_gui.h"'
pput src/connector/bad_next.cpp '#include_next "../gui/run_gui.h"'
pput src/connector/linked/CMakeLists.txt 'link_libraries(vdesk_host)' \
  'add_library(bad_link_libraries STATIC ../bad_link_libraries.cpp)'
printf '%s\n' \
  'add_library(bad_genex_link STATIC connector/bad_genex_link.cpp)' \
  'target_link_libraries(bad_genex_link PUBLIC $<$<BOOL:1>:vdesk_host>)' \
  'add_library(bad_objects STATIC connector/bad_objects.cpp)' \
  'target_sources(bad_objects PRIVATE $<TARGET_OBJECTS:vdesk_host>)' \
  'add_library(bad_genex_include STATIC connector/bad_genex_include.cpp)' \
  'target_include_directories(bad_genex_include PRIVATE $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/layer-include/vdesk_host>)' \
  'add_library(bad_variable STATIC connector/bad_variable.cpp)' \
  'target_link_libraries(bad_variable PUBLIC ${ROLE_LIBRARY})' \
  'add_library(bad_interface INTERFACE)' \
  'target_link_libraries(bad_interface INTERFACE vdesk_host)' \
  'add_library(bad_through_interface STATIC connector/bad_through_interface.cpp)' \
  'target_link_libraries(bad_through_interface PUBLIC bad_interface)' \
  'add_library(bad_property STATIC connector/bad_property.cpp)' \
  'set_property(TARGET bad_property APPEND PROPERTY INTERFACE_LINK_LIBRARIES vdesk_host)' \
  'add_library(bad_property_user STATIC connector/bad_property_user.cpp)' \
  'target_link_libraries(bad_property_user PUBLIC bad_property)' \
  'function(link_role target)' \
  '  target_link_libraries(${target} PUBLIC vdesk_host)' \
  'endfunction()' \
  'add_library(bad_function STATIC connector/bad_function.cpp)' \
  'link_role(bad_function)' \
  'add_subdirectory(connector/linked)' \
  'add_library(bad_top_level STATIC connector/bad_top_level.cpp)' \
  'add_library(bad_top_sources STATIC connector/bad_top_sources.cpp)' \
  'add_library(bad_cmake_module STATIC connector/bad_cmake_module.cpp)' \
  'add_library(bad_tests_dir STATIC connector/bad_tests_dir.cpp)' \
  'add_library(bad_includes STATIC connector/bad_includes.cpp connector/bad_digraph.cpp connector/bad_spliced.cpp' \
  '  connector/bad_commented.cpp connector/bad_next.cpp)' \
  'add_library(host_file STATIC IMPORTED)' \
  'set_target_properties(host_file PROPERTIES IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/src/libvdesk_host.a)' \
  'add_library(bad_imported STATIC connector/bad_imported.cpp)' \
  'target_link_libraries(bad_imported PUBLIC host_file)' \
  'add_library(bad_raw_path STATIC connector/bad_raw_path.cpp)' \
  'target_link_libraries(bad_raw_path PUBLIC ${CMAKE_BINARY_DIR}/src/libvdesk_host.a)' \
  'add_library(bad_link_option STATIC connector/bad_link_option.cpp)' \
  'target_link_options(bad_link_option INTERFACE $<TARGET_FILE:vdesk_host>)' \
  'add_library(bad_search_path STATIC connector/bad_search_path.cpp)' \
  'target_link_libraries(bad_search_path PUBLIC -L${CMAKE_BINARY_DIR}/src -lvdesk_host)' \
  'add_library(bad_link_objects STATIC connector/bad_link_objects.cpp)' \
  'target_link_libraries(bad_link_objects INTERFACE $<TARGET_OBJECTS:vdesk_host>)' \
  'add_library(bad_role_file STATIC gui/bad_role_file.cpp)' \
  'target_link_libraries(bad_role_file PUBLIC $<TARGET_FILE:vdesk_host>)' \
  'add_library(bad_pch STATIC connector/bad_pch.cpp)' \
  'target_link_libraries(bad_pch PUBLIC vdesk_services)' \
  'target_precompile_headers(bad_pch PRIVATE host/supervise.h)' \
  'add_library(bad_role_pch STATIC gui/bad_role_pch.cpp)' \
  'target_link_libraries(bad_role_pch PUBLIC vdesk_services)' \
  'target_precompile_headers(bad_role_pch PRIVATE host/supervise.h)' \
  'add_library(bad_pch_inner STATIC connector/bad_pch_inner.cpp)' \
  'target_link_libraries(bad_pch_inner PUBLIC vdesk_services)' \
  'target_precompile_headers(bad_pch_inner PRIVATE ${CMAKE_SOURCE_DIR}/pch/inner.h)' >>"$project/src/CMakeLists.txt"
sed -i 's/^add_subdirectory(src)$/set(ROLE_LIBRARY vdesk_host)\n&/' "$project/CMakeLists.txt"
printf '%s\n' 'target_link_libraries(bad_top_level PUBLIC vdesk_host)' \
  'target_sources(bad_top_sources PRIVATE src/host/extra.cpp)' 'include(cmake/links.cmake)' 'add_subdirectory(tests)' \
  >>"$project/CMakeLists.txt"
pput cmake/links.cmake 'target_link_libraries(bad_cmake_module PUBLIC vdesk_host)'
pput tests/CMakeLists.txt 'target_link_libraries(bad_tests_dir PUBLIC vdesk_host)'
configure
# Configured, not yet built: the compiles have no record, and that is no pass.
if out="$(bash "$check" "$project" "$build")"; then fail "a build not yet built passed: $out"; fi
grep -qF "src/connector/bad_digraph.cpp: no record of its compile" <<<"$out" ||
  fail "the report does not name the files not built: $out"
# The includes need their compiles; the other forms show without (and their
# files not built are named as well).
build bad_includes bad_pch bad_role_pch bad_pch_inner
if out="$(bash "$check" "$project" "$build")"; then fail "the wrong forms of the build passed: $out"; fi
# The report names each target or file, and the CMake file and line that made the link.
expected=(
  'src/CMakeLists.txt:18: bad_genex_link links vdesk_host'
  'src/CMakeLists.txt:20: bad_objects holds src/host/supervise.cpp'
  'bad_genex_include compiles with the headers of src/host'
  'src/CMakeLists.txt:24: bad_variable links vdesk_host'
  'src/CMakeLists.txt:28: bad_through_interface links vdesk_host'
  'src/CMakeLists.txt:32: bad_property_user links vdesk_host'
  'src/CMakeLists.txt:34: bad_function links vdesk_host'
  'bad_link_libraries links vdesk_host'
  'CMakeLists.txt:6: bad_top_level links vdesk_host'
  'CMakeLists.txt:7: bad_top_sources holds src/host/extra.cpp'
  'cmake/links.cmake:1: bad_cmake_module links vdesk_host'
  'tests/CMakeLists.txt:1: bad_tests_dir links vdesk_host'
  'src/connector/bad_digraph.cpp: compiled with src/gui/run_gui.h'
  'src/connector/bad_spliced.cpp: compiled with src/gui/run_gui.h'
  'src/connector/bad_commented.cpp: compiled with src/gui/run_gui.h'
  'src/connector/bad_next.cpp: compiled with src/gui/run_gui.h'
  'bad_imported hands the linker src/libvdesk_host.a, the file of vdesk_host'
  'bad_raw_path hands the linker src/libvdesk_host.a, the file of vdesk_host'
  'bad_link_option hands the linker src/libvdesk_host.a, the file of vdesk_host'
  'bad_search_path hands the linker src/libvdesk_host.a, the file of vdesk_host'
  'bad_link_objects hands the linker src/CMakeFiles/vdesk_host.dir/host/supervise.cpp.o, the file of vdesk_host'
  'bad_role_file hands the linker src/libvdesk_host.a, the file of vdesk_host: the gui role must not link the host role'
  'src/connector/bad_pch.cpp: compiled with src/host/supervise.h (the precompiled header of bad_pch'
  'src/connector/bad_pch_inner.cpp: compiled with src/host/supervise.h (the precompiled header of bad_pch_inner'
  'src/gui/bad_role_pch.cpp: compiled with src/host/supervise.h (the precompiled header of bad_role_pch, the compiler'"'"'s record): the gui role must not include the host role'
)
for e in "${expected[@]}"; do
  grep -qF "$e" <<<"$out" || fail "the report does not say \"$e\": $out"
done
# What a library hands the linker is that library's, not its users'.
if grep -F "bad_property_user hands the linker" <<<"$out"; then fail "a library's link was put on its user: $out"; fi
echo "ok"
