// SPDX-License-Identifier: MIT
// The calling thread's stack, as the thread library knows it.
#include "registry/thread_stack.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

namespace vexatls {

bool AreOnThreadStack(const void* a, const void* b) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return false;
  void* base = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attributes, &base, &size) == 0;
  pthread_attr_destroy(&attributes);
  if (!known) return false;
  const auto low = reinterpret_cast<uintptr_t>(base);
  const auto within = [&](const void* address) {
    return reinterpret_cast<uintptr_t>(address) - low < size;
  };
  return within(a) && within(b);
}

}  // namespace vexatls
