// SPDX-License-Identifier: MIT
// The rows of the benchmarks as fixed numbers of calls, for counting instructions under
// callgrind, which counts the same for the same program whatever the machine is doing.
// Each run sets a row up as the benchmark does, then makes CALLS calls of its loop for one
// subject. scripts/bench.sh runs every row at two lengths and takes the difference, so
// that start-up and set-up cancel out and what is left is the cost of one iteration.
//
// Usage: instruction_counts ROW SUBJECT CALLS
//   ROW: live16 repeat16 repeat1024 hot16 random16 random1024 miss16 miss1024
//        adddelete overwrite addfree (SUBJECT Library, Floor, or PthreadGetspecific
//        for the lookup rows)
//        denseN-inturn denseN-random (N one of DenseRowSizes) sharers adddense (SUBJECT
//        Library, SlotArrayPeer, or ThreadLocalLimit for the lookup rows)
//        random16 random1024 random65536 offset1024-inturn offset1024-random addrandom
//        (SUBJECT Library or HashTablePeer)
//        fillrandom (SUBJECT Library or HashTablePeer): CALLS random ids stored, then
//        dropped, so that a difference of two runs is per entry
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "id_draw.h"
#include "lookup_rows.h"
#include "subjects.h"

namespace {

int Object;
long Cleanups;
void CountCleanup(void*) { ++Cleanups; }

// The 16 ids a fresh process draws from GetNextId, as the benchmarks store them.
std::vector<uint32_t> FirstNextIds() {
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id < 16; ++id) ids.push_back(id);
  return ids;
}

template <class T>
void StoreIds(const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) T::Add(id, &Object, CountCleanup);
}

// The benchmarks' lookup loops, for their first thread.
template <class T, unsigned Bits = IdPoolBits>
[[gnu::noinline]] void LookUpIds(const std::vector<uint32_t>& ids, long calls) {
  const std::vector<uint32_t> pool = MakeIdPool(ids, Bits);
  IdDraw draw{pool.data(), 0x2545F491u};
  for (long i = 0; i < calls; ++i) {
    void* found = T::Find(DrawId<Bits>(draw));
    asm volatile("" : : "r"(found) : "memory");
  }
}

template <class T>
[[gnu::noinline]] void LookUpIdsInTurn(const std::vector<uint32_t>& ids, long calls) {
  const uint32_t* const first = ids.data();
  const uint32_t* const last = first + ids.size();
  const uint32_t* id = first;
  for (long i = 0; i < calls; ++i) {
    void* found = T::Find(*id);
    asm volatile("" : : "r"(found) : "memory");
    if (++id == last) id = first;
  }
}

// The dense row named `row` ("dense64-random", "sharers"), or false if there is none
// by that name.
bool MakeDenseRow(const std::string& row, LookupRow& made, bool& in_turn) {
  if (row == "sharers") {
    made = MakeSlotSharersRow();
    in_turn = true;
    return true;
  }
  for (size_t size : DenseRowSizes) {
    const std::string name = "dense" + std::to_string(size);
    if (row == name + "-inturn" || row == name + "-random") {
      made = MakeDenseIdsRow(size);
      in_turn = row == name + "-inturn";
      return true;
    }
  }
  return false;
}

template <class T>
bool RunDenseLookupRow(const std::string& row, long calls) {
  LookupRow made;
  bool in_turn = false;
  if (!MakeDenseRow(row, made, in_turn)) return false;
  StoreIds<T>(made.stored);
  if (in_turn) {
    LookUpIdsInTurn<T>(made.looked_up, calls);
  } else if (made.looked_up.size() > IdPoolSize) {
    LookUpIds<T, WideIdPoolBits>(made.looked_up, calls);
  } else {
    LookUpIds<T>(made.looked_up, calls);
  }
  T::Free();
  return true;
}

// The dense rows that run for the library and the slot-array peer.
template <class T>
bool RunDenseRow(const std::string& row, long calls) {
  if (row != "adddense") return RunDenseLookupRow<T>(row, calls);
  StoreIds<T>(MakeDenseIds(16));
  for (long i = 0; i < calls; ++i) {
    T::Add(16, &Object, CountCleanup);
    T::Delete(16);
  }
  T::Free();
  return true;
}

// The lookup row named `row`, or false if there is none by that name.
bool MakeLookupRow(const std::string& row, LookupRow& made) {
  const std::vector<uint32_t> next = FirstNextIds();
  if (row == "live16") made = MakeLiveIdsRow(next);
  else if (row == "hot16") made = MakeHotIdsRow(next);
  else if (row == "repeat16" || row == "repeat1024") made = MakeRepeatedIdRow(row == "repeat16" ? 16 : 1024);
  else if (row == "random16" || row == "random1024") made = MakeRandomIdsRow(row == "random16" ? 16 : 1024);
  else if (row == "random65536") made = MakeRandomIdsRow(65536);
  else if (row == "miss16" || row == "miss1024") made = MakeMissRow(row == "miss16" ? 16 : 1024);
  else return false;
  return true;
}

template <class T>
bool RunLookupRow(const std::string& row, long calls) {
  LookupRow made;
  if (!MakeLookupRow(row, made)) return false;
  StoreIds<T>(made.stored);
  if (made.looked_up.size() > IdPoolSize) {
    LookUpIds<T, WideIdPoolBits>(made.looked_up, calls);
  } else {
    LookUpIds<T>(made.looked_up, calls);
  }
  T::Free();
  return true;
}

// The rows that run for the library and the hash-table peer but are not lookup rows of
// the floor: dense ids far from 0, a random id added and deleted, and a fill and drop.
template <class T>
bool RunHashRow(const std::string& row, long calls) {
  if (row == "offset1024-inturn" || row == "offset1024-random") {
    const LookupRow made = MakeDenseIdsRow(OffsetDenseCount, OffsetDenseFirst);
    StoreIds<T>(made.stored);
    if (row == "offset1024-inturn") {
      LookUpIdsInTurn<T>(made.looked_up, calls);
    } else {
      LookUpIds<T>(made.looked_up, calls);
    }
  } else if (row == "addrandom") {
    const LookupRow made = MakeAddRandomRow();
    StoreIds<T>(made.stored);
    const std::vector<uint32_t> pool = MakeIdPool(made.looked_up);
    IdDraw draw{pool.data(), 0x2545F491u};
    for (long i = 0; i < calls; ++i) {
      const uint32_t id = DrawId(draw);
      T::Add(id, &Object, CountCleanup);
      T::Delete(id);
    }
  } else if (row == "fillrandom") {
    StoreIds<T>(MakeFillIds(size_t(calls)));
  } else {
    return false;
  }
  T::Free();
  return true;
}

template <class T>
bool RunRow(const std::string& row, long calls) {
  const std::vector<uint32_t> ids = MakeRandomIds(16, 42);
  if (row == "adddelete") {
    StoreIds<T>(ids);
    for (long i = 0; i < calls; ++i) {
      T::Add(1000, &Object, CountCleanup);
      T::Delete(1000);
    }
  } else if (row == "overwrite") {
    StoreIds<T>(ids);
    for (long i = 0; i < calls; ++i) T::Add(ids[5], &Object, CountCleanup);
  } else if (row == "addfree") {
    for (long i = 0; i < calls; ++i) {
      StoreIds<T>(ids);
      T::Free();
    }
  } else {
    return RunLookupRow<T>(row, calls);
  }
  T::Free();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s ROW SUBJECT CALLS\n", argv[0]);
    return 2;
  }
  const std::string row = argv[1], subject = argv[2];
  const long calls = atol(argv[3]);
  SetUpFloor();
  bool known = false;
  if (subject == "Library") {
    known = RunRow<Library>(row, calls) || RunDenseRow<Library>(row, calls) || RunHashRow<Library>(row, calls);
  }
  if (subject == "HashTablePeer") known = RunLookupRow<HashTablePeer>(row, calls) || RunHashRow<HashTablePeer>(row, calls);
  if (subject == "Floor") known = RunRow<Floor>(row, calls);
  if (subject == "PthreadGetspecific") known = RunLookupRow<PthreadGetspecific>(row, calls);
  if (subject == "SlotArrayPeer") known = RunDenseRow<SlotArrayPeer>(row, calls);
  if (subject == "ThreadLocalLimit") known = RunDenseLookupRow<ThreadLocalLimit>(row, calls);
  if (!known) {
    fprintf(stderr, "%s: no row %s for %s\n", argv[0], row.c_str(), subject.c_str());
    return 2;
  }
  return 0;
}
