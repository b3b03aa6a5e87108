# package_modes.cmake - run by CPack on its staging tree just before packing
# it: every directory gets mode 0755. CPack makes some of them itself (usr/),
# and then under the builder's umask, which the install rules cannot reach.
file(GLOB_RECURSE tolvern_staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(path IN LISTS tolvern_staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
