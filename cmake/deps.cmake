# Third-party libraries, as interface/imported targets named vdesk::*.
# Linux uses Debian's packages; the Windows cross build uses the header-only
# ones from /usr/include (exposed through a private folder so the glibc
# headers never leak in) and static libraries that `./dev setup` built with
# mingw into VDESK_MINGW_PREFIX.

set(VDESK_MINGW_PREFIX "${CMAKE_SOURCE_DIR}/.deps/mingw" CACHE PATH "Prefix of the mingw-built libraries")

if(CMAKE_CROSSCOMPILING)
  set(_hdr "${CMAKE_BINARY_DIR}/third_party_include")
  file(MAKE_DIRECTORY "${_hdr}")
  foreach(_h nlohmann CLI)
    if(EXISTS "/usr/include/${_h}" AND NOT EXISTS "${_hdr}/${_h}")
      file(CREATE_LINK "/usr/include/${_h}" "${_hdr}/${_h}" SYMBOLIC)
    endif()
  endforeach()
  add_library(vdesk_json INTERFACE)
  target_include_directories(vdesk_json SYSTEM INTERFACE "${_hdr}")
  add_library(vdesk_cli11 INTERFACE)
  target_include_directories(vdesk_cli11 SYSTEM INTERFACE "${_hdr}")
  add_library(vdesk_httplib INTERFACE)
  target_include_directories(vdesk_httplib SYSTEM INTERFACE "${CMAKE_SOURCE_DIR}/.deps/include")
  target_link_libraries(vdesk_httplib INTERFACE ws2_32 crypt32)

  list(PREPEND CMAKE_FIND_ROOT_PATH "${VDESK_MINGW_PREFIX}")
  list(PREPEND CMAKE_PREFIX_PATH "${VDESK_MINGW_PREFIX}")
  find_package(GTest CONFIG REQUIRED)

  add_library(vdesk_brotlidec INTERFACE)
  target_include_directories(vdesk_brotlidec SYSTEM INTERFACE "${VDESK_MINGW_PREFIX}/include")
  target_link_libraries(vdesk_brotlidec INTERFACE
    "${VDESK_MINGW_PREFIX}/lib/libbrotlidec-static.a"
    "${VDESK_MINGW_PREFIX}/lib/libbrotlicommon-static.a")

  add_library(vdesk_turbojpeg INTERFACE)
  target_include_directories(vdesk_turbojpeg SYSTEM INTERFACE "${VDESK_MINGW_PREFIX}/include")
  target_link_libraries(vdesk_turbojpeg INTERFACE "${VDESK_MINGW_PREFIX}/lib/libturbojpeg.a")

  # Only curl's URL parser (no transfers) on Windows.
  find_package(CURL CONFIG REQUIRED)
  add_library(vdesk_curl_url INTERFACE)
  target_link_libraries(vdesk_curl_url INTERFACE CURL::libcurl)
  add_library(vdesk_idn2 INTERFACE)
  target_link_libraries(vdesk_idn2 INTERFACE normaliz)
else()
  find_package(nlohmann_json 3.11 REQUIRED)
  add_library(vdesk_json INTERFACE)
  target_link_libraries(vdesk_json INTERFACE nlohmann_json::nlohmann_json)
  add_library(vdesk_cli11 INTERFACE)
  find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
  target_include_directories(vdesk_cli11 SYSTEM INTERFACE "${CLI11_INCLUDE_DIR}")
  # cpp-httplib (tests only): the single-file header that `./dev setup` took from Debian's sources.
  add_library(vdesk_httplib INTERFACE)
  target_include_directories(vdesk_httplib SYSTEM INTERFACE "${CMAKE_SOURCE_DIR}/.deps/include")
  find_package(Threads REQUIRED)
  target_link_libraries(vdesk_httplib INTERFACE Threads::Threads)

  find_package(GTest REQUIRED)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
  # The window shell's GTK backend.
  pkg_check_modules(VDESK_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
  add_library(vdesk_gtk INTERFACE)
  target_link_libraries(vdesk_gtk INTERFACE PkgConfig::VDESK_GTK)
  add_library(vdesk_brotlidec INTERFACE)
  target_link_libraries(vdesk_brotlidec INTERFACE PkgConfig::BROTLIDEC)
  pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
  add_library(vdesk_turbojpeg INTERFACE)
  target_link_libraries(vdesk_turbojpeg INTERFACE PkgConfig::TURBOJPEG)
  add_library(vdesk_curl_url INTERFACE)
  target_link_libraries(vdesk_curl_url INTERFACE CURL::libcurl)
  pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
  add_library(vdesk_idn2 INTERFACE)
  target_link_libraries(vdesk_idn2 INTERFACE PkgConfig::IDN2)
  # pixman: the Lanczos3 reference of the image tests and the capture benchmark.
  pkg_check_modules(PIXMAN IMPORTED_TARGET pixman-1)
  if(PIXMAN_FOUND)
    add_library(vdesk_pixman INTERFACE)
    target_link_libraries(vdesk_pixman INTERFACE PkgConfig::PIXMAN)
    add_library(vdesk::pixman ALIAS vdesk_pixman)
  endif()
endif()

# The asset build step always runs on the build machine, so its encoder is the native one.
if(NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
  add_library(vdesk_brotlienc INTERFACE)
  target_link_libraries(vdesk_brotlienc INTERFACE PkgConfig::BROTLIENC)
endif()

add_library(vdesk::json ALIAS vdesk_json)
add_library(vdesk::cli11 ALIAS vdesk_cli11)
add_library(vdesk::httplib ALIAS vdesk_httplib)
add_library(vdesk::brotlidec ALIAS vdesk_brotlidec)
add_library(vdesk::turbojpeg ALIAS vdesk_turbojpeg)
add_library(vdesk::curl_url ALIAS vdesk_curl_url)
add_library(vdesk::idn2 ALIAS vdesk_idn2)
if(TARGET vdesk_gtk)
  add_library(vdesk::gtk ALIAS vdesk_gtk)
endif()
if(TARGET vdesk_brotlienc)
  add_library(vdesk::brotlienc ALIAS vdesk_brotlienc)
endif()
