# CLI11 for a cross build: Debian's header-only package lives under the
# host's /usr/include, and its package configuration adds that whole folder
# to the include path, where glibc's headers would shadow mingw's. The
# imported target here sees a folder holding a link to CLI/ alone.
find_path(CLI11_HOST_INCLUDE_DIR CLI/CLI.hpp
  PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

if(CLI11_HOST_INCLUDE_DIR)
  foreach(_part MAJOR MINOR PATCH)
    file(STRINGS "${CLI11_HOST_INCLUDE_DIR}/CLI/Version.hpp" _kiv_cli11_line
         REGEX "#define CLI11_VERSION_${_part} [0-9]+")
    string(REGEX MATCH "[0-9]+" _kiv_cli11_${_part} "${_kiv_cli11_line}")
  endforeach()
  set(CLI11_VERSION "${_kiv_cli11_MAJOR}.${_kiv_cli11_MINOR}.${_kiv_cli11_PATCH}")
  set(CLI11_INCLUDE_DIR "${CMAKE_BINARY_DIR}/cli11-include")
  file(MAKE_DIRECTORY "${CLI11_INCLUDE_DIR}")
  file(CREATE_LINK "${CLI11_HOST_INCLUDE_DIR}/CLI" "${CLI11_INCLUDE_DIR}/CLI" SYMBOLIC)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(CLI11
  REQUIRED_VARS CLI11_INCLUDE_DIR
  VERSION_VAR CLI11_VERSION)

if(CLI11_FOUND AND NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CLI11_INCLUDE_DIR}")
endif()
