// SPDX-License-Identifier: MIT
// The library's six functions next to the floor of its design and to what a host could
// use instead. Every figure is per call; the heap figures are bytes from mallinfo2.
//
// Every lookup row runs the same loop (LookUpIds) for the library, the floor and
// pthread_getspecific alone, over the same pool of ids in the same drawn order, so that
// the three differ only in the function called. The rows of dense ids (0, 1, 2, ... as
// GetNextId hands them out) run for the library, the slot-array peer and the
// thread-local read limit instead, in turn (LookUpIdsInTurn) or at random (LookUpIds).
// The rows of random 32-bit ids and of dense ids far from 0 run for the library and the
// hash-table peer.
#include <benchmark/benchmark.h>
#include <malloc.h>  // mallinfo2, malloc_trim
#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <type_traits>
#include <vector>

#include "id_draw.h"
#include "lookup_rows.h"
#include "subjects.h"

namespace {

const bool BaselineReady = (SetUpFloor(), true);

int Object;
long Cleanups;
void CountCleanup(void*) { benchmark::DoNotOptimize(++Cleanups); }

// 16 consecutive ids from GetNextId, drawn before any benchmark runs (so 0 to 15): the
// ids a host takes from the library for its objects.
std::vector<uint32_t> DrawNextIds() {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(GetNextId());
  return ids;
}
const std::vector<uint32_t> NextIds = DrawNextIds();

template <class T>
void StoreIds(const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) T::Add(id, &Object, CountCleanup);
}

// The loop of every lookup row: one draw from `ids` (in a pool of 2^Bits slots) and one
// call per iteration. Each benchmark thread draws its own order. Never inlined, so that
// the machine code of the loop is the same for every subject but for the function it
// calls.
template <class T, unsigned Bits = IdPoolBits>
[[gnu::noinline]] void LookUpIds(benchmark::State& state, const std::vector<uint32_t>& ids) {
  const std::vector<uint32_t> pool = MakeIdPool(ids, Bits);
  IdDraw draw{pool.data(), 0x2545F491u + 0x9E3779B9u * uint32_t(state.thread_index())};
  for (auto _ : state) benchmark::DoNotOptimize(T::Find(DrawId<Bits>(draw)));
}

// The loop of the rows that look ids up in turn: each of `ids` after the other, again
// and again, one call per iteration.
template <class T>
[[gnu::noinline]] void LookUpIdsInTurn(benchmark::State& state, const std::vector<uint32_t>& ids) {
  const uint32_t* const first = ids.data();
  const uint32_t* const last = first + ids.size();
  const uint32_t* id = first;
  for (auto _ : state) {
    benchmark::DoNotOptimize(T::Find(*id));
    if (++id == last) id = first;
  }
}

// Stores the row's ids, runs the lookup loop over it (past IdPoolSize ids, from a wide
// pool), and drops the table again.
template <class T>
void LookUpRow(benchmark::State& state, const LookupRow& row) {
  StoreIds<T>(row.stored);
  if (row.looked_up.size() > IdPoolSize) {
    LookUpIds<T, WideIdPoolBits>(state, row.looked_up);
  } else {
    LookUpIds<T>(state, row.looked_up);
  }
  T::Free();
}

template <class T>
void BM_FindThreadObjectLiveIds(benchmark::State& state) { LookUpRow<T>(state, MakeLiveIdsRow(NextIds)); }

template <class T>
void BM_FindThreadObjectRandomIds(benchmark::State& state) {
  LookUpRow<T>(state, MakeRandomIdsRow(state.range(0)));
}

template <class T>
void BM_FindThreadObjectRepeatedId(benchmark::State& state) {
  LookUpRow<T>(state, MakeRepeatedIdRow(state.range(0)));
}

template <class T>
void BM_FindThreadObjectHotIds(benchmark::State& state) { LookUpRow<T>(state, MakeHotIdsRow(NextIds)); }

template <class T>
void BM_FindThreadObjectMiss(benchmark::State& state) { LookUpRow<T>(state, MakeMissRow(state.range(0))); }

// Every benchmark thread looks up its own table of the 16 ids from GetNextId.
template <class T>
void BM_FindThreadObjectThreads(benchmark::State& state) { LookUpRow<T>(state, MakeLiveIdsRow(NextIds)); }

// An alternative with 16 live values, looked up at random as FindThreadObjectLiveIds is.
template <class T>
void BM_GetSixteenLive(benchmark::State& state) {
  std::vector<uint32_t> indices;
  for (uint32_t index = 0; index < TspPointerCount; ++index) indices.push_back(index);
  StoreIds<T>(indices);
  LookUpIds<T>(state, indices);
  T::Free();
}

template <class T>
void BM_AddThreadObjectNewThenDelete(benchmark::State& state) {
  StoreIds<T>(MakeRandomIds(16, 42));
  for (auto _ : state) {
    T::Add(1000, &Object, CountCleanup);
    T::Delete(1000);  // runs the clean-up
  }
  T::Free();
}

template <class T>
void BM_AddThreadObjectExistingId(benchmark::State& state) {
  const std::vector<uint32_t> ids = MakeRandomIds(16, 42);
  StoreIds<T>(ids);
  for (auto _ : state) T::Add(ids[5], &Object, CountCleanup);
  T::Free();
}

template <class T>
void BM_AddSixteenThenFreeThreadObjects(benchmark::State& state) {
  const std::vector<uint32_t> ids = MakeRandomIds(16, 42);
  for (auto _ : state) {
    StoreIds<T>(ids);
    T::Free();
  }
}

template <class T>
void BM_GetNextId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(T::NextId());
}

// Heap bytes for one thread's table and for each entry in it, from mallinfo2 deltas.
template <class T>
void BM_HeapBytes(benchmark::State& state) {
  const std::vector<uint32_t> ids = MakeRandomIds(1024, 42);
  for (auto _ : state) {
    T::Free();
    const double before = mallinfo2().uordblks;
    T::Add(ids[0], &Object, nullptr);
    const double one = mallinfo2().uordblks;
    for (size_t i = 1; i < ids.size(); ++i) T::Add(ids[i], &Object, nullptr);
    const double all = mallinfo2().uordblks;
    const double per_entry = (all - one) / double(ids.size() - 1);
    state.counters["bytes_per_entry"] = per_entry;
    state.counters["bytes_per_table"] = one - before - per_entry;
    T::Free();
  }
}

// A host whose every clean-up throws, retrying FreeThreadObjects until the table is
// empty: time per object stays flat as the table grows when each retry costs the same.
void ThrowingCleanup(void*) { throw 1; }

void BM_FreeThreadObjectsRetriedAfterThrows(benchmark::State& state) {
  const std::vector<uint32_t> ids = MakeRandomIds(state.range(0), 42);
  for (auto _ : state) {
    for (uint32_t id : ids) AddThreadObject(id, &Object, ThrowingCleanup);
    for (bool threw = true; threw;) {
      try {
        FreeThreadObjects();
        threw = false;
      } catch (int) {
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Hits on N dense ids, each in turn.
template <class T>
void BM_FindDenseIdsInTurn(benchmark::State& state) {
  const LookupRow row = MakeDenseIdsRow(state.range(0));
  StoreIds<T>(row.stored);
  LookUpIdsInTurn<T>(state, row.looked_up);
  T::Free();
}

// Hits on N dense ids, at random; past IdPoolSize ids, from a wide pool.
template <class T>
void BM_FindDenseIdsRandom(benchmark::State& state) {
  const LookupRow row = MakeDenseIdsRow(state.range(0));
  StoreIds<T>(row.stored);
  if (row.looked_up.size() > IdPoolSize) {
    LookUpIds<T, WideIdPoolBits>(state, row.looked_up);
  } else {
    LookUpIds<T>(state, row.looked_up);
  }
  T::Free();
}

// Two ids CacheStride apart, alternately, among 1,024 dense ids.
template <class T>
void BM_FindSlotSharers(benchmark::State& state) {
  const LookupRow row = MakeSlotSharersRow();
  StoreIds<T>(row.stored);
  LookUpIdsInTurn<T>(state, row.looked_up);
  T::Free();
}

// A new dense id stored and deleted beside the 16 dense ids a thread already holds.
template <class T>
void BM_AddDenseIdThenDelete(benchmark::State& state) {
  StoreIds<T>(MakeDenseIds(16));
  for (auto _ : state) {
    T::Add(16, &Object, CountCleanup);
    T::Delete(16);  // runs the clean-up
  }
  T::Free();
}

// Gives the heap back to the system, so that what another subject's row freed is no help
// and no hindrance to this one, then fills and drops once untimed, so that every timed
// iteration finds the heap as this subject leaves it.
template <class T>
void IsolateHeap(const std::vector<uint32_t>& ids) {
  malloc_trim(0);
  StoreIds<T>(ids);
  T::Free();
}

// N dense ids stored, then dropped with their clean-ups; the report gives it per entry.
template <class T>
void BM_FillDenseThenFree(benchmark::State& state) {
  const std::vector<uint32_t> ids = MakeDenseIds(state.range(0));
  IsolateHeap<T>(ids);
  for (auto _ : state) {
    StoreIds<T>(ids);
    T::Free();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A thread made, storing ManyObjectCount objects under ids 0, 1, 2, ..., ending (every
// clean-up runs) and joined, all in one iteration. The "objects" counter says how many
// distinct objects it held (fewer for pthread keys: see SetUpPthreadKeys).
template <class T>
void* StoreManyObjects(void*) {
  for (uint32_t id = 0; id < ManyObjectCount; ++id) T::Add(id, &Object, CountCleanup);
  return nullptr;
}

template <class T>
void BM_ThreadWithObjects(benchmark::State& state) {
  uint32_t objects = std::is_same<T, NoObjects>::value ? 0 : ManyObjectCount;
  if (std::is_same<T, PthreadKeys>::value) objects = SetUpPthreadKeys(CountCleanup);
  for (auto _ : state) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, StoreManyObjects<T>, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    pthread_join(thread, nullptr);
  }
  state.counters["objects"] = objects;
}

// Hits on 1,024 consecutive ids from OffsetDenseFirst, each in turn, or at random.
template <class T>
void BM_FindOffsetDenseIdsInTurn(benchmark::State& state) {
  const LookupRow row = MakeDenseIdsRow(OffsetDenseCount, OffsetDenseFirst);
  StoreIds<T>(row.stored);
  LookUpIdsInTurn<T>(state, row.looked_up);
  T::Free();
}

template <class T>
void BM_FindOffsetDenseIdsRandom(benchmark::State& state) {
  LookUpRow<T>(state, MakeDenseIdsRow(OffsetDenseCount, OffsetDenseFirst));
}

// A new random 32-bit id stored and deleted, another each call, beside 1,024 random ids.
template <class T>
[[gnu::noinline]] void AddRandomIdsThenDelete(benchmark::State& state, const std::vector<uint32_t>& ids) {
  const std::vector<uint32_t> pool = MakeIdPool(ids);
  IdDraw draw{pool.data(), 0x2545F491u};
  for (auto _ : state) {
    const uint32_t id = DrawId(draw);
    T::Add(id, &Object, CountCleanup);
    T::Delete(id);  // runs the clean-up
  }
}

template <class T>
void BM_AddRandomIdThenDelete(benchmark::State& state) {
  const LookupRow row = MakeAddRandomRow();
  StoreIds<T>(row.stored);
  AddRandomIdsThenDelete<T>(state, row.looked_up);
  T::Free();
}

// N random 32-bit ids stored, then dropped with their clean-ups: the time is both, and
// the counters the store and the drop apart, each per entry.
template <class T>
void BM_FillRandomThenFree(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::vector<uint32_t> ids = MakeFillIds(state.range(0));
  IsolateHeap<T>(ids);
  Clock::duration fill{}, drop{};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    StoreIds<T>(ids);
    const Clock::time_point stored = Clock::now();
    T::Free();
    drop += Clock::now() - stored;
    fill += stored - start;
  }
  const double entries = double(state.iterations()) * double(ids.size());
  state.counters["fill_ns_per_entry"] = std::chrono::duration<double, std::nano>(fill).count() / entries;
  state.counters["drop_ns_per_entry"] = std::chrono::duration<double, std::nano>(drop).count() / entries;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// What the heap holds, mmapped blocks included (a large array is one).
double HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return double(info.uordblks + info.hblkhd);
}

// Heap bytes per entry, with the given ids stored, and for the table a thread's first
// store makes (less one entry's share), from mallinfo2 deltas. Measured on a thread of its
// own, after a first malloc and free there, so that what glibc makes for a new thread (its
// arena, its malloc cache) is in before the first store and what the table costs does
// not hang on whether FreeThreadObjects gives the table back.
struct HeapFigures {
  double per_entry;
  double per_table;
};

template <class T>
void* MeasureHeap(void* argument) {
  void* first = malloc(1);
  benchmark::DoNotOptimize(first);  // or the compiler drops the pair
  free(first);
  const std::vector<uint32_t>& ids = *static_cast<const std::vector<uint32_t>*>(argument);
  const double before = HeapInUse();
  T::Add(ids[0], &Object, nullptr);
  const double one = HeapInUse();
  for (size_t i = 1; i < ids.size(); ++i) T::Add(ids[i], &Object, nullptr);
  const double all = HeapInUse();
  T::Free();
  const double per_entry = (all - one) / double(ids.size() - 1);
  return new HeapFigures{per_entry, one - before - per_entry};
}

template <class T>
void MeasureHeapOnThread(benchmark::State& state, std::vector<uint32_t> ids) {
  for (auto _ : state) {
    pthread_t thread;
    void* result = nullptr;
    if (pthread_create(&thread, nullptr, MeasureHeap<T>, &ids) != 0 || pthread_join(thread, &result) != 0) {
      state.SkipWithError("no thread to measure on");
      break;
    }
    const HeapFigures heap = *static_cast<HeapFigures*>(result);
    delete static_cast<HeapFigures*>(result);
    state.counters["bytes_per_entry"] = heap.per_entry;
    state.counters["bytes_per_table"] = heap.per_table;
  }
}

// Heap per entry with N dense ids stored, or N random 32-bit ids.
template <class T>
void BM_HeapBytesDense(benchmark::State& state) { MeasureHeapOnThread<T>(state, MakeDenseIds(state.range(0))); }

template <class T>
void BM_HeapBytesRandom(benchmark::State& state) { MeasureHeapOnThread<T>(state, MakeFillIds(state.range(0))); }

void BM_ThreadSpecificPtrReset(benchmark::State& state) {
  int other;
  void* values[2] = {&Object, &other};
  size_t i = 0;
  for (auto _ : state) ResetTspValue(0, values[i++ & 1]);
  ResetTspValue(0, nullptr);
}

// The library and the floor, with `args` for each.
#define VEXATLS_BENCHMARK_BOTH(name, args) \
  BENCHMARK_TEMPLATE(name, Library) args;  \
  BENCHMARK_TEMPLATE(name, Floor) args

// A lookup row: the library, the floor and pthread_getspecific alone, with `args`
// (benchmark options such as ->Arg(16)) for each.
#define VEXATLS_BENCHMARK_LOOKUP(name, args) \
  BENCHMARK_TEMPLATE(name, Library) args;    \
  BENCHMARK_TEMPLATE(name, Floor) args;      \
  BENCHMARK_TEMPLATE(name, PthreadGetspecific) args

// A row of dense ids: the library, the slot-array peer and the thread-local read limit.
#define VEXATLS_BENCHMARK_DENSE_LOOKUP(name, args) \
  BENCHMARK_TEMPLATE(name, Library) args;          \
  BENCHMARK_TEMPLATE(name, SlotArrayPeer) args;    \
  BENCHMARK_TEMPLATE(name, ThreadLocalLimit) args

#define VEXATLS_BENCHMARK_DENSE(name, args)     \
  BENCHMARK_TEMPLATE(name, Library) args;       \
  BENCHMARK_TEMPLATE(name, SlotArrayPeer) args

// A row of random ids or of dense ids far from 0: the library and the hash-table peer.
#define VEXATLS_BENCHMARK_HASH(name, args)      \
  BENCHMARK_TEMPLATE(name, Library) args;       \
  BENCHMARK_TEMPLATE(name, HashTablePeer) args

void DenseRowSizeArgs(benchmark::internal::Benchmark* row) {
  for (size_t size : DenseRowSizes) row->Arg(int64_t(size));
}

VEXATLS_BENCHMARK_LOOKUP(BM_FindThreadObjectLiveIds, );
VEXATLS_BENCHMARK_LOOKUP(BM_FindThreadObjectRepeatedId, ->Arg(16)->Arg(1024));
VEXATLS_BENCHMARK_LOOKUP(BM_FindThreadObjectHotIds, );
VEXATLS_BENCHMARK_LOOKUP(BM_FindThreadObjectRandomIds, ->Arg(16)->Arg(1024));
VEXATLS_BENCHMARK_LOOKUP(BM_FindThreadObjectMiss, ->Arg(16)->Arg(1024));
VEXATLS_BENCHMARK_LOOKUP(BM_FindThreadObjectThreads, ->Threads(1)->Threads(2)->Threads(4)->Threads(8));
VEXATLS_BENCHMARK_BOTH(BM_AddThreadObjectNewThenDelete, );
VEXATLS_BENCHMARK_BOTH(BM_AddThreadObjectExistingId, );
VEXATLS_BENCHMARK_BOTH(BM_AddSixteenThenFreeThreadObjects, );
VEXATLS_BENCHMARK_BOTH(BM_GetNextId, ->Threads(1)->Threads(8));
VEXATLS_BENCHMARK_BOTH(BM_HeapBytes, ->Iterations(1));
BENCHMARK_TEMPLATE(BM_GetSixteenLive, ThreadLocal);
BENCHMARK_TEMPLATE(BM_GetSixteenLive, ThreadSpecificPtr);
BENCHMARK(BM_ThreadSpecificPtrReset);
VEXATLS_BENCHMARK_DENSE_LOOKUP(BM_FindDenseIdsInTurn, ->Apply(DenseRowSizeArgs));
VEXATLS_BENCHMARK_DENSE_LOOKUP(BM_FindDenseIdsRandom, ->Apply(DenseRowSizeArgs));
VEXATLS_BENCHMARK_DENSE_LOOKUP(BM_FindSlotSharers, );
VEXATLS_BENCHMARK_DENSE(BM_AddDenseIdThenDelete, );
VEXATLS_BENCHMARK_DENSE(BM_FillDenseThenFree, ->Arg(1 << 20)->Unit(benchmark::kMillisecond));
VEXATLS_BENCHMARK_DENSE(BM_ThreadWithObjects, ->Unit(benchmark::kMicrosecond));
BENCHMARK_TEMPLATE(BM_ThreadWithObjects, PthreadKeys)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ThreadWithObjects, ThreadLocals)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ThreadWithObjects, NoObjects)->Unit(benchmark::kMicrosecond);
VEXATLS_BENCHMARK_DENSE(BM_HeapBytesDense, ->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->Iterations(1));
BENCHMARK_TEMPLATE(BM_FindThreadObjectRandomIds, Library)->Arg(65536);
BENCHMARK_TEMPLATE(BM_FindThreadObjectRandomIds, HashTablePeer)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK_TEMPLATE(BM_FindThreadObjectMiss, HashTablePeer)->Arg(16)->Arg(1024);
VEXATLS_BENCHMARK_HASH(BM_FindOffsetDenseIdsInTurn, );
VEXATLS_BENCHMARK_HASH(BM_FindOffsetDenseIdsRandom, );
VEXATLS_BENCHMARK_HASH(BM_AddRandomIdThenDelete, );
VEXATLS_BENCHMARK_HASH(BM_FillRandomThenFree, ->Arg(1 << 14)->Arg(1 << 16)->Arg(1 << 18)->Arg(1 << 20)
                                                  ->Unit(benchmark::kMillisecond));
VEXATLS_BENCHMARK_HASH(BM_HeapBytesRandom, ->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->Iterations(1));
BENCHMARK(BM_FreeThreadObjectsRetriedAfterThrows)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
