# The Windows release, from the built program and updater (cmake -P, with
# -DPROGRAM= -DUPDATER= -DVERSION= -DOUT=):
#   OUT/varnimoth-desktop-VERSION-windows-x64.zip   the updater, and app/ with the program:
#                                                   what `varnimoth-updater install` takes
#   OUT/feed/releases.json                          the feed with this release
#   OUT/feed/VERSION/<program>                      the file its entry names
# The feed's entry lists the files of a copy of the program (the updater lives
# outside the copies), each with its size and SHA-256, as src/update/records.h says.
foreach(arg PROGRAM UPDATER VERSION OUT)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "package.cmake needs -D${arg}=")
  endif()
endforeach()

get_filename_component(program_name "${PROGRAM}" NAME)
get_filename_component(updater_name "${UPDATER}" NAME)
set(stage "${OUT}/stage")
set(zip "${OUT}/varnimoth-desktop-${VERSION}-windows-x64.zip")
file(REMOVE_RECURSE "${stage}" "${OUT}/feed")
file(REMOVE "${zip}")

file(COPY "${UPDATER}" DESTINATION "${stage}")
file(COPY "${PROGRAM}" DESTINATION "${stage}/app")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${zip}" --format=zip -- "${updater_name}" app
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE zip_failed)
if(zip_failed)
  message(FATAL_ERROR "writing ${zip} failed: ${zip_failed}")
endif()
file(REMOVE_RECURSE "${stage}")

file(COPY "${PROGRAM}" DESTINATION "${OUT}/feed/${VERSION}")
file(SIZE "${PROGRAM}" size)
file(SHA256 "${PROGRAM}" sha256)
set(file_entry "{}")
string(JSON file_entry SET "${file_entry}" path "\"${program_name}\"")
string(JSON file_entry SET "${file_entry}" url "\"${VERSION}/${program_name}\"")
string(JSON file_entry SET "${file_entry}" size "${size}")
string(JSON file_entry SET "${file_entry}" sha256 "\"${sha256}\"")
set(release "{}")
string(JSON release SET "${release}" version "\"${VERSION}\"")
string(JSON release SET "${release}" files "[${file_entry}]")
file(WRITE "${OUT}/feed/releases.json" "{\"releases\": [${release}]}\n")
message(STATUS "release ${VERSION}: ${zip}, feed in ${OUT}/feed")
