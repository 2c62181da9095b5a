// SPDX-License-Identifier: MIT
// The per-thread table: storage, cache, clean-up passes and their budget.
#include "registry/thread_object_map.h"

#include <limits.h>  // PTHREAD_DESTRUCTOR_ITERATIONS

namespace vexatls {

namespace {

// Marks a pass as under way for as long as it runs, however it is left. While any pass
// is under way on the thread the table stays allocated.
struct PassScope {
  ThreadObjectMap* table;
  explicit PassScope(ThreadObjectMap* t) : table(t) { ++table->walkers; }
  ~PassScope() { --table->walkers; }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;
};

using EntryIterator = std::map<uint32_t, ThreadObjectEntry>::iterator;

// Takes the entry out of the tree and out of its cache slot, and returns the entry after
// it. Its record is then the caller's, to hand to its clean-up: only now, so that the
// clean-up can neither find the object nor clean it up a second time.
EntryIterator TakeEntry(ThreadObjectMap* table, EntryIterator entry) {
  ThreadObjectCacheSlot& slot = CacheSlotFor(table, entry->first);
  if (slot.id == entry->first) slot.record = nullptr;
  ++table->erasures;
  return table->entries.erase(entry);
}

// Frees the record, then hands its object to its clean-up if both are non-null. The
// record goes first so that nothing is left to free if the clean-up throws.
void RunCleanupRecord(ThreadObjectRecord* record) {
  void* object = record->object;
  ThreadObjectCleanup cleanup = record->cleanup;
  delete record;
  if (object != nullptr && cleanup != nullptr) cleanup(object);
}

// Tells whether a record attached at `attached` was there when pass `pass` began;
// written to stay right when the pass counter wraps.
bool AttachedBefore(uint32_t attached, uint32_t pass) {
  return static_cast<int32_t>(attached - pass) < 0;
}

// Runs one clean-up pass: hands every object stored before the pass began to its
// clean-up, in ascending id order, each after taking it out of the table.
void RunCleanupPass(ThreadObjectMap* table) {
  const uint32_t pass = ++table->passes;
  PassScope scope(table);
  auto& entries = table->entries;
  for (auto it = entries.begin(); it != entries.end();) {
    if (!AttachedBefore(it->second.pass, pass)) {
      ++it;
      continue;
    }
    const uint32_t id = it->first;
    ThreadObjectRecord* record = it->second.record;
    it = TakeEntry(table, it);
    const uint64_t erasures = table->erasures;
    RunCleanupRecord(record);
    // A clean-up that took entries out may have taken the next one: find the place
    // again. Otherwise the iterator is still valid (insertions leave it so).
    if (table->erasures != erasures) it = entries.upper_bound(id);
  }
}

// Passes while objects remain and the budget lasts.
void RunCleanupPasses(ThreadObjectMap* table) {
  while (table->budget != 0 && !table->entries.empty()) {
    --table->budget;
    RunCleanupPass(table);
  }
}

}  // namespace

ThreadObjectMap* CreateThreadObjectMap() {
  const uint32_t key = ObtainThreadObjectKey();
  if (!IsOpenKey(key)) return nullptr;
  if (ThreadObjectMap* table = GetSlotThreadObjectMap(key)) return table;
  auto* table = new ThreadObjectMap;
  if (!AttachThreadObjectMap(key, table)) {
    // A table the slot does not hold could never be found or cleaned up again.
    delete table;
    return nullptr;
  }
  return table;
}

void* LookUpUncachedThreadObject(ThreadObjectMap* table, uint32_t id) {
  const auto it = table->entries.find(id);
  ThreadObjectCacheSlot& slot = CacheSlotFor(table, id);
  slot.id = id;
  slot.record = it == table->entries.end() ? nullptr : it->second.record;
  return slot.record == nullptr ? nullptr : slot.record->object;
}

void StoreUncachedThreadObject(ThreadObjectMap* table, uint32_t id, void* object,
                               ThreadObjectCleanup cleanup) {
  auto& entries = table->entries;
  // lower_bound and a hinted insert: no pair returned through memory on the way.
  const auto place = entries.lower_bound(id);
  ThreadObjectRecord* record;
  if (place != entries.end() && place->first == id) {
    // The object replaced is forgotten, not cleaned up.
    record = place->second.record;
    record->object = object;
    record->cleanup = cleanup;
  } else {
    record = new ThreadObjectRecord{object, cleanup};
    try {
      entries.emplace_hint(place, id, ThreadObjectEntry{record, table->passes});
    } catch (...) {
      delete record;
      throw;
    }
  }
  // Only now that the tree holds the record may the slot say so.
  ThreadObjectCacheSlot& slot = CacheSlotFor(table, id);
  slot.id = id;
  slot.record = record;
}

void RemoveThreadObject(ThreadObjectMap* table, uint32_t id) {
  const ThreadObjectCacheSlot& slot = CacheSlotFor(table, id);
  if (slot.id == id && slot.record == nullptr) return;  // known to hold nothing
  const auto it = table->entries.find(id);
  if (it == table->entries.end()) return;
  // The entry leaves the table before its clean-up runs, so that the clean-up cannot
  // find the object or delete it again.
  ThreadObjectRecord* record = it->second.record;
  TakeEntry(table, it);
  RunCleanupRecord(record);
}

void DropThreadObjects(ThreadObjectMap* table) {
  if (table->walkers == 0) table->budget = PTHREAD_DESTRUCTOR_ITERATIONS;
  RunCleanupPasses(table);
  // Called from a clean-up while a pass is under way: that pass's caller frees the
  // table. Clean-ups that kept storing past the bound: those objects stay stored.
  if (table->walkers != 0 || !table->entries.empty()) return;
  ReleaseCallingThreadObjectMap(ThreadObjectKey.load(std::memory_order_acquire));
}

void EndThreadObjects(ThreadObjectMap* table) {
  if (table->walkers == 0) table->budget = PTHREAD_DESTRUCTOR_ITERATIONS;
  RunCleanupPasses(table);
}

void ReleaseThreadObjectMap(ThreadObjectMap* table) {
  for (auto& entry : table->entries) delete entry.second.record;
  delete table;
}

void ReleaseCallingThreadObjectMap(uint32_t key) {
  if (!IsOpenKey(key)) return;
  ThreadObjectMap* table = GetSlotThreadObjectMap(key);
  if (table == nullptr || table->walkers != 0) return;
  if (!DetachThreadObjectMap(key)) return;
  ReleaseThreadObjectMap(table);
}

}  // namespace vexatls
