// SPDX-License-Identifier: MIT
// Thread-local storage layer over POSIX thread-specific data.
#include "tls/tls.h"

#include <pthread.h>  // pthread_key_create, pthread_key_delete, pthread_{get,set}specific

#include <type_traits>

namespace vexatls {

// Keys cross this layer as uint32_t; that is lossless only while pthread_key_t is an
// unsigned 32-bit integer, as it is with glibc on every architecture we build for.
static_assert(std::is_same<pthread_key_t, unsigned int>::value && sizeof(pthread_key_t) == 4,
              "pthread_key_t must be a 32-bit unsigned integer");

uint32_t CreateTlsKey(TlsKeyDestructor destructor) {
  pthread_key_t key;
  if (pthread_key_create(&key, destructor) != 0) return InvalidTlsKey;
  return key;
}

bool DeleteTlsKey(uint32_t key) { return pthread_key_delete(key) == 0; }

bool SetTlsValue(uint32_t key, void* value) { return pthread_setspecific(key, value) == 0; }

void* GetTlsValue(uint32_t key) { return pthread_getspecific(key); }

void TlsExitHook(void* /*value*/) {}

}  // namespace vexatls
