// SPDX-License-Identifier: MIT
// The library's six functions next to the floor of its design and to what a host could
// use instead. Every figure is per call; the heap figures are bytes from mallinfo2.
#include <benchmark/benchmark.h>
#include <malloc.h>  // mallinfo2

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "baseline.h"
#include "vexatls.h"

namespace {

// The registry under test and its floor, called the same way: directly, through the PLT.
struct Library {
  static int32_t Add(uint32_t id, void* object, void (*cleanup)(void*)) {
    return AddThreadObject(id, object, cleanup);
  }
  static void* Find(uint32_t id) { return FindThreadObject(id); }
  static int32_t Delete(uint32_t id) { return DeleteThreadObject(id); }
  static void Free() { FreeThreadObjects(); }
  static uint32_t NextId() { return GetNextId(); }
};

struct Floor {
  static int32_t Add(uint32_t id, void* object, void (*cleanup)(void*)) {
    return FloorAdd(id, object, cleanup);
  }
  static void* Find(uint32_t id) { return FloorFind(id); }
  static int32_t Delete(uint32_t id) { return FloorDelete(id); }
  static void Free() { FloorFree(); }
  static uint32_t NextId() { return FloorNextId(); }
};

const bool BaselineReady = (FloorSetUp(), true);

int Object;
long Cleanups;
void CountCleanup(void*) { benchmark::DoNotOptimize(++Cleanups); }

// `count` distinct ids drawn from a fixed seed, in the order drawn.
std::vector<uint32_t> RandomIds(size_t count, uint32_t seed, const std::vector<uint32_t>& avoid = {}) {
  std::mt19937 random(seed);
  std::set<uint32_t> seen(avoid.begin(), avoid.end());
  std::vector<uint32_t> ids;
  while (ids.size() < count) {
    const uint32_t id = random();
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

template <class T>
std::vector<uint32_t> StoreRandomIds(size_t count) {
  std::vector<uint32_t> ids = RandomIds(count, 42);
  for (uint32_t id : ids) T::Add(id, &Object, CountCleanup);
  return ids;
}

template <class T>
void BM_FindThreadObjectHit(benchmark::State& state) {
  const size_t entries = state.range(0);  // a power of two
  const std::vector<uint32_t> ids = StoreRandomIds<T>(entries);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(T::Find(ids[i++ & (entries - 1)]));
  T::Free();
}

template <class T>
void BM_FindThreadObjectMiss(benchmark::State& state) {
  const size_t entries = state.range(0);
  const std::vector<uint32_t> stored = StoreRandomIds<T>(entries);
  const std::vector<uint32_t> missing = RandomIds(1024, 7, stored);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(T::Find(missing[i++ & 1023]));
  T::Free();
}

template <class T>
void BM_AddThreadObjectNewThenDelete(benchmark::State& state) {
  StoreRandomIds<T>(16);
  for (auto _ : state) {
    T::Add(1000, &Object, CountCleanup);
    T::Delete(1000);  // runs the clean-up
  }
  T::Free();
}

template <class T>
void BM_AddThreadObjectExistingId(benchmark::State& state) {
  const std::vector<uint32_t> ids = StoreRandomIds<T>(16);
  for (auto _ : state) T::Add(ids[5], &Object, CountCleanup);
  T::Free();
}

template <class T>
void BM_AddSixteenThenFreeThreadObjects(benchmark::State& state) {
  const std::vector<uint32_t> ids = RandomIds(16, 42);
  for (auto _ : state) {
    for (uint32_t id : ids) T::Add(id, &Object, CountCleanup);
    T::Free();
  }
}

template <class T>
void BM_GetNextId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(T::NextId());
}

// Every benchmark thread looks up its own table of 16 objects.
template <class T>
void BM_FindThreadObjectHitThreads(benchmark::State& state) {
  const std::vector<uint32_t> ids = StoreRandomIds<T>(16);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(T::Find(ids[i++ & 15]));
  T::Free();
}

// Heap bytes for one thread's table and for each entry in it, from mallinfo2 deltas.
template <class T>
void BM_HeapBytes(benchmark::State& state) {
  const std::vector<uint32_t> ids = RandomIds(1024, 42);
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

// What a host could use instead.
void BM_PthreadGetspecific(benchmark::State& state) {
  PthreadSet(&Object);
  for (auto _ : state) benchmark::DoNotOptimize(PthreadGet());
}

void BM_ThreadLocal(benchmark::State& state) {
  ThreadLocalSet(&Object);
  for (auto _ : state) benchmark::DoNotOptimize(ThreadLocalGet());
}

void BM_ThreadSpecificPtrGet(benchmark::State& state) {
  BoostTspReset(&Object);
  for (auto _ : state) benchmark::DoNotOptimize(BoostTspGet());
  BoostTspReset(nullptr);
}

void BM_ThreadSpecificPtrReset(benchmark::State& state) {
  int other;
  void* values[2] = {&Object, &other};
  size_t i = 0;
  for (auto _ : state) BoostTspReset(values[i++ & 1]);
  BoostTspReset(nullptr);
}

#define VEXATLS_BENCHMARK_BOTH(name) \
  BENCHMARK_TEMPLATE(name, Library); \
  BENCHMARK_TEMPLATE(name, Floor)

#define VEXATLS_BENCHMARK_SIZES(name)                               \
  BENCHMARK_TEMPLATE(name, Library)->Arg(1)->Arg(16)->Arg(1024);    \
  BENCHMARK_TEMPLATE(name, Floor)->Arg(1)->Arg(16)->Arg(1024)

#define VEXATLS_BENCHMARK_THREADS(name)                                                   \
  BENCHMARK_TEMPLATE(name, Library)->Threads(1)->Threads(2)->Threads(4)->Threads(8);      \
  BENCHMARK_TEMPLATE(name, Floor)->Threads(1)->Threads(2)->Threads(4)->Threads(8)

VEXATLS_BENCHMARK_SIZES(BM_FindThreadObjectHit);
VEXATLS_BENCHMARK_SIZES(BM_FindThreadObjectMiss);
VEXATLS_BENCHMARK_BOTH(BM_AddThreadObjectNewThenDelete);
VEXATLS_BENCHMARK_BOTH(BM_AddThreadObjectExistingId);
VEXATLS_BENCHMARK_BOTH(BM_AddSixteenThenFreeThreadObjects);
VEXATLS_BENCHMARK_THREADS(BM_GetNextId);
VEXATLS_BENCHMARK_THREADS(BM_FindThreadObjectHitThreads);
BENCHMARK_TEMPLATE(BM_HeapBytes, Library)->Iterations(1);
BENCHMARK_TEMPLATE(BM_HeapBytes, Floor)->Iterations(1);
BENCHMARK(BM_PthreadGetspecific);
BENCHMARK(BM_ThreadLocal);
BENCHMARK(BM_ThreadSpecificPtrGet);
BENCHMARK(BM_ThreadSpecificPtrReset);

}  // namespace

BENCHMARK_MAIN();
