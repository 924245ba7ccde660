# CLI11 for a cross build, its folder alone (see HostHeaders.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
kiv_host_headers(NAME CLI11 FOLDER CLI HEADER CLI/CLI.hpp
  VERSION_FILES CLI/Version.hpp
  VERSION_MACRO CLI11_VERSION
  TARGET CLI11::CLI11)
