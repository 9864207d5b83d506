# What `cmake --install` adds besides the targets' own rules: a CMake package, a pkg-config file,
# and the Debian package made from all of it by `cpack -G DEB`.
include(CMakePackageConfigHelpers)

set(ZRQSM_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zrqsmiface)
install(EXPORT zrqsmifaceTargets NAMESPACE zrqsmiface:: DESTINATION ${ZRQSM_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zrqsmifaceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zrqsmifaceConfig.cmake INSTALL_DESTINATION ${ZRQSM_CMAKE_PACKAGE_DIR})
# A new major version changes the shared layout or the keys, so only the same major is accepted.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zrqsmifaceConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zrqsmifaceConfig.cmake
  ${PROJECT_BINARY_DIR}/zrqsmifaceConfigVersion.cmake DESTINATION ${ZRQSM_CMAKE_PACKAGE_DIR})

# pkg-config paths relative to ${prefix}, so PKG_CONFIG_SYSROOT_DIR works on a staged install.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(ZRQSM_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(ZRQSM_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zrqsmiface.pc.in ${PROJECT_BINARY_DIR}/zrqsmiface.pc
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zrqsmiface.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The package installs under the same prefix as `cmake --install`, so the library lands on the
# key path it was built with (the release preset: /usr/lib/libzrqsmiface.so.2).
set(CPACK_PACKAGE_NAME zrqsmiface)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "zrqsmiface developers")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# dpkg-shlibdeps cannot look at a cross build's binaries, so the dependencies are named here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The architecture is the target's, not the build machine's.
set(zrqsm_debian_arch_arm armhf)
set(zrqsm_debian_arch_aarch64 arm64)
set(zrqsm_debian_arch_x86_64 amd64)
set(zrqsm_debian_arch_AMD64 amd64)
set(zrqsm_debian_arch_i686 i386)
if(DEFINED zrqsm_debian_arch_${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${zrqsm_debian_arch_${CMAKE_SYSTEM_PROCESSOR}})
endif()
include(CPack)
