// SPDX-License-Identifier: MIT
// What the benchmarks run, each as a record of static functions so that one template
// drives them all with the same harness code: the library, the floor of its design, and
// the getters a host could use instead. Every call goes to another shared object
// through the PLT.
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
