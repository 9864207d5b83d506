# Lines the installed library up with ZRQSM_KEY_PATH, the file its regions' keys are made from:
# a registration fails where that file does not exist. The default prefix and library folder
# (/usr, lib) put the library itself there. An install whose library lands elsewhere under the
# prefix (Debian's /usr with a multiarch library folder) gets an empty directory at the key path:
# one key for the libraries of every architecture, and one that an upgrade of the library leaves
# alone, so its inode, and with it every key, stays. A directory rather than an empty file, since
# ldconfig passes over directories in silence but complains about an empty file named like a
# library at every run (docs/packaging.md). A key path outside the
# prefix gets a link to the library only when asked for (ZRQSM_INSTALL_KEY_LINK); otherwise the
# configure says once how to align the two.
set(zrqsm_installed_library
    ${CMAKE_INSTALL_FULL_LIBDIR}/libzrqsmiface.so.${PROJECT_VERSION_MAJOR})
cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${ZRQSM_KEY_PATH}" NORMALIZE zrqsm_key_under_prefix)
cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${ZRQSM_KEY_PATH}" NORMALIZE zrqsm_key_in_build_tree)
# Whether the key path lies under the prefix is worked out at every configure, never cached, so a
# build configured again for another prefix cannot keep a file meant for the old one.
option(ZRQSM_INSTALL_KEY_LINK
       "Also install a link to the library at a ZRQSM_KEY_PATH outside the install prefix" OFF)

if(NOT ZRQSM_KEY_PATH STREQUAL ZRQSM_DEVICE_KEY_PATH
   AND NOT ZRQSM_KEY_PATH_OTHER_WARNED STREQUAL ZRQSM_KEY_PATH)
  message(WARNING
    "Region keys come from ${ZRQSM_KEY_PATH}, not ${ZRQSM_DEVICE_KEY_PATH}: installed copies of "
    "this build will meet no other program, only programs built with the same key path. Build "
    "for a device with a release preset (cmake --list-presets).")
  set(ZRQSM_KEY_PATH_OTHER_WARNED "${ZRQSM_KEY_PATH}" CACHE INTERNAL
      "The key path other than the device's that the configure has warned about")
endif()

if(ZRQSM_KEY_PATH STREQUAL zrqsm_installed_library OR zrqsm_key_in_build_tree)
  # The library is the key file, or this build runs in place (the test presets).
elseif(zrqsm_key_under_prefix)
  cmake_path(GET ZRQSM_KEY_PATH PARENT_PATH key_folder)
  cmake_path(GET ZRQSM_KEY_PATH FILENAME key_name)
  file(RELATIVE_PATH key_folder ${CMAKE_INSTALL_PREFIX} ${key_folder})
  # `cmake --install` makes the directory where it is missing and leaves one that is there, so
  # installing a newer build keeps the keys as they were.
  set(key_directory ${CMAKE_CURRENT_BINARY_DIR}/key-directory/${key_name})
  file(MAKE_DIRECTORY ${key_directory})
  # A component of its own: the Debian package makes the directory in its postinst instead, since
  # dpkg replaces what a package holds at each upgrade.
  install(DIRECTORY ${key_directory} DESTINATION ${key_folder} COMPONENT keyfile)
  message(STATUS "Region keys: ${ZRQSM_KEY_PATH}, installed as an empty key directory")
elseif(ZRQSM_INSTALL_KEY_LINK)
  cmake_path(GET ZRQSM_KEY_PATH PARENT_PATH key_folder)
  cmake_path(GET ZRQSM_KEY_PATH FILENAME key_name)
  file(RELATIVE_PATH link_target ${key_folder} ${zrqsm_installed_library})
  set(key_link ${CMAKE_CURRENT_BINARY_DIR}/key-link/${key_name})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/key-link)
  file(CREATE_LINK ${link_target} ${key_link} SYMBOLIC)
  install(FILES ${key_link} DESTINATION ${key_folder})
  message(STATUS "Region keys: ${ZRQSM_KEY_PATH}, installed as a link to ${zrqsm_installed_library}")
elseif(NOT ZRQSM_KEY_PATH_WARNED STREQUAL "${ZRQSM_KEY_PATH}|${zrqsm_installed_library}")
  message(WARNING
    "The library installs to ${zrqsm_installed_library}, but its regions' keys are made from "
    "${ZRQSM_KEY_PATH}: registrations fail unless that file exists on the target. Align them with "
    "-DZRQSM_KEY_PATH=${zrqsm_installed_library} (a key path of your own: every peer must use the "
    "same), -DZRQSM_INSTALL_KEY_LINK=ON (a link at the key path), or "
    "-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib.")
  set(ZRQSM_KEY_PATH_WARNED "${ZRQSM_KEY_PATH}|${zrqsm_installed_library}" CACHE INTERNAL
      "The key path and install location the configure has warned about")
endif()
