# The Windows installer (packaging/kiv.nsi), built with NSIS's makensis from
# Debian: `cmake --build build/windows-release --target kiv_installer` makes
# kiv-VERSION-windows-x86_64-setup.exe in the build folder from the same
# files as the zip. Not part of the default build: CI builds it.
find_program(KIV_MAKENSIS makensis)
if(KIV_MAKENSIS)
  set(kiv_installer_files ${PROJECT_BINARY_DIR}/installer-files)
  set(kiv_installer ${PROJECT_BINARY_DIR}/kiv-${PROJECT_VERSION}-windows-x86_64-setup.exe)
  add_custom_command(OUTPUT ${kiv_installer}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${kiv_installer_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kiv_installer_files}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kiv_cli> $<TARGET_FILE:kivw_launcher>
                                     ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt
                                     ${kiv_installer_files}
    # Stripped, as in the zip.
    COMMAND ${CMAKE_STRIP} ${kiv_installer_files}/kiv.exe ${kiv_installer_files}/kivw.exe
    COMMAND ${KIV_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DFILES=${kiv_installer_files}
                            -DOUTFILE=${kiv_installer} ${PROJECT_SOURCE_DIR}/packaging/kiv.nsi
    DEPENDS kiv_cli kivw_launcher ${PROJECT_SOURCE_DIR}/packaging/kiv.nsi
            ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt
    VERBATIM)
  add_custom_target(kiv_installer DEPENDS ${kiv_installer})
endif()
