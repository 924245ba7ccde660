# What the tests build for Windows alone (mingw-w64, run under Wine on
# Linux), after what tests/CMakeLists.txt builds for both platforms:
# GoogleTest built here from Debian's source tree, the Windows fake git, the
# bridge to the real Linux git, and the unit tests of the Windows code. Tests
# that need POSIX facilities (fork, /proc, signals, or a real git whose pipes
# Wine cannot connect) stay in the Linux build.
set(KIV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KIV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

# Under Wine a program sees the Linux file system as drive Z:.
if(CMAKE_CROSSCOMPILING)
  set(kiv_host_drive "Z:")
else()
  set(kiv_host_drive "")
endif()

add_executable(fake_git fakes/fake_git_win32.cpp)
target_link_libraries(fake_git PRIVATE kiv_windows_api)
target_link_options(fake_git PRIVATE -municode)
target_link_libraries(fake_git PRIVATE shell32)
kiv_set_warnings(fake_git)

# The test-only git.exe that hands runs to the real Linux git (tests/bridge/).
add_executable(git_bridge bridge/git_bridge_win32.cpp)
target_link_libraries(git_bridge PRIVATE kiv_windows_api)
target_link_options(git_bridge PRIVATE -municode)
target_link_libraries(git_bridge PRIVATE ws2_32)
kiv_set_warnings(git_bridge)

target_link_libraries(kiv_sync_fixtures PRIVATE kiv_windows_api)

target_sources(kiv_unit_tests PRIVATE
  unit/win32/run_git_win32_test.cpp
  unit/win32/settings_store_win32_test.cpp
  unit/win32/sync_win32_test.cpp
  unit/win32/win32_text_test.cpp
  unit/win32/git_bridge_win32_test.cpp
)
target_link_libraries(kiv_unit_tests PRIVATE kiv_windows_api)
target_compile_definitions(kiv_unit_tests PRIVATE
  KIV_FAKE_GIT="${kiv_host_drive}$<TARGET_FILE:fake_git>"
  KIV_GIT_BRIDGE="${kiv_host_drive}$<TARGET_FILE:git_bridge>"
)
add_dependencies(kiv_unit_tests git_bridge)
# Under Wine each test program runs through cmake/wine-run.sh: what a test
# leaves running cannot hold ctest's pipe, and is ended when the test ends.
if(CMAKE_CROSSCOMPILING AND KIV_WINE)
  set(kiv_wine_run bash ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${KIV_WINE})
  set_target_properties(kiv_unit_tests sync_no_upstream PROPERTIES
    CROSSCOMPILING_EMULATOR "${kiv_wine_run}")
endif()
# Listed when ctest runs, not at build time: listing runs the program under
# Wine, which needs the prefix that the test script prepares.
gtest_discover_tests(kiv_unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)

# The integration test runs against the real Linux git through the bridge:
# git.exe in a folder of its own that Wine puts first on PATH.
set(kiv_bridge_bin ${CMAKE_CURRENT_BINARY_DIR}/bridge-bin)
add_custom_command(TARGET git_bridge POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${kiv_bridge_bin}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:git_bridge> ${kiv_bridge_bin}/git.exe)
add_dependencies(sync_no_upstream git_bridge)
# Without a bridge (KIV_GIT_BRIDGE_PORT unset) git.exe fails to start git and
# the test reports that git is not available.
set_tests_properties(sync_no_upstream PROPERTIES
  ENVIRONMENT "WINEPATH=${kiv_host_drive}${kiv_bridge_bin}")

# The kiv command as a person runs it (cli/kiv_win32_test.cpp): kiv.exe
# against the real Linux git through the bridge, as sync_no_upstream.
if(TARGET kiv_cli)
  add_executable(kiv_cli_tests cli/kiv_win32_test.cpp cli/service_win32_test.cpp)
  target_link_libraries(kiv_cli_tests PRIVATE kiv_sync_fixtures kiv_windows_api GTest::gtest GTest::gtest_main)
  target_compile_definitions(kiv_cli_tests PRIVATE
    KIV_CLI="${kiv_host_drive}$<TARGET_FILE:kiv_cli>"
    KIV_FAKE_GIT="${kiv_host_drive}$<TARGET_FILE:fake_git>"
  )
  add_dependencies(kiv_cli_tests kiv_cli fake_git git_bridge)
  kiv_set_warnings(kiv_cli_tests)
  if(kiv_wine_run)
    set_target_properties(kiv_cli_tests PROPERTIES CROSSCOMPILING_EMULATOR "${kiv_wine_run}")
  endif()
  gtest_discover_tests(kiv_cli_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_FILTER "-KivWindowsPlatform.*:KivService.*:KivServiceWatch.*"
    PROPERTIES ENVIRONMENT "WINEPATH=${kiv_host_drive}${kiv_bridge_bin}" TIMEOUT 180)
  # These look at every process of the machine (of the Wine prefix), or take
  # the session's named objects of the service: alone, the only ones are
  # their own.
  gtest_discover_tests(kiv_cli_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_FILTER "KivWindowsPlatform.*:KivServiceWatch.*"
    PROPERTIES ENVIRONMENT "WINEPATH=${kiv_host_drive}${kiv_bridge_bin}" TIMEOUT 180 RUN_SERIAL TRUE)
  # These set the session's Run value and the service's named objects: one
  # at a time too.
  gtest_discover_tests(kiv_cli_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_FILTER "KivService.*"
    PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
  add_dependencies(kiv_cli_tests kivw_launcher)
endif()

# The watch's desktop notifications (src/cli/notify_win32.cpp): they return,
# under Wine with no tray as on a desktop.
add_executable(kiv_notify_tests cli/notify_win32_test.cpp ${PROJECT_SOURCE_DIR}/src/cli/notify.cpp
                                ${PROJECT_SOURCE_DIR}/src/cli/notify_win32.cpp)
target_link_libraries(kiv_notify_tests PRIVATE kiv_sync_fixtures kiv_windows_api shell32 GTest::gtest GTest::gtest_main)
target_include_directories(kiv_notify_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(kiv_notify_tests PRIVATE KIV_FAKE_GIT="${kiv_host_drive}$<TARGET_FILE:fake_git>")
kiv_set_warnings(kiv_notify_tests)
if(kiv_wine_run)
  set_target_properties(kiv_notify_tests PROPERTIES CROSSCOMPILING_EMULATOR "${kiv_wine_run}")
endif()
gtest_discover_tests(kiv_notify_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)
