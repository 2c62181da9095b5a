# SPDX-License-Identifier: MIT
# The version file of the CMake package. Before 1.0 every minor version is an interface
# of its own (0.2 may break what 0.1 offered), so find_package(vexatls 0.1) takes only
# 0.1.x; from 1.0 on, releases with the same major version are compatible.
include(CMakePackageConfigHelpers)

function(vexatls_write_version_file file version)
  string(REGEX MATCH "^[0-9]+" major "${version}")
  if(major EQUAL 0)
    set(compatibility SameMinorVersion)
  else()
    set(compatibility SameMajorVersion)
  endif()
  # The file also refuses a package built for the other word size.
  write_basic_package_version_file(${file} VERSION ${version} COMPATIBILITY ${compatibility})
endfunction()
