# Most of the build's time is the test programs, and most of theirs went into
# parsing the same third-party headers and compiling the same templates again
# in every test file. So the test programs share one precompiled header, and
# the files of an area's program compile together in the groups below (a
# unity build).
#
# A group holds files whose file-local names do not clash; a file in no group
# (a new one, or one whose names clash) is compiled on its own as before.
# local_server/install_test is built exactly as before (alone, without the
# header): otherwise GCC 12 inlines more of it at -O3 and reports
# std::string's operator+ as an impossible copy, the false positive that
# -Wno-restrict is for.
# Each entry: the area (tests/unit/<area>, program vdesk_<area>_tests), then
# its files without ".cpp".
set(_vdesk_test_unity_groups
  "app_context app_context_test asset_serving_test asset_table_test embedded_web_test permissions_test siphash_test"
  "desktop deployment_test settings_test"
  "entry cli_test entry_test"
  "gui capture_image_test connector_commands_test dispatcher_test files_test local_server_commands_test main_window_test"
  "gui daemon_runner_test print_export_test sharing_commands_test shell_bridge_test webview2_runtime_test window_shell_test"
  "host crash_test fake_connector_test holder_status_e2e_test host_log_test hostile_server_test"
  "host child_env_test host_http_test host_paths_test"
  "host supervise_test task_alignment_test upgrade_test worker_test"
  "lan_sharing actions_test command_test parsing_test record_test status_test"
  "local_server compose_test probe_test records_test status_test"
  "platform child_signals_test elevate_rules_test http_client_test http_rules_test os_error_test path_text_test posix_start_test remove_tree_test"
  "protocol daemon_config_test daemon_runtime_test desktop_sync_test inspect_test repeated_keys_test task_definition_test trailing_bytes_test url_test"
  "update installer_test manager_test records_test updater_test")

option(VDESK_TEST_FAST_BUILD "Build the test programs on a shared precompiled header, their files in groups" ON)

# The third-party and standard headers the test programs are built on.
set(_vdesk_test_pch_headers
  <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <future>
  <map> <mutex> <optional> <set> <string> <thread> <vector>
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)

# Applies the above to every GoogleTest program created under `dir` and its
# subfolders; called once they all exist.
function(vdesk_speed_up_test_programs dir)
  if(NOT VDESK_TEST_FAST_BUILD)
    return()
  endif()
  # The header's owner is an executable like its users, so that it is built
  # with their flags (position-independent executable code on Linux).
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/vdesk_test_pch.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "int main() { return 0; }\n")
  endif()
  add_executable(vdesk_test_pch EXCLUDE_FROM_ALL ${stub})
  target_link_libraries(vdesk_test_pch PRIVATE GTest::gmock vdesk_json)
  target_precompile_headers(vdesk_test_pch PRIVATE ${_vdesk_test_pch_headers})

  vdesk_collect_targets(${dir} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT type STREQUAL "EXECUTABLE" OR t STREQUAL "vdesk_test_pch" OR NOT libs MATCHES "GTest::")
      continue()
    endif()
    # GTK's compile flags (-pthread) differ from the header's: those build as before.
    if(libs MATCHES "_gtk")
      continue()
    endif()
    target_precompile_headers(${t} REUSE_FROM vdesk_test_pch)
  endforeach()

  set(alone ${dir}/unit/local_server/install_test.cpp)
  if(TARGET vdesk_local_server_tests)
    set_source_files_properties(${alone} TARGET_DIRECTORY vdesk_local_server_tests PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()

  set(n 0)
  foreach(entry ${_vdesk_test_unity_groups})
    string(REPLACE " " ";" files "${entry}")
    list(POP_FRONT files area)
    set(t vdesk_${area}_tests)
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    math(EXPR n "${n} + 1")
    foreach(f ${files})
      set(path ${dir}/unit/${area}/${f}.cpp)
      if(path IN_LIST sources)
        set_source_files_properties(${path} TARGET_DIRECTORY ${t} PROPERTIES UNITY_GROUP g${n})
      endif()
    endforeach()
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endforeach()
endfunction()
