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

namespace {

// The thread library's key functions: the ones this copy is linked with, unless
// UseTlsThreadLibrary found others at load (before any key exists), and fixed from then on.
struct KeyFunctions {
  decltype(&pthread_key_create) create;
  decltype(&pthread_key_delete) remove;
  decltype(&pthread_setspecific) set;
  decltype(&pthread_getspecific) get;
};
KeyFunctions Keys = {pthread_key_create, pthread_key_delete, pthread_setspecific, pthread_getspecific};

}  // namespace

bool UseTlsThreadLibrary(TlsSymbolLookup lookup, void* scope) {
  KeyFunctions found;
  found.create = reinterpret_cast<decltype(found.create)>(lookup(scope, "pthread_key_create"));
  found.remove = reinterpret_cast<decltype(found.remove)>(lookup(scope, "pthread_key_delete"));
  found.set = reinterpret_cast<decltype(found.set)>(lookup(scope, "pthread_setspecific"));
  found.get = reinterpret_cast<decltype(found.get)>(lookup(scope, "pthread_getspecific"));
  if (found.create == nullptr || found.remove == nullptr || found.set == nullptr || found.get == nullptr) {
    return false;
  }
  Keys = found;
  return true;
}

uint32_t CreateTlsKey(TlsKeyDestructor destructor) {
  pthread_key_t key;
  if (Keys.create(&key, destructor) != 0) return InvalidTlsKey;
  return key;
}

bool DeleteTlsKey(uint32_t key) { return Keys.remove(key) == 0; }

bool SetTlsValue(uint32_t key, void* value) { return Keys.set(key, value) == 0; }

void* GetTlsValue(uint32_t key) { return Keys.get(key); }

void TlsExitHook(void* /*value*/) {}

}  // namespace vexatls
