# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the -posix
# flavour, whose libstdc++ has std::thread) and runs what it builds under
# Wine, so ctest and gtest_discover_tests work unchanged on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and packages come from the mingw tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The header-only packages Debian installs for the host (nlohmann) are found
# by modules here that expose their own folder only: the host's package
# configuration would put /usr/include, glibc's headers, on the include path.
list(APPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}/mingw-w64")

# A static link, so the programs run under Wine without the mingw runtime
# DLLs on its path. C++23 and -static meet GCC bug 110572: libstdc++'s
# std::type_info::operator== is defined both inline and in the library, and
# the two copies are the same code.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

find_program(KIV_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KIV_WINE)
  # Under the C locale Wine maps file names through an 8-bit character set
  # (see wine-env.sh): the programs ctest starts run under C.UTF-8 whatever
  # the caller's locale, and ctest itself keeps the caller's.
  set(CMAKE_CROSSCOMPILING_EMULATOR env LC_ALL=C.UTF-8 "${KIV_WINE}")
endif()
