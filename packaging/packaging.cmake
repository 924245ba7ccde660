# The files that come with the kiv command in its package (component
# "command"). The manual page and the changelog go in gzip-compressed, as
# Debian has them; the target kiv_package_files makes those copies, and
# `bash x package` builds it together with kiv_cli.
set(kiv_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(kiv_packaging_out ${PROJECT_BINARY_DIR}/packaging)

# gzip is Essential in Debian. -n leaves out the name and time stamp, so the
# same text gives the same bytes; -9 is what lintian expects.
find_program(KIV_GZIP gzip REQUIRED)
set(kiv_compressed)
foreach(name kiv.1 changelog)
  set(out ${kiv_packaging_out}/${name}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${kiv_packaging_dir}/${name} ${kiv_packaging_out}/${name}
    COMMAND ${KIV_GZIP} -9nf ${kiv_packaging_out}/${name}
    DEPENDS ${kiv_packaging_dir}/${name}
    COMMENT "Compressing packaging/${name}"
    VERBATIM)
  list(APPEND kiv_compressed ${out})
endforeach()
add_custom_target(kiv_package_files ALL DEPENDS ${kiv_compressed})

install(FILES ${kiv_packaging_out}/kiv.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT command)
install(FILES ${kiv_packaging_dir}/kiv.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kiv
        COMPONENT command)
# systemd's directory of packaged user units, under /usr; not the library
# directory, which is multiarch on Debian.
install(FILES ${kiv_packaging_dir}/kiv-watch@.service
        DESTINATION lib/systemd/user COMPONENT command)
install(FILES ${kiv_packaging_dir}/copyright ${kiv_packaging_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT command)
