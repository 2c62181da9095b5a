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

}  // namespace

}  // namespace vexatls

using namespace vexatls;

int32_t AddThreadObject(uint32_t id, void* object, ThreadObjectCleanup cleanup) {
  if (IsShutDown()) return 0;
  ThreadObjectMap* table = GetThreadObjectMap();
  // Without a table nothing can be stored; 0 is kept to mean "shut down".
  if (table == nullptr) return IsShutDown() ? 0 : 1;
  StoreThreadObject(table, id, object, cleanup);
  return 1;
}

void* FindThreadObject(uint32_t id) {
  if (IsShutDown()) return nullptr;
  ThreadObjectMap* table = FindThreadObjectMapForLookup();
  if (table == nullptr) return nullptr;  // nothing stored: a lookup makes no table
  return LookUpThreadObject(table, id);
}

int32_t DeleteThreadObject(uint32_t id) {
  if (IsShutDown()) return 0;
  ThreadObjectMap* table = FindThreadObjectMap();
  if (table == nullptr) return IsShutDown() ? 0 : 1;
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
