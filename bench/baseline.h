// SPDX-License-Identifier: MIT
// What the benchmarks compare the library with, built as a shared object of its own in
// the same way as the library and called the same way (through the PLT):
//   * the floor of the library's design: pthread_getspecific and a
//     std::map<uint32_t, Record*> with one heap record per entry, a bare atomic counter;
//   * what a host could use instead: pthread_getspecific alone, a C++ thread_local,
//     Boost.Thread's thread_specific_ptr.
// The getters take an id, which they ignore (or, for thread_specific_ptr, use to pick one
// of 16 pointers), so that a lookup loop calls them exactly as it calls FindThreadObject.
#pragma once

#include <stdint.h>

#define BASELINE_API __attribute__((visibility("default")))

extern "C" {

typedef void (*BaselineCleanup)(void* object);

BASELINE_API void SetUpFloor(void);
BASELINE_API int32_t AddFloorObject(uint32_t id, void* object, BaselineCleanup cleanup);
BASELINE_API void* FindFloorObject(uint32_t id);
BASELINE_API int32_t DeleteFloorObject(uint32_t id);
BASELINE_API void FreeFloorObjects(void);
BASELINE_API uint32_t GetFloorNextId(void);

BASELINE_API void SetPthreadValue(void* value);
BASELINE_API void* GetPthreadValue(uint32_t ignored_id);
BASELINE_API void SetThreadLocalValue(void* value);
BASELINE_API void* GetThreadLocalValue(uint32_t ignored_id);

// Boost.Thread thread_specific_ptr: TspPointerCount pointers, picked by index.
enum { TspPointerCount = 16 };
BASELINE_API void ResetTspValue(uint32_t index, void* value);
BASELINE_API void* GetTspValue(uint32_t index);

}  // extern "C"
