// SPDX-License-Identifier: MIT
// The six exported functions.
#include <stdint.h>

#include <atomic>

#include "registry/lifecycle.h"
#include "registry/thread_object_key.h"
#include "registry/thread_object_map.h"
#include "tls/tls.h"
#include "vexatls.h"

namespace vexatls {

namespace {

// A whole cache line to itself: threads drawing ids must not keep taking away the line
// that every lookup reads the key and the shutdown flag from.
struct alignas(64) PaddedCounter {
  std::atomic<uint32_t> value{0};
};
PaddedCounter IdCounter;

bool IsShutDown() { return ShutdownFlag.load(std::memory_order_acquire); }

// The same test for a lookup, in one compare of the flag in memory where the compiler
// would load it into a register first. A lookup reads only its own thread's table, so it
// needs no ordering with the shutdown step's writes: only the flag's value.
bool IsShutDownForLookup() {
#if defined(__i386__) || defined(__x86_64__)
  bool shut_down;
  asm("cmpb $0, %1" : "=@ccne"(shut_down) : "m"(*reinterpret_cast<const volatile uint8_t*>(&ShutdownFlag)));
  return shut_down;
#else
  return ShutdownFlag.load(std::memory_order_relaxed);
#endif
}

}  // namespace

}  // namespace vexatls

using namespace vexatls;

// A store and a delete read the thread's pointer as a lookup does: NoThreadObjectMap has
// no array, so only ids outside the array ask whether the thread has a table.
int32_t AddThreadObject(uint32_t id, void* object, ThreadObjectCleanup cleanup) {
  if (IsShutDown()) return 0;
  ThreadObjectMap* table = CurrentThreadObjectMap.table;
  if (__builtin_expect(id >= table->array.capacity, 0) && table == &NoThreadObjectMap) {
    table = MakeThreadObjectMap();
    // Without a table nothing can be stored; 0 is kept to mean "shut down".
    if (table == nullptr) return IsShutDown() ? 0 : 1;
  }
  StoreThreadObject(table, id, object, cleanup);
  return 1;
}

void* FindThreadObject(uint32_t id) {
  if (IsShutDownForLookup()) return nullptr;
  // Never null: without a table of its own, a thread's pointer holds NoThreadObjectMap,
  // with no array and the shared empty index, so that the lookup misses and makes
  // nothing (a lookup leaves nothing behind at a thread's very end, and suits a signal
  // handler). Only while the thread's first table is being stored in its slot does the
  // slot hold a table that the pointer does not yet; it holds nothing then.
  return LookUpThreadObject(CurrentThreadObjectMap.table, id);
}

int32_t DeleteThreadObject(uint32_t id) {
  if (IsShutDown()) return 0;
  ThreadObjectMap* table = CurrentThreadObjectMap.table;
  if (__builtin_expect(id >= table->array.capacity, 0) && table == &NoThreadObjectMap) {
    table = FindThreadObjectMapInSlot();
    if (table == nullptr) return IsShutDown() ? 0 : 1;
  }
  RemoveThreadObject(table, id);  // may free the table
  return 1;
}

void FreeThreadObjects(void) {
  if (IsShutDown()) return;
  ThreadObjectMap* table = FindThreadObjectMap();
  if (table == nullptr) return;
  DropCallingThreadObjects(table);
}

uint32_t GetNextId(void) { return IdCounter.value.fetch_add(1, std::memory_order_relaxed); }

void OnTlsExit(void* value) { TlsExitHook(value); }
