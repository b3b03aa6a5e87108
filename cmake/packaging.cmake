# packaging.cmake - where `cmake --install` puts the program, its manual
# page, its bash completion and its documentation, and the Debian package
# CPack builds from the same install rules. CMAKE_INSTALL_PREFIX and DESTDIR
# are honoured as usual.

include(GNUInstallDirs)

# Modes of our own, not the installer's umask: under umask 077 an install
# (or a package) would otherwise hold files and directories only root can
# read. Files get their modes from the rules below. Directories are made with
# mode 0755 but the umask still takes bits off it, so the ones this install
# makes are noted first and given 0755 once it is done.
set(TOLVERN_FILE_MODE OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(TOLVERN_DIR_MODE
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(TOLVERN_INSTALL_DIRS ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1
    ${CMAKE_INSTALL_DATADIR}/bash-completion/completions ${CMAKE_INSTALL_DOCDIR}/examples)
install(CODE "
  set(tolvern_made_dirs)
  foreach(dir ${TOLVERN_INSTALL_DIRS})
    if(IS_ABSOLUTE \"\${dir}\")
      set(path \"\$ENV{DESTDIR}\${dir}\")
    else()
      set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    endif()
    while(NOT EXISTS \"\${path}\")
      list(APPEND tolvern_made_dirs \"\${path}\")
      get_filename_component(path \"\${path}\" DIRECTORY)
    endwhile()
  endforeach()")

# The manual page and the changelog as Debian keeps them: gzip -9 without
# name or time stamp, so that the same input gives the same bytes.
find_program(TOLVERN_GZIP gzip REQUIRED)
function(tolvern_gzip input output)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${TOLVERN_GZIP} -9n -c ${input} > ${output}
                     DEPENDS ${input}
                     VERBATIM)
endfunction()
tolvern_gzip(${CMAKE_CURRENT_SOURCE_DIR}/doc/tolvern.1 ${CMAKE_CURRENT_BINARY_DIR}/tolvern.1.gz)
tolvern_gzip(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
             ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_target(tolvern_compressed_docs ALL
                  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/tolvern.1.gz
                          ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)

install(TARGETS tolvern RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PERMISSIONS ${TOLVERN_FILE_MODE} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tolvern.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 PERMISSIONS ${TOLVERN_FILE_MODE})
# bash-completion loads completions/<command> the first time it completes it.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/completion/tolvern.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tolvern PERMISSIONS ${TOLVERN_FILE_MODE})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md
              ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright
              ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${TOLVERN_FILE_MODE})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/examples/exceptions
              ${CMAKE_CURRENT_SOURCE_DIR}/examples/tolvern-nightly.service
              ${CMAKE_CURRENT_SOURCE_DIR}/examples/tolvern-nightly.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples PERMISSIONS ${TOLVERN_FILE_MODE})
install(CODE "
  foreach(dir IN LISTS tolvern_made_dirs)
    file(CHMOD \"\${dir}\" DIRECTORY_PERMISSIONS ${TOLVERN_DIR_MODE})
  endforeach()")

set(CPACK_PACKAGE_NAME tolvern)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tolvern developers <tolvern-devel@lists.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "make target directory trees mirror source directory trees")
set(CPACK_PACKAGE_DESCRIPTION
    "tolvern walks source and target directory trees side by side and brings\n\
the target into line: it creates what is missing, replaces what differs and\n\
removes what the source lacks. Directories, regular files, symbolic links\n\
and named pipes are mirrored with their mode, owner and modification time.\n\
An exception file protects target paths, and an inspect mode shows what\n\
would be done without doing it.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Control files with the modes dpkg expects (0644, scripts 0755), and data
# directories with 0755, whatever the umask of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package_modes.cmake)
# The dependencies are read from the binary where dpkg-shlibdeps is present,
# so the package asks for the libc and libstdc++ it was linked against.
find_program(TOLVERN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TOLVERN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()

# Build-Depends, for a source package made from this tree (a binary
# package has no such field): cmake (>= 3.20), g++ (>= 12), make,
# nlohmann-json3-dev. The JSON library is header-only: nothing more to
# depend on at run time.

# The completion file is only read where bash-completion is installed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")

include(CPack)
