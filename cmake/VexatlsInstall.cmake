# SPDX-License-Identifier: MIT
# Installation: the library in the multiarch library folder, the header, a CMake package
# (find_package(vexatls CONFIG) -> vexatls::vexatls) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(VEXATLS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexatls)
install(TARGETS vexatls EXPORT vexatlsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(FILES include/vexatls.h include/vexatls.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT vexatlsTargets NAMESPACE vexatls::
  DESTINATION ${VEXATLS_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/vexatlsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vexatlsConfig.cmake INSTALL_DESTINATION ${VEXATLS_CMAKE_DIR})
# The version file also refuses a package built for the other word size.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vexatlsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vexatlsConfig.cmake ${PROJECT_BINARY_DIR}/vexatlsConfigVersion.cmake
  DESTINATION ${VEXATLS_CMAKE_DIR} COMPONENT development)

# The .pc file finds the prefix from where it lies, so an installed tree can move.
file(RELATIVE_PATH VEXATLS_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VEXATLS_PC_TO_PREFIX "${VEXATLS_PC_TO_PREFIX}")
configure_file(cmake/vexatls.pc.in ${PROJECT_BINARY_DIR}/vexatls.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vexatls.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
