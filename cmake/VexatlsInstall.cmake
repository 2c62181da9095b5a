# SPDX-License-Identifier: MIT
# Installation: the library in the multiarch library folder, the headers, a CMake package
# (find_package(vexatls CONFIG) -> vexatls::vexatls), a pkg-config file and the manual
# pages of the six functions. Nothing here belongs to one distribution: what only the
# Debian packages need is installed by debian/.
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/VexatlsVersionFile.cmake)

set(VEXATLS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexatls)
install(TARGETS vexatls EXPORT vexatlsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/vexatls.h ${PROJECT_SOURCE_DIR}/include/vexatls.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT vexatlsTargets NAMESPACE vexatls::
  DESTINATION ${VEXATLS_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vexatlsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vexatlsConfig.cmake INSTALL_DESTINATION ${VEXATLS_CMAKE_DIR})
vexatls_write_version_file(${PROJECT_BINARY_DIR}/vexatlsConfigVersion.cmake ${PROJECT_VERSION})
install(FILES ${PROJECT_BINARY_DIR}/vexatlsConfig.cmake ${PROJECT_BINARY_DIR}/vexatlsConfigVersion.cmake
  DESTINATION ${VEXATLS_CMAKE_DIR} COMPONENT development)

# The .pc file finds the prefix from where it lies, so an installed tree can move.
file(RELATIVE_PATH VEXATLS_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VEXATLS_PC_TO_PREFIX "${VEXATLS_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vexatls.pc.in ${PROJECT_BINARY_DIR}/vexatls.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vexatls.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

set(VEXATLS_MAN_PAGES AddThreadObject FindThreadObject DeleteThreadObject FreeThreadObjects
  GetNextId OnTlsExit)
list(TRANSFORM VEXATLS_MAN_PAGES REPLACE "(.+)" "${PROJECT_SOURCE_DIR}/man/\\1.3")
install(FILES ${VEXATLS_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
