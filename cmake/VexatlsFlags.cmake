# Warning and hardening flags shared by every target of the project.
#
# Hardening follows what Debian builds libraries with: stack protector, fortified libc
# calls when optimising, full RELRO with immediate binding, and a non-executable stack.

add_library(vexatls_flags INTERFACE)
target_compile_options(vexatls_flags INTERFACE
  -Wall -Wextra
  $<$<BOOL:${VEXATLS_WERROR}>:-Werror>
  -fstack-protector-strong
  # _FORTIFY_SOURCE needs optimisation and warns without it.
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
target_link_options(vexatls_flags INTERFACE
  -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)

if(VEXATLS_SANITIZE)
  # Every target is instrumented, the library and its hosts alike, and any report fails.
  target_compile_options(vexatls_flags INTERFACE
    -fsanitize=${VEXATLS_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(vexatls_flags INTERFACE -fsanitize=${VEXATLS_SANITIZE})
endif()
