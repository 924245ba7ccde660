# A header-only Debian package for a cross build. The package lives under the
# host's /usr/include, and its own package configuration adds that whole
# folder to the include path, where glibc's headers would shadow mingw's. The
# imported target made here sees a folder holding a link to the package's
# own folder alone.
#
#   kiv_host_headers(NAME <package> FOLDER <dir under /usr/include>
#                    HEADER <a header that must be there>
#                    VERSION_FILES <headers to read the version from, first found wins>
#                    VERSION_MACRO <prefix of the _MAJOR/_MINOR/_PATCH macros>
#                    TARGET <imported target to make>)
include(FindPackageHandleStandardArgs)

function(kiv_host_headers)
  cmake_parse_arguments(ARG "" "NAME;FOLDER;HEADER;VERSION_MACRO;TARGET" "VERSION_FILES" ${ARGN})
  find_path(${ARG_NAME}_HOST_INCLUDE_DIR ${ARG_HEADER}
    PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  set(host "${${ARG_NAME}_HOST_INCLUDE_DIR}")
  if(host)
    foreach(candidate IN LISTS ARG_VERSION_FILES)
      if(EXISTS "${host}/${candidate}")
        set(version_file "${host}/${candidate}")
        break()
      endif()
    endforeach()
    foreach(part MAJOR MINOR PATCH)
      file(STRINGS "${version_file}" line REGEX "#define ${ARG_VERSION_MACRO}_${part} [0-9]+")
      # The number after the name: the name itself may hold digits ("CLI11").
      string(REGEX REPLACE "^#define [A-Za-z0-9_]+ ([0-9]+).*$" "\\1" ${part} "${line}")
    endforeach()
    set(${ARG_NAME}_VERSION "${MAJOR}.${MINOR}.${PATCH}")
    set(${ARG_NAME}_INCLUDE_DIR "${CMAKE_BINARY_DIR}/${ARG_NAME}-include")
    file(MAKE_DIRECTORY "${${ARG_NAME}_INCLUDE_DIR}")
    file(CREATE_LINK "${host}/${ARG_FOLDER}" "${${ARG_NAME}_INCLUDE_DIR}/${ARG_FOLDER}" SYMBOLIC)
  endif()

  find_package_handle_standard_args(${ARG_NAME}
    REQUIRED_VARS ${ARG_NAME}_INCLUDE_DIR
    VERSION_VAR ${ARG_NAME}_VERSION)
  if(${ARG_NAME}_FOUND AND NOT TARGET ${ARG_TARGET})
    add_library(${ARG_TARGET} INTERFACE IMPORTED)
    set_target_properties(${ARG_TARGET} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${${ARG_NAME}_INCLUDE_DIR}")
  endif()
  set(${ARG_NAME}_FOUND "${${ARG_NAME}_FOUND}" PARENT_SCOPE)
  set(${ARG_NAME}_VERSION "${${ARG_NAME}_VERSION}" PARENT_SCOPE)
  set(${ARG_NAME}_INCLUDE_DIR "${${ARG_NAME}_INCLUDE_DIR}" PARENT_SCOPE)
endfunction()
