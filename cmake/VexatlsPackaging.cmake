# SPDX-License-Identifier: MIT
# Debian packages through CPack: libvexatls (the shared library) and libvexatls-dev (the
# headers, the CMake package and the pkg-config file), for the architecture of the
# build. `cpack -G DEB` in a build folder makes both.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VEXATLS_DEB_ARCH i386)
else()
  set(VEXATLS_DEB_ARCH amd64)
endif()
set(VEXATLS_DEB_VERSION ${PROJECT_VERSION}-1)

foreach(package libvexatls libvexatls-dev)
  if(package STREQUAL libvexatls)
    set(component runtime)
  else()
    set(component development)
  endif()
  install(FILES cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component})
  set(changelog ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian.gz)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian/${package})
  # gzip -9n: maximal compression and no time stamp, as Debian requires.
  add_custom_command(OUTPUT ${changelog}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog VERBATIM)
  list(APPEND VEXATLS_CHANGELOGS ${changelog})
  install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component})
endforeach()
add_custom_target(vexatls_debian_changelogs ALL DEPENDS ${VEXATLS_CHANGELOGS})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexatls)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below starts with its own synopsis line; no shared one.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VEXATLS_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The vexatls developers <developers@vexatls.org>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vexatls.org")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvexatls)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "per-thread registries of thread objects
Gives every thread of a process its own table of opaque objects stored
under 32-bit ids, each with a clean-up function that runs on that thread
when the object is deleted, dropped, or left behind at the thread's end.")
# The library's folder is in ld.so's cache: refresh it when the package comes or goes.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvexatls-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvexatls (= ${VEXATLS_DEB_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "per-thread registries of thread objects (development files)
The C and C++ headers, the CMake package (find_package(vexatls CONFIG))
and the pkg-config file for libvexatls.")

include(CPack)
