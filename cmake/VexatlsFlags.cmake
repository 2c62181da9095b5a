# SPDX-License-Identifier: MIT
# Warning and hardening flags shared by every target of the project.
#
# Hardening follows what Debian builds libraries with: stack protector, fortified libc
# calls when optimising, full RELRO with immediate binding, and a non-executable stack.
# A _FORTIFY_SOURCE level that the flags already carry (a packager's, e.g. from
# dpkg-buildflags) is kept as it is.
string(TOUPPER "${CMAKE_BUILD_TYPE}" VEXATLS_BUILD_TYPE)
set(VEXATLS_FORTIFY ON)
foreach(lang C CXX)
  if("${CMAKE_${lang}_FLAGS} ${CMAKE_${lang}_FLAGS_${VEXATLS_BUILD_TYPE}}" MATCHES "_FORTIFY_SOURCE")
    set(VEXATLS_FORTIFY OFF)
  endif()
endforeach()

add_library(vexatls_flags INTERFACE)
target_compile_options(vexatls_flags INTERFACE
  -Wall -Wextra
  $<$<BOOL:${VEXATLS_WERROR}>:-Werror>
  -fstack-protector-strong
  # _FORTIFY_SOURCE needs optimisation and warns without it; -U first in case the compiler
  # defines a level of its own.
  $<$<AND:$<BOOL:${VEXATLS_FORTIFY}>,$<CONFIG:Release,RelWithDebInfo,MinSizeRel>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
target_link_options(vexatls_flags INTERFACE
  -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)

if(VEXATLS_SANITIZE)
  # Every target is instrumented, the library and its hosts alike, and any report fails.
  target_compile_options(vexatls_flags INTERFACE
    -fsanitize=${VEXATLS_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(vexatls_flags INTERFACE -fsanitize=${VEXATLS_SANITIZE})
endif()

# How a shared object of ours is built: hidden symbols, internal references bound inside
# the object (never through the PLT or GOT), and link-time optimisation so that the thin
# TLS layer, a unit of its own, inlines into the lookup path. The benchmarks build their
# baseline the same way. CMAKE_INTERPROCEDURAL_OPTIMIZATION, when set (a packager's
# -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF), decides instead.
if(DEFINED CMAKE_INTERPROCEDURAL_OPTIMIZATION)
  set(VEXATLS_IPO ${CMAKE_INTERPROCEDURAL_OPTIMIZATION})
else()
  include(CheckIPOSupported)
  check_ipo_supported(RESULT VEXATLS_IPO LANGUAGES CXX)
endif()
# x86 (i386 and x86_64) is where GCC spells TLS descriptors -mtls-dialect=gnu2.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  set(VEXATLS_X86 ON)
else()
  set(VEXATLS_X86 OFF)
endif()
function(vexatls_shared_object_properties target)
  target_compile_options(${target} PRIVATE
    -fno-semantic-interposition
    # The tree searches are short loops: aligned, their cost no longer shifts by up to a
    # fifth with wherever the linker happens to place them.
    $<$<CXX_COMPILER_ID:GNU>:-falign-loops=32 -falign-jumps=16>
    # Unique symbols would mark the object as never unloadable (clang makes none).
    $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>
    # Thread-locals through TLS descriptors: one short call that returns the offset
    # wherever the loader can place them in static TLS, and dlopen never fails for want
    # of that space (docs/benchmarks.md compares it with initial-exec). Other
    # architectures keep their compiler's default dialect.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:${VEXATLS_X86}>>:-mtls-dialect=gnu2>)
  set_target_properties(${target} PROPERTIES
    INTERPROCEDURAL_OPTIMIZATION ${VEXATLS_IPO}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
