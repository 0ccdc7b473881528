include_guard(GLOBAL)

# Each library sees its own layer and those below: its public include folder
# holds links to its own source folders only, under the names the includes use
# ("connector/tasks.h", from src/), and linking downward passes on the folders
# of the layers below. A header of a layer above is not found.
function(vdesk_layer_includes target)
  set(root ${CMAKE_BINARY_DIR}/layer-include/${target})
  foreach(folder ${ARGN})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# The targets created under `dir` and its subfolders.
function(vdesk_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    vdesk_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# What a static library hands the linker (the files and options it links,
# however they are named) shows only in the link of a program that uses it.
# So each library gets such a program, link_probe.<library>, never built: the
# layer check (tests/layer_graph.py) reads its link from the file-API reply.
# Made once every target exists, at the end of the top folder.
function(_vdesk_link_probes)
  set(stub ${CMAKE_BINARY_DIR}/link_probe.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "int main() { return 0; }\n")
  endif()
  vdesk_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      add_executable(link_probe.${t} EXCLUDE_FROM_ALL ${stub})
      target_link_libraries(link_probe.${t} PRIVATE ${t})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vdesk_link_probes)
