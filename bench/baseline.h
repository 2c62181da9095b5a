// SPDX-License-Identifier: MIT
// What the benchmarks compare the library with, built as a shared object of its own in
// the same way as the library and called the same way (through the PLT):
//   * the floor of the library's design: pthread_getspecific and a
//     std::map<uint32_t, Record*> with one heap record per entry, a bare atomic counter;
//   * what a host could use instead: pthread_getspecific alone, a C++ thread_local,
//     Boost.Thread's thread_specific_ptr; for a thread with many objects, one pthread key
//     or one C++ thread_local per object (many_objects.cpp);
//   * a slot-array peer, the way the fastest per-thread registries work, and the
//     thread-local read limit, the least any lookup through a thread-local pointer costs
//     (slot_array.cpp);
//   * a hash-table peer, an open-addressing table for any 32-bit id (hash_table.cpp).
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

// The slot-array peer: a plain per-thread array of {object, clean-up} indexed by id,
// grown by doubling (never below 64 slots) to hold the largest id stored, reached through
// a __thread pointer; clean-ups run in ascending id order at FreeSlotArrayObjects and at
// thread end. Add returns 0 when the array cannot grow, otherwise 1.
BASELINE_API int32_t AddSlotArrayObject(uint32_t id, void* object, BaselineCleanup cleanup);
BASELINE_API void* FindSlotArrayObject(uint32_t id);
BASELINE_API int32_t DeleteSlotArrayObject(uint32_t id);
BASELINE_API void FreeSlotArrayObjects(void);

// The hash-table peer: a per-thread open-addressing table in one allocation, the keys
// (32-bit ids) apart from the values ({object, clean-up}), linear probing from a
// multiplicative hash of the id, a power-of-two capacity (never below 16) that doubles
// when a new id would fill it past three quarters, deletes that move the later ids of a
// run back (no tombstones), reached through a __thread pointer; clean-ups run in
// ascending id order (the ids collected and sorted) at FreeHashTableObjects and at
// thread end. Add returns 0 when the table cannot grow, otherwise 1.
BASELINE_API int32_t AddHashTableObject(uint32_t id, void* object, BaselineCleanup cleanup);
BASELINE_API void* FindHashTableObject(uint32_t id);
BASELINE_API int32_t DeleteHashTableObject(uint32_t id);
BASELINE_API void FreeHashTableObjects(void);

// The thread-local read limit: reads a __thread pointer and returns the value it points
// to, taking an id (ignored) as FindThreadObject does. Set stores that value and must come
// first on each thread.
BASELINE_API void SetThreadLocalLimitValue(void* value);
BASELINE_API void* ReadThreadLocalLimit(uint32_t ignored_id);

// A thread's many objects without a registry: ManyObjectCount pthread keys, each with
// the clean-up given to SetUpPthreadKeys as its destructor, or ManyObjectCount C++
// thread_locals, each of a type whose destructor runs the clean-up stored with it.
// glibc gives a process 1,024 keys in all: SetUpPthreadKeys makes as many of the
// ManyObjectCount as it can while leaving 16 for the rest of the process, and returns
// how many; SetPthreadKeyObject stores into key `index` modulo that number.
enum { ManyObjectCount = 1024 };
BASELINE_API uint32_t SetUpPthreadKeys(BaselineCleanup destructor);
BASELINE_API void SetPthreadKeyObject(uint32_t index, void* object);
BASELINE_API void SetThreadLocalObject(uint32_t index, void* object, BaselineCleanup cleanup);

}  // extern "C"
