// SPDX-License-Identifier: MIT
// The library's six functions next to the floor of its design and to what a host could
// use instead. Every figure is per call; the heap figures are bytes from mallinfo2.
//
// Every lookup row runs the same loop (LookUpIds) for the library, the floor and
// pthread_getspecific alone, over the same pool of ids in the same drawn order, so that
// the three differ only in the function called.
#include <benchmark/benchmark.h>
#include <malloc.h>  // mallinfo2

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

// The loop of every lookup row: one draw from `ids` and one call per iteration. Each
// benchmark thread draws its own order. Never inlined, so that the machine code of the
// loop is the same for every subject but for the function it calls.
template <class T>
[[gnu::noinline]] void LookUpIds(benchmark::State& state, const std::vector<uint32_t>& ids) {
  const std::vector<uint32_t> pool = MakeIdPool(ids);
  IdDraw draw{pool.data(), 0x2545F491u + 0x9E3779B9u * uint32_t(state.thread_index())};
  for (auto _ : state) benchmark::DoNotOptimize(T::Find(DrawId(draw)));
}

// Stores the row's ids, runs the lookup loop over it, and drops the table again.
template <class T>
void LookUpRow(benchmark::State& state, const LookupRow& row) {
  StoreIds<T>(row.stored);
  LookUpIds<T>(state, row.looked_up);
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
BENCHMARK(BM_FreeThreadObjectsRetriedAfterThrows)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
