// SPDX-License-Identifier: MIT
// The benchmarks' hash-table peer (see baseline.h): a plain open-addressing table that
// takes any 32-bit id, the yardstick for the ids a thread did not get from GetNextId in
// order, built and called as the library is.
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>

#include "baseline.h"

namespace {

struct Value {
  void* object;
  BaselineCleanup cleanup;
};

// A slot whose key is EmptyKey is free. The id EmptyKey itself, which no slot can hold,
// is kept in the header.
constexpr uint32_t EmptyKey = 0xFFFFFFFFu;
constexpr uint32_t FirstCapacity = 16;

// One allocation: this header, then `capacity` keys, then `capacity` values, so that a
// probe reads only keys until it hits and then one value.
struct HashTable {
  uint32_t shift;    // 32 - log2(capacity): the hash's top bits pick the home slot
  uint32_t mask;     // capacity - 1
  uint32_t count;    // ids in the slots
  uint32_t grow_at;  // count at which a new id grows the table: three quarters full
  uint32_t empty_key_held;
  Value empty_key_value;
};

uint32_t* KeysOf(HashTable* table) { return reinterpret_cast<uint32_t*>(table + 1); }
Value* ValuesOf(HashTable* table) { return reinterpret_cast<Value*>(KeysOf(table) + table->mask + 1); }

// Fibonacci hashing: the product's top bits spread consecutive ids over the table.
uint32_t HomeOf(const HashTable* table, uint32_t id) { return (id * 0x9E3779B9u) >> table->shift; }

// Every thread starts on this table of two free slots that stores nothing (grow_at 0),
// so that a lookup needs no null test.
struct StaticTable {
  HashTable header;
  uint32_t keys[2];
  Value values[2];
};
StaticTable Empty = {{31, 1, 0, 0, 0, {nullptr, nullptr}}, {EmptyKey, EmptyKey}, {}};
__thread HashTable* Table = &Empty.header;

pthread_key_t TableKey;  // set while the thread has a table of its own: its thread-end
const bool TableKeyMade = pthread_key_create(&TableKey, [](void*) { FreeHashTableObjects(); }) == 0;

// The slot holding `id`, or the free slot where it would go.
uint32_t ProbeFor(HashTable* table, uint32_t id) {
  const uint32_t* keys = KeysOf(table);
  uint32_t slot = HomeOf(table, id);
  while (keys[slot] != id && keys[slot] != EmptyKey) slot = (slot + 1) & table->mask;
  return slot;
}

// Doubles the table (or makes the thread's first), moving every id to its new slot.
[[gnu::noinline]] bool Grow() {
  HashTable* old = Table;
  const uint32_t old_capacity = old == &Empty.header ? 0 : old->mask + 1;
  const uint32_t capacity = old_capacity == 0 ? FirstCapacity : 2 * old_capacity;
  void* memory = malloc(sizeof(HashTable) + size_t(capacity) * (sizeof(uint32_t) + sizeof(Value)));
  if (memory == nullptr) return false;
  HashTable* table = static_cast<HashTable*>(memory);
  *table = HashTable{uint32_t(__builtin_clz(capacity) + 1), capacity - 1, old->count, capacity / 4 * 3,
                     old->empty_key_held, old->empty_key_value};
  std::fill_n(KeysOf(table), capacity, EmptyKey);
  if (old_capacity != 0) {
    const uint32_t* old_keys = KeysOf(old);
    const Value* old_values = ValuesOf(old);
    for (uint32_t slot = 0; slot < old_capacity; ++slot) {
      if (old_keys[slot] == EmptyKey) continue;
      const uint32_t to = ProbeFor(table, old_keys[slot]);
      KeysOf(table)[to] = old_keys[slot];
      ValuesOf(table)[to] = old_values[slot];
    }
    free(old);
  }
  Table = table;
  pthread_setspecific(TableKey, table);
  return true;
}

// Takes the id out of `slot` by moving later ids of its run back, so that no probe
// needs a tombstone to walk past.
void RemoveSlot(HashTable* table, uint32_t slot) {
  uint32_t* keys = KeysOf(table);
  Value* values = ValuesOf(table);
  uint32_t hole = slot;
  for (uint32_t next = (hole + 1) & table->mask; keys[next] != EmptyKey; next = (next + 1) & table->mask) {
    // The id at `next` may fill the hole if the hole lies between its home and `next`.
    if (((next - HomeOf(table, keys[next])) & table->mask) >= ((next - hole) & table->mask)) {
      keys[hole] = keys[next];
      values[hole] = values[next];
      hole = next;
    }
  }
  keys[hole] = EmptyKey;
  --table->count;
}

struct Entry {
  uint32_t id;
  Value value;
};

void RunCleanup(const Value& value) {
  if (value.object != nullptr && value.cleanup != nullptr) value.cleanup(value.object);
}

}  // namespace

extern "C" {

int32_t AddHashTableObject(uint32_t id, void* object, BaselineCleanup cleanup) {
  if (Table == &Empty.header && !Grow()) return 0;
  HashTable* table = Table;
  if (id == EmptyKey) {
    table->empty_key_held = 1;
    table->empty_key_value = Value{object, cleanup};  // an overwrite forgets the old object
    return 1;
  }
  uint32_t slot = ProbeFor(table, id);
  if (KeysOf(table)[slot] == EmptyKey) {
    if (table->count >= table->grow_at) {
      if (!Grow()) return 0;
      table = Table;
      slot = ProbeFor(table, id);
    }
    KeysOf(table)[slot] = id;
    ++table->count;
  }
  ValuesOf(table)[slot] = Value{object, cleanup};
  return 1;
}

void* FindHashTableObject(uint32_t id) {
  HashTable* table = Table;
  if (__builtin_expect(id == EmptyKey, 0)) return table->empty_key_held ? table->empty_key_value.object : nullptr;
  const uint32_t* keys = KeysOf(table);
  for (uint32_t slot = HomeOf(table, id);; slot = (slot + 1) & table->mask) {
    const uint32_t key = keys[slot];
    if (key == id) return ValuesOf(table)[slot].object;
    if (key == EmptyKey) return nullptr;
  }
}

int32_t DeleteHashTableObject(uint32_t id) {
  HashTable* table = Table;
  Value taken;
  if (id == EmptyKey) {
    if (!table->empty_key_held) return 1;
    taken = table->empty_key_value;
    table->empty_key_held = 0;
  } else {
    const uint32_t slot = ProbeFor(table, id);
    if (KeysOf(table)[slot] == EmptyKey) return 1;
    taken = ValuesOf(table)[slot];
    RemoveSlot(table, slot);  // taken out before its clean-up runs
  }
  RunCleanup(taken);
  return 1;
}

// Clean-ups in ascending id order, as the library and the slot-array peer run them: the
// thread's table is detached, its ids collected and sorted, the table freed, then the
// clean-ups run (those of the benchmarks store nothing). Without memory to sort in, the
// clean-ups run in slot order instead.
void FreeHashTableObjects(void) {
  HashTable* table = Table;
  if (table == &Empty.header) return;
  Table = &Empty.header;
  pthread_setspecific(TableKey, nullptr);
  const uint32_t capacity = table->mask + 1;
  const uint32_t* keys = KeysOf(table);
  const Value* values = ValuesOf(table);
  Entry* entries = static_cast<Entry*>(malloc(sizeof(Entry) * (size_t(table->count) + 1)));
  if (entries == nullptr) {
    for (uint32_t slot = 0; slot < capacity; ++slot) {
      if (keys[slot] != EmptyKey) RunCleanup(values[slot]);
    }
    if (table->empty_key_held) RunCleanup(table->empty_key_value);
    free(table);
    return;
  }
  size_t count = 0;
  for (uint32_t slot = 0; slot < capacity; ++slot) {
    if (keys[slot] != EmptyKey) entries[count++] = Entry{keys[slot], values[slot]};
  }
  std::sort(entries, entries + count, [](const Entry& a, const Entry& b) { return a.id < b.id; });
  if (table->empty_key_held) entries[count++] = Entry{EmptyKey, table->empty_key_value};  // the largest id
  free(table);
  for (size_t i = 0; i < count; ++i) RunCleanup(entries[i].value);
  free(entries);
}

}  // extern "C"
