# What `cmake --install` puts in place: the kiv command (component
# "command"), and for other projects the static library, its public headers
# (the include/kiv tree) and a CMake package exporting kiv::kiv (component
# "development"). CPack turns the command alone into a package: on Linux a
# Debian package, with its manual page, bash completion, systemd user unit
# and Debian's files (packaging/packaging.cmake); for Windows a zip of
# kiv.exe, the README and the licence.
include(CMakePackageConfigHelpers)

if(TARGET kiv_cli AND WIN32)
  # A Windows program's folder holds the program and its documents side by
  # side, with no bin/ or share/ below it; kiv's help sends the person to
  # "README.txt beside kiv.exe". The licence is Debian's copyright file, the
  # one the project has, as LICENSE.txt (with winpthreads' notices after it):
  # a file without an extension is one that Explorer cannot open with a
  # double click, and LICENSE is the name a person looks for.
  install(TARGETS kiv_cli RUNTIME DESTINATION . COMPONENT command)
  # The windowless launcher that 'kiv service on' has Windows start at logon.
  install(TARGETS kivw_launcher RUNTIME DESTINATION . COMPONENT command)
  # A short README for a person on Windows, with the line ends Notepad and
  # every Windows editor expect; the developer's README.md is not for them.
  file(READ ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt kiv_readme)
  string(REPLACE "\n" "\r\n" kiv_readme "${kiv_readme}")
  file(WRITE ${PROJECT_BINARY_DIR}/README.txt "${kiv_readme}")
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT command)
  # kiv.exe also holds winpthreads, whose notices the Debian package has
  # no need of: they follow the copyright file's, in the zip alone.
  file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright kiv_copyright)
  file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright-windows-extra kiv_copyright_windows)
  file(WRITE ${PROJECT_BINARY_DIR}/LICENSE.txt "${kiv_copyright}\n${kiv_copyright_windows}")
  # Written when CMake configures: a change to either file configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/copyright
                                                                 ${PROJECT_SOURCE_DIR}/packaging/copyright-windows-extra
                                                                 ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt)
  install(FILES ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION . COMPONENT command)
  include(${PROJECT_SOURCE_DIR}/packaging/installer.cmake)
elseif(TARGET kiv_cli)
  install(TARGETS kiv_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT command)
  include(${PROJECT_SOURCE_DIR}/packaging/packaging.cmake)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kiv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)

set(kiv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kiv)
install(TARGETS kiv EXPORT kivTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(EXPORT kivTargets NAMESPACE kiv:: DESTINATION ${kiv_cmake_dir} COMPONENT development)
configure_package_config_file(cmake/kivConfig.cmake.in ${PROJECT_BINARY_DIR}/kivConfig.cmake
                              INSTALL_DESTINATION ${kiv_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kivConfig.cmake ${PROJECT_BINARY_DIR}/kivConfigVersion.cmake
        DESTINATION ${kiv_cmake_dir} COMPONENT development)

# CPackConfig.cmake gets the values as written (the description has quotes).
set(CPACK_VERBATIM_VARIABLES TRUE)
set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VENDOR "kiv developers")
# A team, not a person; the .invalid domain (RFC 2606) can never receive
# mail, and lintian accepts it where it refuses a host such as "localhost".
set(CPACK_PACKAGE_CONTACT "kiv developers <kiv-developers@users.noreply.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [=[
kiv pulls a git worktree from its remote "origin": it fetches the branch and
fast-forwards it or rebases the local commits onto it, with or without
upstream tracking, and keeps uncommitted work in place or in the stash.
It never takes over a rebase, merge or other operation that the person
started, and never leaves a worktree that a later pull cannot take up again.

"kiv watch" pulls at an interval, waiting for edits to settle and for the
person while a rebase stands stopped; the systemd user unit
kiv-watch@.service runs it for one worktree from login on.

On a branch the person opts in with "kiv share on", kiv also commits the
changes that have settled and pushes them, fast-forward only, holding back
files that look secret, too large or half-merged; "kiv undo" takes its
last action back.]=])
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kiv-${PROJECT_VERSION}-windows-x86_64)
  # The files at the top of the zip, with no folder around them: Explorer's
  # "Extract All" already proposes a folder named like the zip, and a folder
  # inside would leave kiv.exe one more level down, in a folder of the same
  # name.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION vcs)
  # Set by hand: dpkg-shlibdeps is not on a minimal system. The command links
  # the C++ runtime statically, so it needs the C library alone.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "git, procps, libc6 (>= 2.36)")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # Directories as Debian expects them whatever the umask of the build.
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
# A stripped command: Debian ships debugging symbols apart, if at all, and a
# person on Windows has no use for the symbol table either. For the cross
# build the strip is mingw-w64's, which CMake finds beside its compiler.
set(CPACK_STRIP_FILES TRUE)
# The package holds the command only; the library is for builds from source.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};kiv;command;/")
include(CPack)
