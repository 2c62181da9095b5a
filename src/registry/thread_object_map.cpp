// SPDX-License-Identifier: MIT
// The per-thread table: key publication, lazy creation, clean-up passes and destruction.
#include "registry/thread_object_map.h"

#include <limits.h>  // PTHREAD_DESTRUCTOR_ITERATIONS

#include "registry/thread_end.h"
#include "tls/tls.h"

namespace vexatls {

std::atomic<uint32_t> ThreadObjectKey{NoThreadObjectKey};
__thread ThreadObjectMap* CurrentThreadObjectMap = nullptr;

namespace {

// Set at load, before any thread can reach the registry; read-only afterwards.
ThreadObjectMapCreatedHandler CreatedHandler = nullptr;

// Creates a key that is neither of the two reserved values, or returns InvalidTlsKey.
uint32_t CreateOpenKey() {
  static_assert(ClosedThreadObjectKey == InvalidTlsKey, "a closed key is never a real one");
  const uint32_t key = CreateTlsKey(VexatlsEndThread);
  if (key != NoThreadObjectKey) return key;  // a usable key, or InvalidTlsKey
  // Key 0 cannot be published: it means "no key yet". Ask for a second key while 0 is
  // still held, so that the system cannot hand out 0 again, and give 0 back whether or
  // not the second request succeeded.
  const uint32_t second = CreateTlsKey(VexatlsEndThread);
  DeleteTlsKey(NoThreadObjectKey);
  return second;
}

// Returns the published key, publishing one of our own if none is. Returns
// ClosedThreadObjectKey if none can be made or the key has been closed.
uint32_t PublishThreadObjectKey() {
  const uint32_t key = CreateOpenKey();
  if (key == InvalidTlsKey) return ClosedThreadObjectKey;
  uint32_t published = NoThreadObjectKey;
  if (ThreadObjectKey.compare_exchange_strong(published, key, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
    return key;
  }
  // Another thread published first, or the key was closed meanwhile. All threads share
  // one key, and none may appear after closing: ours goes back.
  DeleteTlsKey(key);
  return published;
}

ThreadObjectMap* CreateTable(uint32_t key) {
  ThreadObjectMap* table = new ThreadObjectMap;
  if (!SetTlsValue(key, table)) {
    // A table the slot does not hold could never be found or cleaned up again.
    delete table;
    return nullptr;
  }
  CurrentThreadObjectMap = table;
  if (CreatedHandler != nullptr) CreatedHandler();
  return table;
}

// Marks a pass as under way for as long as it runs, however it is left. While any pass
// is under way on the thread the table stays allocated.
struct PassScope {
  ThreadObjectMap* table;
  explicit PassScope(ThreadObjectMap* t) : table(t) { ++table->walkers; }
  ~PassScope() { --table->walkers; }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;
};

// Takes the entry out of the tree and out of its cache slot, and returns the entry after
// it. Its record is then the caller's, to hand to its clean-up: only now, so that the
// clean-up can neither find the object nor clean it up a second time. Inlined, so that
// Delete and the passes cost what they did with the steps written out.
using EntryIterator = std::map<uint32_t, ThreadObjectEntry>::iterator;
[[gnu::always_inline]] inline EntryIterator TakeEntry(ThreadObjectMap* table, EntryIterator entry) {
  ThreadObjectCacheSlot& slot = CacheSlotFor(table, entry->first);
  if (slot.id == entry->first) slot.record = nullptr;
  ++table->erasures;
  return table->entries.erase(entry);
}

// Tells whether a record attached at `attached` was there when pass `pass` began;
// written to stay right when the pass counter wraps.
bool AttachedBefore(uint32_t attached, uint32_t pass) {
  return static_cast<int32_t>(attached - pass) < 0;
}

}  // namespace

void SetThreadObjectMapCreatedHandler(ThreadObjectMapCreatedHandler handler) {
  CreatedHandler = handler;
}

ThreadObjectMap* FindThreadObjectMapInSlot() {
  const uint32_t key = ThreadObjectKey.load(std::memory_order_acquire);
  if (!IsOpenKey(key)) return nullptr;
  auto* table = static_cast<ThreadObjectMap*>(GetTlsValue(key));
  CurrentThreadObjectMap = table;
  return table;
}

ThreadObjectMap* CreateThreadObjectMap() {
  uint32_t key = ThreadObjectKey.load(std::memory_order_acquire);
  if (key == NoThreadObjectKey) {
    key = PublishThreadObjectKey();
  } else if (ThreadObjectMap* table = FindThreadObjectMapInSlot()) {
    return table;
  }
  if (!IsOpenKey(key)) return nullptr;
  return CreateTable(key);
}

void FillCacheSlot(ThreadObjectMap* table, ThreadObjectCacheSlot& slot, uint32_t id) {
  const auto it = table->entries.find(id);
  slot.id = id;
  slot.record = it == table->entries.end() ? nullptr : it->second.record;
}

void AddThreadObjectEntry(ThreadObjectMap* table, uint32_t id, void* object,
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

void DeleteThreadObjectEntry(ThreadObjectMap* table,
                             std::map<uint32_t, ThreadObjectEntry>::iterator entry) {
  ThreadObjectRecord* record = entry->second.record;
  TakeEntry(table, entry);
  RunCleanupRecord(record);
}

void RunCleanupRecord(ThreadObjectRecord* record) {
  void* object = record->object;
  ThreadObjectCleanup cleanup = record->cleanup;
  delete record;
  if (object != nullptr && cleanup != nullptr) cleanup(object);
}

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

void DropThreadObjects(ThreadObjectMap* table) {
  if (table->walkers == 0) table->budget = PTHREAD_DESTRUCTOR_ITERATIONS;
  while (table->budget != 0 && !table->entries.empty()) {
    --table->budget;
    RunCleanupPass(table);
  }
}

void ReleaseThreadObjectMap(ThreadObjectMap* table) {
  for (auto& entry : table->entries) delete entry.second.record;
  delete table;
}

void ReleaseCallingThreadObjectMap(uint32_t key) {
  if (!IsOpenKey(key)) return;
  auto* table = static_cast<ThreadObjectMap*>(GetTlsValue(key));
  if (table == nullptr || table->walkers != 0) return;
  // A slot that still held the table after a failed store would hand it out freed.
  if (!SetTlsValue(key, nullptr)) return;
  CurrentThreadObjectMap = nullptr;
  ReleaseThreadObjectMap(table);
}

uint32_t CloseThreadObjectKey() {
  const uint32_t key = ThreadObjectKey.exchange(ClosedThreadObjectKey, std::memory_order_acq_rel);
  return IsOpenKey(key) ? key : NoThreadObjectKey;
}

void DestroyThreadObjectMap(void* slot) {
  auto* table = static_cast<ThreadObjectMap*>(slot);
  if (table == nullptr) return;
  // The thread library cleared the slot before calling us. Put the table back while its
  // clean-ups run, so that they see the thread's remaining objects as they would under
  // FreeThreadObjects. Every pass runs here, in this one call: however late the thread
  // library calls us, the table is freed before we return. (Once the key is closed the
  // clean-ups' calls are refused anyway.)
  const uint32_t key = ThreadObjectKey.load(std::memory_order_acquire);
  const bool restored = IsOpenKey(key) && SetTlsValue(key, table);
  CurrentThreadObjectMap = restored ? table : nullptr;
  DropThreadObjects(table);
  if (restored) SetTlsValue(key, nullptr);
  CurrentThreadObjectMap = nullptr;
  ReleaseThreadObjectMap(table);
}

}  // namespace vexatls
