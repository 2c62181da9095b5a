// SPDX-License-Identifier: MIT
// A FreeThreadObjects nested in a clean-up against the same work without the nested call:
// one object whose clean-up stores sixteen more, dropped either by a FreeThreadObjects
// that the clean-up makes (directly, or 100 or 1,000 frames deeper down) or by the next
// pass of the drop under way. The difference between the rows is what the nested call
// itself costs.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include "vexatls.h"

namespace {

constexpr uint32_t kStored = 16;
int Objects[kStored + 1];
int NestedDepth = 0;

void Ignore(void*) {}

void StoreSixteen() {
  for (uint32_t id = 1; id <= kStored; ++id) AddThreadObject(id, &Objects[id], Ignore);
}

[[gnu::noinline]] void FreeFromDeeperDown(int depth) {
  if (depth > 0) {
    FreeFromDeeperDown(depth - 1);
    benchmark::ClobberMemory();  // not a tail call: every frame stays
    return;
  }
  FreeThreadObjects();
}

void StoreSixteenAndDropThem(void*) {
  StoreSixteen();
  FreeFromDeeperDown(NestedDepth);
}

void StoreSixteenForTheNextPass(void*) { StoreSixteen(); }

void BM_FreeThreadObjectsNestedInACleanup(benchmark::State& state) {
  NestedDepth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    AddThreadObject(0, &Objects[0], StoreSixteenAndDropThem);
    FreeThreadObjects();
  }
}
BENCHMARK(BM_FreeThreadObjectsNestedInACleanup)->Arg(0)->Arg(100)->Arg(1000);

void BM_FreeThreadObjectsWithoutTheNestedCall(benchmark::State& state) {
  for (auto _ : state) {
    AddThreadObject(0, &Objects[0], StoreSixteenForTheNextPass);
    FreeThreadObjects();
  }
}
BENCHMARK(BM_FreeThreadObjectsWithoutTheNestedCall);

}  // namespace
