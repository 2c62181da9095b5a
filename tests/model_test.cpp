// SPDX-License-Identifier: MIT
// Model-based random testing: random sequences of the six functions on several threads,
// with clean-ups that call back into the registry (find, delete, store, drop all) or
// throw, each step checked against a small reference model of one thread's registry.
// Every result and the whole clean-up trace must match the model's.
//
// Usage: model_test                 run the fixed seeds the test suite uses
//        model_test --seed N        replay one seed
//        model_test --seconds S     run fresh seeds for S seconds; prints any failing seed
//        (also --threads N, --steps N and --max-depth N, the shape of each seed's run)
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/figures.h"
#include "support/model.h"
#include "vexatls.h"

#if VEXATLS_MODEL_REFUSES_SORT_BUFFERS
// The registry asks for its drops' sort buffers, and for nothing else, with the nothrow
// operator new: refusing every such request makes every drop sort a chunk at a time, as
// it does out of memory.
void* operator new(std::size_t, const std::nothrow_t&) noexcept { return nullptr; }
#endif

namespace {

using namespace vexatls_test::model;

Outcome RunSeed(uint64_t seed) {
  Outcome outcome;
  std::vector<Worker> workers(kThreads);
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    workers[t].engine.seed(seed * 7919 + t);
    threads.emplace_back(RunThread, std::ref(workers[t]), t, std::ref(outcomes[t]));
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint32_t> ids;
  for (int t = 0; t < kThreads; ++t) {
    Worker& w = workers[t];
    if (outcomes[t].ok) {
      ModelApi::End(w);
      Compare(w, outcomes[t], t, kSteps, "thread end");
    }
    outcome.ok &= outcomes[t].ok;
    outcome.report += outcomes[t].report;
    outcome.operations += outcomes[t].operations;
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      outcome.cleanups += w.cleanups;
    }
    if (!std::is_sorted(w.ids.begin(), w.ids.end())) {
      outcome.ok = false;
      outcome.report += "GetNextId went backwards on one thread\n";
    }
    ids.insert(ids.end(), w.ids.begin(), w.ids.end());
  }
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    outcome.ok = false;
    outcome.report += "GetNextId repeated an id\n";
  }
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  long seed = -1;
  double seconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seed") == 0) seed = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--threads") == 0) kThreads = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--steps") == 0) kSteps = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--seeds") == 0) kFixedSeeds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--max-depth") == 0) kMaxDepth = std::atoi(argv[i + 1]);
  }
  const auto start = std::chrono::steady_clock::now();
  const uint64_t first = seed >= 0 ? uint64_t(seed)
                         : seconds > 0 ? uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000000
                                       : 1;
  long seeds = 0, failed = 0, operations = 0, cleanups = 0;
  for (uint64_t s = first;; ++s) {
    const Outcome outcome = RunSeed(s);
    ++seeds;
    operations += outcome.operations;
    cleanups += outcome.cleanups;
    if (!outcome.ok) {
      ++failed;
      std::printf("FAILED seed %llu (replay: model_test --seed %llu --threads %d --steps %d)\n%s",
                  (unsigned long long)s, (unsigned long long)s, kThreads, kSteps, outcome.report.c_str());
    }
    if (seed >= 0) break;
    if (seconds > 0 ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds
                    : seeds >= kFixedSeeds) {
      break;
    }
  }
  std::printf("model: %ld seeds from %llu, %ld operations, %ld clean-ups compared, %ld failed seeds\n", seeds,
              (unsigned long long)first, operations, cleanups, failed);
  vexatls_test::RecordFigure("model seeds", seeds, failed);
  vexatls_test::RecordFigure("model operations", operations, failed);
  return failed == 0 ? 0 : 1;
}
