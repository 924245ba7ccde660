# kiv_set_warnings(target): the project's warning set, fatal when KIV_WERROR is on.
function(kiv_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
  # GCC 12 at -O2 and above warns of an overlapping memcpy inside
  # std::string's operator+ ("'" + std::string(x)), which cannot overlap:
  # GCC bug 105329, fixed in GCC 13. Left on, every such line fails the
  # release build under -Werror.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(KIV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
