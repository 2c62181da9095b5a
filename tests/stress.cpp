// SPDX-License-Identifier: MIT
// Stress: many threads store, overwrite, delete and drop objects under random ids while
// threads keep starting and ending, and every clean-up is checked: each object is handed
// to its clean-up exactly once, on the thread that stored it, in ascending id order when
// a thread's objects are dropped, and replaced objects never. GetNextId never repeats.
//
// Usage: stress [--threads N] [--rounds N] [--ops N]
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/figures.h"
#include "vexatls.h"

namespace {

// Parameters; the defaults are what the test suite runs.
int kThreads = 64;      // workers alive at once
int kRounds = 20;       // workers started, one after another, in each of the kThreads slots
int kOpsPerWorker = 5000;

constexpr uint32_t kSpecialIds[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};

std::atomic<long> Failures{0};
std::atomic<long> Operations{0};
std::atomic<long> CleanupsVerified{0};
std::mutex ReportMutex;

void Fail(const char* what, uint32_t id) {
  if (Failures++ < 20) {
    std::lock_guard<std::mutex> lock(ReportMutex);
    std::fprintf(stderr, "FAILED: %s (id %u)\n", what, id);
  }
}

struct Worker;

struct Object {
  Worker* owner;
  uint32_t id;
  std::atomic<int> cleanups{0};
  bool replaced = false;  // overwritten while stored: must never be cleaned up
};

struct Worker {
  std::thread::id thread;
  std::vector<std::unique_ptr<Object>> objects;
  std::map<uint32_t, Object*> stored;  // what the registry should hold for this thread
  std::vector<uint32_t> cleaned;       // ids cleaned up, in order, on this thread
  std::vector<uint32_t> ids;           // from GetNextId
};

void CheckedCleanup(void* p) {
  auto* object = static_cast<Object*>(p);
  if (object->cleanups.fetch_add(1) != 0) Fail("object cleaned up twice", object->id);
  if (object->replaced) Fail("replaced object cleaned up", object->id);
  if (std::this_thread::get_id() != object->owner->thread) Fail("clean-up on a foreign thread", object->id);
  object->owner->cleaned.push_back(object->id);
}

// Checks that the clean-ups since `from` are exactly the objects `expected`, in id order.
void ExpectDropped(Worker& w, size_t from, const std::map<uint32_t, Object*>& expected) {
  std::vector<uint32_t> ids;
  for (const auto& entry : expected) ids.push_back(entry.first);
  if (std::vector<uint32_t>(w.cleaned.begin() + from, w.cleaned.end()) != ids) {
    Fail("dropped objects not cleaned up in ascending id order", ids.empty() ? 0 : ids[0]);
  }
  CleanupsVerified += ids.size();
}

void RunWorker(Worker& w, uint64_t seed) {
  w.thread = std::this_thread::get_id();
  std::mt19937_64 random(seed);
  auto random_id = [&]() -> uint32_t {
    const uint64_t r = random();
    if (r % 8 == 0) return kSpecialIds[(r >> 8) % std::size(kSpecialIds)];
    // Mostly dense small ids, as GetNextId hands out; some far above them that share
    // their low bits.
    const auto small = static_cast<uint32_t>((r >> 8) % 512);
    return r % 8 == 1 ? small + 0x01000000u * static_cast<uint32_t>(1 + (r >> 20) % 4) : small;
  };
  for (int op = 0; op < kOpsPerWorker; ++op) {
    const uint32_t id = random_id();
    const unsigned kind = random() % 100;
    if (kind < 45) {  // store or overwrite
      w.objects.push_back(std::make_unique<Object>());
      Object* object = w.objects.back().get();
      object->owner = &w;
      object->id = id;
      auto& slot = w.stored[id];
      if (slot != nullptr) slot->replaced = true;
      slot = object;
      if (AddThreadObject(id, object, CheckedCleanup) != 1) Fail("AddThreadObject refused", id);
    } else if (kind < 70) {
      const auto it = w.stored.find(id);
      if (FindThreadObject(id) != (it == w.stored.end() ? nullptr : it->second)) Fail("lookup", id);
    } else if (kind < 92) {
      const size_t before = w.cleaned.size();
      const auto it = w.stored.find(id);
      if (DeleteThreadObject(id) != 1) Fail("DeleteThreadObject refused", id);
      if (it == w.stored.end()) {
        if (w.cleaned.size() != before) Fail("delete of a missing id cleaned something up", id);
      } else {
        ExpectDropped(w, before, {{id, it->second}});
        w.stored.erase(it);
      }
    } else if (kind < 94) {
      const size_t before = w.cleaned.size();
      FreeThreadObjects();
      ExpectDropped(w, before, w.stored);
      w.stored.clear();
    } else {
      w.ids.push_back(GetNextId());
    }
  }
  Operations += kOpsPerWorker;
}

void ParseArguments(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) kThreads = value;
    else if (std::strcmp(argv[i], "--rounds") == 0) kRounds = value;
    else if (std::strcmp(argv[i], "--ops") == 0) kOpsPerWorker = value;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ParseArguments(argc, argv);
  std::vector<std::vector<uint32_t>> all_ids(kThreads);
  std::vector<std::thread> slots;
  for (int slot = 0; slot < kThreads; ++slot) {
    slots.emplace_back([slot, &all_ids] {
      for (int round = 0; round < kRounds; ++round) {
        Worker w;
        std::thread(RunWorker, std::ref(w), uint64_t(slot) * 1000003u + round).join();
        // The worker ended holding w.stored: those must have been cleaned up at its end.
        if (w.cleaned.size() < w.stored.size()) {
          Fail("objects left at thread end not cleaned up", 0);
        } else {
          ExpectDropped(w, w.cleaned.size() - w.stored.size(), w.stored);
        }
        for (const auto& object : w.objects) {
          if (!object->replaced && object->cleanups != 1) Fail("object lost without clean-up", object->id);
        }
        all_ids[slot].insert(all_ids[slot].end(), w.ids.begin(), w.ids.end());
      }
    });
  }
  for (auto& slot : slots) slot.join();

  std::vector<uint32_t> ids;
  for (const auto& mine : all_ids) ids.insert(ids.end(), mine.begin(), mine.end());
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) Fail("GetNextId repeated an id", 0);

  std::printf("stress: %d threads x %d rounds, %ld operations, %ld clean-ups verified, %zu ids, %ld failures\n",
              kThreads, kRounds, Operations.load(), CleanupsVerified.load(), ids.size(), Failures.load());
  vexatls_test::RecordFigure("stress threads", kThreads * kRounds, Failures);
  vexatls_test::RecordFigure("stress operations", Operations, Failures);
  vexatls_test::RecordFigure("clean-ups verified", CleanupsVerified, Failures);
  return Failures == 0 ? 0 : 1;
}
