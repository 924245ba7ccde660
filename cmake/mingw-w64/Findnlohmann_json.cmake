# nlohmann_json for a cross build, its folder alone (see HostHeaders.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
# Newer releases keep the version macros in a header of their own.
kiv_host_headers(NAME nlohmann_json FOLDER nlohmann HEADER nlohmann/json.hpp
  VERSION_FILES nlohmann/detail/abi_macros.hpp nlohmann/json.hpp
  VERSION_MACRO NLOHMANN_JSON_VERSION
  TARGET nlohmann_json::nlohmann_json)
