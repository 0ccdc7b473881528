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
