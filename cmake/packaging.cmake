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
install(FILES ${PROJECT_BINARY_DIR}/zrqsmiface.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The package installs under the same prefix as `cmake --install`, so the library lands where
# key_path.cmake lined it up with the key path.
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
# One package per component: the library with its tool and development files, and the
# crash-log stand-in, which a device image with the platform's crash log leaves out.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ZRQSMIFACE_PACKAGE_NAME zrqsmiface)
set(CPACK_DEBIAN_CRASHLOG_PACKAGE_NAME zrqsmiface-crashlog-standin)
set(CPACK_DEBIAN_CRASHLOG_DESCRIPTION "Stand-in for the platform's crash-log library")
# The architecture is the target's, not the build machine's; CMake knows the target's multiarch
# triplet from the compiler.
set(zrqsm_debian_arch_x86_64-linux-gnu amd64)
set(zrqsm_debian_arch_i386-linux-gnu i386)
set(zrqsm_debian_arch_aarch64-linux-gnu arm64)
set(zrqsm_debian_arch_arm-linux-gnueabihf armhf)
set(zrqsm_debian_arch_arm-linux-gnueabi armel)
if(DEFINED zrqsm_debian_arch_${CMAKE_LIBRARY_ARCHITECTURE})
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${zrqsm_debian_arch_${CMAKE_LIBRARY_ARCHITECTURE}})
endif()
include(CPack)
