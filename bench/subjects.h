// SPDX-License-Identifier: MIT
// What the benchmarks run, each as a record of static functions so that one template
// drives them all with the same harness code: the library, the floor of its design, the
// slot-array and hash-table peers and the thread-local read limit, and what a host could
// use instead. Every call goes to another shared object through the PLT.
#pragma once

#include <stdint.h>

#include "baseline.h"
#include "vexatls.h"

struct Library {
  static int32_t Add(uint32_t id, void* object, ThreadObjectCleanup cleanup) {
    return AddThreadObject(id, object, cleanup);
  }
  static void* Find(uint32_t id) { return FindThreadObject(id); }
  static int32_t Delete(uint32_t id) { return DeleteThreadObject(id); }
  static void Free() { FreeThreadObjects(); }
  static uint32_t NextId() { return GetNextId(); }
};

struct Floor {
  static int32_t Add(uint32_t id, void* object, ThreadObjectCleanup cleanup) {
    return AddFloorObject(id, object, cleanup);
  }
  static void* Find(uint32_t id) { return FindFloorObject(id); }
  static int32_t Delete(uint32_t id) { return DeleteFloorObject(id); }
  static void Free() { FreeFloorObjects(); }
  static uint32_t NextId() { return GetFloorNextId(); }
};

struct SlotArrayPeer {
  static int32_t Add(uint32_t id, void* object, ThreadObjectCleanup cleanup) {
    return AddSlotArrayObject(id, object, cleanup);
  }
  static void* Find(uint32_t id) { return FindSlotArrayObject(id); }
  static int32_t Delete(uint32_t id) { return DeleteSlotArrayObject(id); }
  static void Free() { FreeSlotArrayObjects(); }
};

struct HashTablePeer {
  static int32_t Add(uint32_t id, void* object, ThreadObjectCleanup cleanup) {
    return AddHashTableObject(id, object, cleanup);
  }
  static void* Find(uint32_t id) { return FindHashTableObject(id); }
  static int32_t Delete(uint32_t id) { return DeleteHashTableObject(id); }
  static void Free() { FreeHashTableObjects(); }
};

// One value per thread whatever the id, read through a thread-local pointer: the least a
// lookup can cost. Add stores it, Find ignores the id it is passed.
struct ThreadLocalLimit {
  static int32_t Add(uint32_t, void* object, ThreadObjectCleanup) {
    SetThreadLocalLimitValue(object);
    return 1;
  }
  static void* Find(uint32_t id) { return ReadThreadLocalLimit(id); }
  static void Free() { SetThreadLocalLimitValue(nullptr); }
};

// One value per thread whatever the id: Add stores it, Find ignores the id it is passed.
struct PthreadGetspecific {
  static int32_t Add(uint32_t, void* object, ThreadObjectCleanup) {
    SetPthreadValue(object);
    return 1;
  }
  static void* Find(uint32_t id) { return GetPthreadValue(id); }
  static void Free() { SetPthreadValue(nullptr); }
};

struct ThreadLocal {
  static int32_t Add(uint32_t, void* object, ThreadObjectCleanup) {
    SetThreadLocalValue(object);
    return 1;
  }
  static void* Find(uint32_t id) { return GetThreadLocalValue(id); }
  static void Free() { SetThreadLocalValue(nullptr); }
};

// Ids here are indices, below TspPointerCount, of the baseline's pointers.
struct ThreadSpecificPtr {
  static int32_t Add(uint32_t index, void* object, ThreadObjectCleanup) {
    ResetTspValue(index, object);
    return 1;
  }
  static void* Find(uint32_t index) { return GetTspValue(index); }
  static void Free() {
    for (uint32_t index = 0; index < TspPointerCount; ++index) ResetTspValue(index, nullptr);
  }
};

// A thread's objects without a registry, ids below ManyObjectCount: one pthread key each
// (SetUpPthreadKeys first), or one C++ thread_local each.
struct PthreadKeys {
  static int32_t Add(uint32_t index, void* object, ThreadObjectCleanup) {
    SetPthreadKeyObject(index, object);
    return 1;
  }
};

struct ThreadLocals {
  static int32_t Add(uint32_t index, void* object, ThreadObjectCleanup cleanup) {
    SetThreadLocalObject(index, object, cleanup);
    return 1;
  }
};

// A thread that stores nothing: what creating, ending and joining it costs alone.
struct NoObjects {
  static int32_t Add(uint32_t, void*, ThreadObjectCleanup) { return 1; }
};
