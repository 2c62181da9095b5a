// SPDX-License-Identifier: MIT
// What the benchmarks compare the library with, built as a shared object of its own in
// the same way as the library and called the same way (through the PLT):
//   * the floor of the library's design: pthread_getspecific and a
//     std::map<uint32_t, Record*> with one heap record per entry, a bare atomic counter;
//   * what a host could use instead: pthread_getspecific alone, a C++ thread_local,
//     Boost.Thread's thread_specific_ptr.
#pragma once

#include <stdint.h>

#define BASELINE_API __attribute__((visibility("default")))

extern "C" {

typedef void (*BaselineCleanup)(void* object);

BASELINE_API void FloorSetUp(void);
BASELINE_API int32_t FloorAdd(uint32_t id, void* object, BaselineCleanup cleanup);
BASELINE_API void* FloorFind(uint32_t id);
BASELINE_API int32_t FloorDelete(uint32_t id);
BASELINE_API void FloorFree(void);
BASELINE_API uint32_t FloorNextId(void);

BASELINE_API void PthreadSet(void* value);
BASELINE_API void* PthreadGet(void);
BASELINE_API void ThreadLocalSet(void* value);
BASELINE_API void* ThreadLocalGet(void);
BASELINE_API void* BoostTspGet(void);
BASELINE_API void BoostTspReset(void* value);

}  // extern "C"
