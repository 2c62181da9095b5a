// SPDX-License-Identifier: MIT
// The per-thread table: key publication, lazy creation, clean-up passes and destruction.
#include "registry/thread_object_map.h"

#include <limits.h>  // PTHREAD_DESTRUCTOR_ITERATIONS

#include "registry/entry_points.h"
#include "registry/lifecycle.h"
#include "tls/tls.h"

namespace vexatls {

std::atomic<uint32_t> ThreadObjectKey{0};

namespace {

// Creates a key that is not 0, or returns InvalidTlsKey.
uint32_t CreateNonZeroKey() {
  const uint32_t key = CreateTlsKey(DestroyThreadObjectMap);
  if (key != 0) return key;  // a usable key, or InvalidTlsKey
  // 0 means "no key yet" in ThreadObjectKey, so key 0 cannot be published. Ask for a
  // second key while 0 is still held, so that the system cannot hand out 0 again, and
  // give 0 back whether or not the second request succeeded.
  const uint32_t second = CreateTlsKey(DestroyThreadObjectMap);
  DeleteTlsKey(0);
  return second;
}

// Returns the published key, publishing one of our own if none is; 0 if none can be made.
uint32_t PublishThreadObjectKey() {
  const uint32_t key = CreateNonZeroKey();
  if (key == InvalidTlsKey) return 0;
  uint32_t published = 0;
  if (ThreadObjectKey.compare_exchange_strong(published, key, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
    return key;
  }
  // Another thread published first. All threads must share one key, so ours goes back.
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
  KeepLoadedForCallingThread();
  return table;
}

// Erases the entries whose objects are gone, so that a table that stays in use after a
// pass (a clean-up threw or stored more) holds only what is still stored.
void PruneEmptyEntries(ThreadObjectMap* table) {
  auto& entries = table->entries;
  for (auto it = entries.begin(); it != entries.end();) {
    it = it->second.record == nullptr ? entries.erase(it) : std::next(it);
  }
}

// Marks a pass as under way for as long as it runs, however it is left. While any pass
// is under way no entry is erased, so the pass's iterator stays valid across clean-ups.
struct PassScope {
  ThreadObjectMap* table;
  explicit PassScope(ThreadObjectMap* t) : table(t) { ++table->walkers; }
  ~PassScope() {
    if (--table->walkers == 0 && table->live != 0) PruneEmptyEntries(table);
  }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;
};

// Tells whether a record attached at `attached` was there when pass `pass` began;
// written to stay right when the pass counter wraps.
bool AttachedBefore(uint32_t attached, uint32_t pass) {
  return static_cast<int32_t>(attached - pass) < 0;
}

}  // namespace

ThreadObjectMap* CreateThreadObjectMap() {
  if (ShutdownFlag.load(std::memory_order_acquire)) return nullptr;
  uint32_t key = ThreadObjectKey.load(std::memory_order_acquire);
  if (key == 0) {
    key = PublishThreadObjectKey();
    if (key == 0) return nullptr;
    // Another thread may have published first; this thread may still have no table.
    if (void* table = GetTlsValue(key)) return static_cast<ThreadObjectMap*>(table);
  }
  return CreateTable(key);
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
  for (auto it = table->entries.begin(); it != table->entries.end(); ++it) {
    ThreadObjectEntry& entry = it->second;
    if (entry.record == nullptr || !AttachedBefore(entry.pass, pass)) continue;
    // Taken out before its clean-up runs, so that the clean-up can neither find it nor
    // clean it up a second time.
    ThreadObjectRecord* record = entry.record;
    entry.record = nullptr;
    --table->live;
    RunCleanupRecord(record);
  }
}

void ReleaseThreadObjectMap(ThreadObjectMap* table) {
  for (auto& entry : table->entries) delete entry.second.record;
  delete table;
}

void DestroyThreadObjectMap(void* slot) {
  auto* table = static_cast<ThreadObjectMap*>(slot);
  if (table == nullptr) return;
  // The thread library cleared the slot before calling us. Put the table back while its
  // clean-ups run, so that they see the thread's remaining objects as they would under
  // FreeThreadObjects, and so that what they store lands here for a further round.
  // (After shutdown the key reads as 0: the clean-ups' calls are refused anyway.)
  const uint32_t key = ThreadObjectKey.load(std::memory_order_acquire);
  const bool restored = key != 0 && SetTlsValue(key, table);
  RunCleanupPass(table);
  // While the slot is non-null the thread library calls us again, up to
  // PTHREAD_DESTRUCTOR_ITERATIONS rounds in all. Stay only while there is more to clean
  // and a round left; after the last one, what clean-ups stored is dropped with the table.
  if (restored && table->live != 0 && ++table->rounds < PTHREAD_DESTRUCTOR_ITERATIONS) return;
  if (restored) SetTlsValue(key, nullptr);
  ReleaseThreadObjectMap(table);
}

}  // namespace vexatls
