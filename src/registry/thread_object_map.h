// SPDX-License-Identifier: MIT
// The per-thread table of thread objects and the process-wide key that reaches it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>

#include "tls/tls.h"
#include "vexatls.h"

namespace vexatls {

// One stored object; one heap allocation per entry.
struct ThreadObjectRecord {
  void* object;                 // the host's value; never dereferenced, null means none
  ThreadObjectCleanup cleanup;  // may be null
};

struct ThreadObjectEntry {
  // Null when the entry holds no object: its record could not be allocated, or it has
  // already been handed to its clean-up by a pass that is still under way.
  ThreadObjectRecord* record;
  // Value of ThreadObjectMap::passes when the record was attached. A clean-up pass only
  // takes entries attached before it began, so what clean-ups store waits for the next.
  uint32_t pass;
};

// One thread's table, ordered by unsigned id; reached only by its own thread.
struct ThreadObjectMap {
  std::map<uint32_t, ThreadObjectEntry> entries;
  size_t live = 0;       // entries whose record is not null
  uint32_t passes = 0;   // clean-up passes begun on this table
  uint32_t walkers = 0;  // passes under way; a clean-up can start a nested one
  uint32_t rounds = 0;   // calls of the key destructor at thread end
};

// The key under which each thread's slot holds its table; 0 until published (and again
// after shutdown, when the table functions must find no table). A published key is
// never 0.
extern std::atomic<uint32_t> ThreadObjectKey;

// The slow path of GetThreadObjectMap: publishes the key if there is none yet, then
// makes the calling thread's table if it has none. Null when either cannot be done, or
// when the registry has shut down.
[[gnu::cold]] ThreadObjectMap* CreateThreadObjectMap();

// Returns the calling thread's table, creating the key and the table when missing.
// Returns null when no key can be created or the new table cannot be stored. After the
// first call on a thread this is one load of the key and one slot read.
inline ThreadObjectMap* GetThreadObjectMap() {
  const uint32_t key = ThreadObjectKey.load(std::memory_order_acquire);
  if (key != 0) {
    if (void* table = GetTlsValue(key)) return static_cast<ThreadObjectMap*>(table);
  }
  return CreateThreadObjectMap();
}

// Returns the calling thread's table if it has one; creates nothing.
inline ThreadObjectMap* FindThreadObjectMap() {
  const uint32_t key = ThreadObjectKey.load(std::memory_order_acquire);
  return key == 0 ? nullptr : static_cast<ThreadObjectMap*>(GetTlsValue(key));
}

// Frees the record, then hands its object to its clean-up if both are non-null. The
// record goes first so that nothing is left to free if the clean-up throws.
void RunCleanupRecord(ThreadObjectRecord* record);

// Runs one clean-up pass: hands every object stored before the pass began to its
// clean-up, in ascending id order, each after taking it out of the table.
void RunCleanupPass(ThreadObjectMap* table);

// Frees the table with its entries and any records left, calling no clean-up.
void ReleaseThreadObjectMap(ThreadObjectMap* table);

// Key destructor, run by the thread library on the ending thread with its table.
void DestroyThreadObjectMap(void* table);

}  // namespace vexatls
