# packaging.cmake - where `cmake --install` puts the program and its manual
# page, and the Debian package CPack builds from the same install rules.
# CMAKE_INSTALL_PREFIX and DESTDIR are honoured as usual.

include(GNUInstallDirs)

install(TARGETS tolvern RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/doc/tolvern.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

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
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The dependencies are read from the binary where dpkg-shlibdeps is present,
# so the package asks for the libc and libstdc++ it was linked against.
find_program(TOLVERN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TOLVERN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()

include(CPack)
