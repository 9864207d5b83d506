# The Debian packages `cpack -G DEB` makes, split as a distribution splits a library:
#   libzrqsmiface2      the library (component library); Multi-Arch: same, so the packages of
#                       several architectures install side by side
#   libzrqsmiface-dev   headers, the link for -lzrqsmiface, CMake package, pkg-config file
#   zrqsm               the tool with its man page, bash completion, unit and JSON schemas
#   zrqsmiface-crashlog-standin  the crash-log library for machines without the platform's;
#                       it provides libcrashlog1, which the library depends on
# Each comes stripped, its debug symbols in a -dbgsym package beside it. The key directory
# (component keyfile) is in none of them: the library's postinst makes it (docs/packaging.md).
set(ZRQSM_PACKAGE_MAINTAINER "zrqsmiface developers <zrqsmiface@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")
set(ZRQSM_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages (the part after the '-')")

set(CPACK_PACKAGE_NAME zrqsmiface)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package has a summary of its own (below); CPack puts the project's summary before it unless
# that is CPack's default one.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_PACKAGE_NAME} built using CMake")
set(CPACK_PACKAGE_CONTACT "${ZRQSM_PACKAGE_MAINTAINER}")
# The packages install under the same prefix as `cmake --install`, so the library lands where
# key_path.cmake lined it up with the key path.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development tool crashlog)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZRQSM_DEBIAN_REVISION})
set(zrqsm_debian_version ${PROJECT_VERSION}-${ZRQSM_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack strips each binary after copying its debug symbols out; with the target's own tools, which
# a cross build needs.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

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

# name, section, Multi-Arch, summary, and the longer description of each component's package.
# dpkg-shlibdeps cannot look at a cross build's binaries, so the dependencies are named here.
set(zrqsm_library_package libzrqsmiface2 libs same
    "shared memory regions under a cross-process readers-writer lock"
    "Lets processes share System V shared memory under a readers-writer lock that\nworks across processes, with a trace of who waits for and who holds the lock.")
set(zrqsm_library_depends "libc6, libgcc-s1, libstdc++6, libcrashlog1")
set(zrqsm_development_package libzrqsmiface-dev libdevel same
    "shared memory regions under a readers-writer lock (development files)"
    "The C header, the C++ interface, the CMake package and the pkg-config file\nof libzrqsmiface.")
set(zrqsm_development_depends "libzrqsmiface2 (= ${zrqsm_debian_version})")
set(zrqsm_tool_package zrqsm admin foreign
    "inspects and recovers the shared memory regions of libzrqsmiface"
    "Shows which process waits for or holds the lock of a region, finds regions\nleft stuck by crashed processes and recovers them, with bash completion and\na systemd unit for the recovery.")
set(zrqsm_tool_depends "libc6, libgcc-s1, libstdc++6, libzrqsmiface2 (>= ${PROJECT_VERSION})")
set(zrqsm_crashlog_package zrqsmiface-crashlog-standin libs same
    "stand-in for the platform's crash-log library"
    "Appends the crash-log dumps of libzrqsmiface to /var/log/crashlog (or the file\nCRASHLOG_FILE names) on machines without the platform's crash-log library,\nsuch as build machines.")
set(zrqsm_crashlog_depends "libc6")

# Every package carries its copyright file and its changelog in its doc folder; `cmake --install`
# leaves them out (EXCLUDE_FROM_ALL), they are the packages' own.
# The changelog's date is the last commit's (or SOURCE_DATE_EPOCH's), so that the packages of
# every architecture, made from one tree, hold the same file, as Multi-Arch: same asks.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE zrqsm_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE zrqsm_git_failed)
  if(NOT zrqsm_git_failed)
    set(ENV{SOURCE_DATE_EPOCH} ${zrqsm_commit_time})
  endif()
endif()
string(TIMESTAMP zrqsm_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component library development tool crashlog)
  list(GET zrqsm_${component}_package 0 name)
  list(GET zrqsm_${component}_package 1 section)
  list(GET zrqsm_${component}_package 2 multiarch)
  list(GET zrqsm_${component}_package 3 summary)
  list(GET zrqsm_${component}_package 4 long)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section})
  list(APPEND zrqsm_multiarch "${name}=${multiarch}")
  set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${zrqsm_${component}_depends}")
  set(CPACK_COMPONENT_${upper}_DESCRIPTION "${summary}\n${long}")

  set(doc ${PROJECT_BINARY_DIR}/debian/${name})
  file(MAKE_DIRECTORY ${doc})
  file(WRITE ${doc}/changelog.Debian
       "${name} (${zrqsm_debian_version}) unstable; urgency=medium\n\n"
       "  * Release ${PROJECT_VERSION}; its changes are in CHANGELOG.md of the sources.\n\n"
       " -- ${ZRQSM_PACKAGE_MAINTAINER}  ${zrqsm_changelog_date}\n")
  execute_process(COMMAND gzip -9 -n -f ${doc}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${doc}/changelog.Debian.gz ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_CRASHLOG_PACKAGE_PROVIDES libcrashlog1)
# The library's postinst makes the key directory and its postrm removes it at the last purge.
# The packages with a shared library activate the ldconfig trigger, as Debian's all do.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_CRASHLOG_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
foreach(script postinst postrm)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/libzrqsmiface2.${script}.in
                 ${PROJECT_BINARY_DIR}/debian/libzrqsmiface2/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
       ${PROJECT_BINARY_DIR}/debian/libzrqsmiface2/${script})
endforeach()
# What CPack of CMake 3.25 leaves out or gets wrong is put right afterwards.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/finish_packages.cmake)
set(CPACK_ZRQSM_MULTIARCH "${zrqsm_multiarch}")
include(CPack)
