// SPDX-License-Identifier: MIT
// Thread-local storage layer: the only contract between the registry and the system's thread keys.
//
// Conventions, for every operation below:
//   * A key is a plain uint32_t exactly as the system hands it out; 0 is an ordinary key here.
//   * Key creation reports failure as InvalidTlsKey; deletion and stores report it as false.
//   * The system's error number is dropped: nothing here sets, reads or preserves errno
//     on purpose, logs, or throws.
// Every operation may be called from any thread; stores and reads touch only the calling
// thread's slot. The layer keeps no state of its own but which thread library it calls.
#pragma once

#include <stdint.h>

namespace vexatls {

// Returned by CreateTlsKey when the system refuses a key (for example, all keys in use).
constexpr uint32_t InvalidTlsKey = 0xFFFFFFFFu;

// Called by the thread library at the end of each thread whose slot under the key is
// non-null, with that slot value; the slot has already been cleared when it runs.
using TlsKeyDestructor = void (*)(void* value);

// Creates a key whose destructor is `destructor`. Returns the key, or InvalidTlsKey.
uint32_t CreateTlsKey(TlsKeyDestructor destructor);

// Releases `key`. Returns false if the system reports an error (e.g. an unknown key).
bool DeleteTlsKey(uint32_t key);

// Stores `value` in the calling thread's slot under `key`. Returns false on error.
bool SetTlsValue(uint32_t key, void* value);

// Returns the calling thread's slot value under `key`; null if it never stored one.
void* GetTlsValue(uint32_t key);

// Finds a thread library's key functions through `lookup(scope, name)` (dlsym and a
// handle) and uses them from now on in place of the ones this copy is linked with; keeps
// those unless all four are found. Only at load, before any key exists. For a copy with
// a C library of its own (loaded into a namespace of its own with dlmopen): every thread
// ends in the C library that started it, which runs only the destructors of keys made
// through its own functions, and stores of two C libraries under the same key number
// meet in the same thread slot.
using TlsSymbolLookup = void* (*)(void* scope, const char* name);
bool UseTlsThreadLibrary(TlsSymbolLookup lookup, void* scope);

// Exit hook for hosts that report a thread-local-storage exit. Per-thread clean-up at
// thread end already happens through key destructors here, so it ignores `value`.
void TlsExitHook(void* value);

}  // namespace vexatls
