# libFuzzer targets (VDESK_FUZZ, clang only): each fuzz_<name>.cpp of a folder
# becomes the program fuzz_<name>, built with the libraries it reads under
# ASan and UBSan; the target `vdesk_fuzz` builds them all and ./dev fuzz runs
# them, each with its seeds from the folder's corpus/<name>/.
if(VDESK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    # Older clang cannot instantiate libstdc++'s std::expected (no conditionally trivial destructors).
    message(FATAL_ERROR "VDESK_FUZZ needs clang 16 or newer (e.g. -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    # libstdc++ only offers <expected> when __cpp_concepts says C++20 concepts;
    # clang before 19 implements what it needs but still reports 201907.
    add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
  endif()
  add_custom_target(vdesk_fuzz)
endif()
set(VDESK_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)

# vdesk_fuzz_targets(<folder> <library>...): the folder's targets, linked with
# the libraries, which get the fuzzer's coverage and the sanitizers too.
function(vdesk_fuzz_targets folder)
  if(NOT VDESK_FUZZ)
    return()
  endif()
  foreach(lib ${ARGN})
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link ${VDESK_FUZZ_SANITIZERS})
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/fuzz_*.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${ARGN})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${VDESK_FUZZ_SANITIZERS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer ${VDESK_FUZZ_SANITIZERS})
    add_dependencies(vdesk_fuzz ${name})
  endforeach()
endfunction()
