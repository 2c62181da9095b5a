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

# The .pc file is written when the tree is installed, for the prefix it is installed to
# (cmake --install --prefix included). A folder set as an absolute path is written as it
# is; a relative one under ${prefix}. So the file names the folders as they are, and
# pkg-config drops the system ones (-I/usr/include, -L/usr/lib/<multiarch>) from what
# hosts get, as it does for every system library.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VEXATLS_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VEXATLS_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
install(CODE "
  set(VEXATLS_PC_LIBDIR [[${VEXATLS_PC_LIBDIR}]])
  set(VEXATLS_PC_INCLUDEDIR [[${VEXATLS_PC_INCLUDEDIR}]])
  set(PROJECT_DESCRIPTION [[${PROJECT_DESCRIPTION}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" VEXATLS_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/vexatls.pc.in]] [[${PROJECT_BINARY_DIR}/vexatls.pc]] @ONLY)
  " COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/vexatls.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# Section 3: the six functions and ThreadObject<T>; section 7: the overview, vexatls(7).
set(VEXATLS_MAN_PAGES AddThreadObject FindThreadObject DeleteThreadObject FreeThreadObjects
  GetNextId OnTlsExit ThreadObject)
list(TRANSFORM VEXATLS_MAN_PAGES REPLACE "(.+)" "${PROJECT_SOURCE_DIR}/man/\\1.3")
install(FILES ${VEXATLS_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/man/vexatls.7 DESTINATION ${CMAKE_INSTALL_MANDIR}/man7
  COMPONENT development)
