// SPDX-License-Identifier: MIT
// The benchmarks' baseline shared object: the floor of the registry's design and the
// facilities a host could use instead.
#include "baseline.h"

#include <pthread.h>

#include <atomic>
#include <boost/thread/tss.hpp>
#include <map>

namespace {

// Keeps for each thread a std::map from id to heap record, reached through one pthread key, beside
// thin wrappers over a second key, a thread_local and Boost pointers. SetUpFloor must run before
// anything that uses either key. Adding makes the calling thread's map on first use, while finding
// and deleting treat a missing map as empty. FreeTable drops the map, called by FreeFloorObjects
// or as the key's destructor at thread end.
struct Record {
  void* object;
  BaselineCleanup cleanup;
};
using Table = std::map<uint32_t, Record*>;

pthread_key_t TableKey;
pthread_key_t ValueKey;
std::atomic<uint32_t> Counter{0};
thread_local void* ThreadLocalValue = nullptr;

void KeepTspValue(int*) {}
// A struct so that each array element gets the no-op clean-up (the constructor taking it
// is explicit): the values stored are the benchmarks' own objects, never to be deleted.
struct TspSlot {
  boost::thread_specific_ptr<int> pointer{KeepTspValue};
};
TspSlot TspSlots[TspPointerCount];

// Clean-ups run in ascending id order, the map's own; a null object or null clean-up skips the
// call, but the record is still deleted.
void FreeTable(void* slot) {
  auto* table = static_cast<Table*>(slot);
  for (auto& entry : *table) {
    if (entry.second->object != nullptr && entry.second->cleanup != nullptr) {
      entry.second->cleanup(entry.second->object);
    }
    delete entry.second;
  }
  delete table;
}

Table* GetTable() {
  if (void* table = pthread_getspecific(TableKey)) return static_cast<Table*>(table);
  auto* table = new Table;
  pthread_setspecific(TableKey, table);
  return table;
}

}  // namespace

extern "C" {

void SetUpFloor(void) {
  // The static's initialiser runs once even with concurrent callers, so later calls cannot replace
  // keys in use.
  static const bool done = [] {
    pthread_key_create(&TableKey, FreeTable);
    pthread_key_create(&ValueKey, nullptr);
    return true;
  }();
  (void)done;
}

int32_t AddFloorObject(uint32_t id, void* object, BaselineCleanup cleanup) {
  // A new id gets a null pointer from operator[], which tells it from an overwrite; overwriting
  // drops the old object without its clean-up.
  Record*& record = (*GetTable())[id];
  if (record != nullptr) {
    record->object = object;
    record->cleanup = cleanup;
  } else {
    record = new Record{object, cleanup};
  }
  return 1;
}

void* FindFloorObject(uint32_t id) {
  auto* table = static_cast<Table*>(pthread_getspecific(TableKey));
  if (table == nullptr) return nullptr;
  const auto it = table->find(id);
  return it == table->end() ? nullptr : it->second->object;
}

int32_t DeleteFloorObject(uint32_t id) {
  auto* table = static_cast<Table*>(pthread_getspecific(TableKey));
  if (table == nullptr) return 1;
  const auto it = table->find(id);
  if (it == table->end()) return 1;
  Record* record = it->second;
  // Erased before the clean-up runs, so a clean-up looking up this id finds nothing.
  table->erase(it);
  if (record->object != nullptr && record->cleanup != nullptr) record->cleanup(record->object);
  delete record;
  return 1;
}

void FreeFloorObjects(void) {
  if (void* table = pthread_getspecific(TableKey)) {
    FreeTable(table);
    // Without this, thread end would free the table again.
    pthread_setspecific(TableKey, nullptr);
  }
}

// Returns the value before the increment: 0, 1, 2, wrapping to 0 after 4294967295.
uint32_t GetFloorNextId(void) { return Counter.fetch_add(1, std::memory_order_relaxed); }

void SetPthreadValue(void* value) { pthread_setspecific(ValueKey, value); }
void* GetPthreadValue(uint32_t) { return pthread_getspecific(ValueKey); }
void SetThreadLocalValue(void* value) { ThreadLocalValue = value; }
void* GetThreadLocalValue(uint32_t) { return ThreadLocalValue; }
void ResetTspValue(uint32_t index, void* value) { TspSlots[index].pointer.reset(static_cast<int*>(value)); }
void* GetTspValue(uint32_t index) { return TspSlots[index].pointer.get(); }

}  // extern "C"
