# What `cmake --install` adds besides the targets' own rules: a CMake package, a pkg-config file,
# and the Debian packages made from it by `cpack -G DEB` (cmake/debian.cmake).
include(CMakePackageConfigHelpers)

set(ZRQSM_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zrqsmiface)
install(EXPORT zrqsmifaceTargets NAMESPACE zrqsmiface:: DESTINATION ${ZRQSM_CMAKE_PACKAGE_DIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zrqsmifaceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zrqsmifaceConfig.cmake INSTALL_DESTINATION ${ZRQSM_CMAKE_PACKAGE_DIR})
# A new major version changes the shared layout or the keys, so only the same major is accepted.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zrqsmifaceConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zrqsmifaceConfig.cmake
  ${PROJECT_BINARY_DIR}/zrqsmifaceConfigVersion.cmake DESTINATION ${ZRQSM_CMAKE_PACKAGE_DIR}
  COMPONENT development)

# pkg-config paths relative to the .pc file's own folder, so the file stays right wherever the
# install is moved: `cmake --install --prefix`, a DESTDIR stage, a sysroot.
file(RELATIVE_PATH ZRQSM_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZRQSM_PC_PREFIX "\${pcfiledir}/${ZRQSM_PC_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  file(RELATIVE_PATH relative ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_${kind}})
  set(ZRQSM_PC_${kind} "\${prefix}/${relative}")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zrqsmiface.pc.in ${PROJECT_BINARY_DIR}/zrqsmiface.pc
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zrqsmiface.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
