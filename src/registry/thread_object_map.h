// The per-thread table of thread objects and the process-wide key that reaches it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>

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

// The key under which each thread's slot holds its table; 0 until published, and the
// published key is never 0.
extern std::atomic<uint32_t> ThreadObjectKey;

// Returns the calling thread's table, creating the key and the table when missing.
// Returns null when no key can be created or the new table cannot be stored.
ThreadObjectMap* GetThreadObjectMap();

// Returns the calling thread's table if it has one; creates nothing.
ThreadObjectMap* FindThreadObjectMap();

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
