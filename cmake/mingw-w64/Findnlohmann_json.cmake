# nlohmann_json for a cross build: Debian's header-only package lives under
# the host's /usr/include, and its package configuration adds that whole
# folder to the include path, where glibc's headers would shadow mingw's. The
# imported target here sees a folder holding a link to nlohmann/ alone.
find_path(nlohmann_json_HOST_INCLUDE_DIR nlohmann/json.hpp
  PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

if(nlohmann_json_HOST_INCLUDE_DIR)
  # Newer releases keep the version macros in a header of their own.
  set(_kiv_json_version_file "${nlohmann_json_HOST_INCLUDE_DIR}/nlohmann/detail/abi_macros.hpp")
  if(NOT EXISTS "${_kiv_json_version_file}")
    set(_kiv_json_version_file "${nlohmann_json_HOST_INCLUDE_DIR}/nlohmann/json.hpp")
  endif()
  foreach(_part MAJOR MINOR PATCH)
    file(STRINGS "${_kiv_json_version_file}" _kiv_json_line
         REGEX "#define NLOHMANN_JSON_VERSION_${_part} [0-9]+")
    string(REGEX MATCH "[0-9]+" _kiv_json_${_part} "${_kiv_json_line}")
  endforeach()
  set(nlohmann_json_VERSION "${_kiv_json_MAJOR}.${_kiv_json_MINOR}.${_kiv_json_PATCH}")
  set(nlohmann_json_INCLUDE_DIR "${CMAKE_BINARY_DIR}/nlohmann_json-include")
  file(MAKE_DIRECTORY "${nlohmann_json_INCLUDE_DIR}")
  file(CREATE_LINK "${nlohmann_json_HOST_INCLUDE_DIR}/nlohmann"
       "${nlohmann_json_INCLUDE_DIR}/nlohmann" SYMBOLIC)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(nlohmann_json
  REQUIRED_VARS nlohmann_json_INCLUDE_DIR
  VERSION_VAR nlohmann_json_VERSION)

if(nlohmann_json_FOUND AND NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${nlohmann_json_INCLUDE_DIR}")
endif()
