// SPDX-License-Identifier: MIT
// The reference model of one thread's registry and the driver that runs the same random
// calls on the registry and on the model, comparing every result and the clean-up trace.
// Shared by the seeded model test and the fuzz target.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vexatls.h"

namespace vexatls_test::model {

inline int kThreads = 4;       // threads per seed, each with its own operation stream
inline int kSteps = 400;       // top-level calls per thread
inline int kFixedSeeds = 150;  // seeds 1..kFixedSeeds when no seed is given
inline int kMaxDepth = 6;           // clean-ups store objects that store objects ... this deep
constexpr int kPasses = 4;    // the bound on clean-up passes (PTHREAD_DESTRUCTOR_ITERATIONS)

enum class Action { kNone, kFind, kDelete, kStore, kFree, kThrow };

struct Worker;

// A host object. Both the registry and the model are given the same objects, and
// neither changes them, so their traces can be compared by serial number.
struct Object {
  Worker* owner;
  uint32_t serial;
  Action action;
  uint32_t arg;     // the id the action works on
  Object* child;    // what kStore stores
};

struct Boom {
  uint32_t serial;
};

struct Event {
  char kind;  // 'c' clean-up, 'f' found, 's' status, 't' threw, 'n' next id
  uint64_t value;
  bool operator==(const Event& other) const { return kind == other.kind && value == other.value; }
};

// The reference: one thread's registry as the library documents it.
struct Model {
  struct Entry {
    Object* object;
    bool has_cleanup;
    uint32_t pass;  // passes begun when the object was stored
  };
  std::map<uint32_t, Entry> table;
  uint32_t passes = 0;
  int walkers = 0;  // passes under way
  int budget = 0;   // passes left to the outermost drop, shared by the drops nested in it
};

struct Worker {
  // Guards what clean-ups record. Clean-ups at thread end may run after
  // ThreadSanitizer has already marked the thread finished (in the thread library's last
  // destructor round), so the join alone does not show it that the records are complete.
  std::mutex mutex;
  // Where the choices come from: a seeded engine, or the bytes of a fuzzer's input.
  std::mt19937_64 engine;
  const uint8_t* data = nullptr;
  size_t size = 0, position = 0;
  uint64_t random() {
    if (data == nullptr) return engine();
    uint64_t value = 0;
    for (int i = 0; i < 2 && position < size; ++i) value |= uint64_t(data[position++]) << (8 * i);
    return value;
  }
  bool exhausted() const { return data != nullptr && position >= size; }
  std::vector<std::unique_ptr<Object>> objects;
  std::vector<Event> real, model;
  Model state;
  std::thread::id thread;
  bool ending = false;
  bool foreign_thread = false;
  uint32_t next_serial = 1;
  std::vector<uint32_t> ids;
  long cleanups = 0;
};

inline uint64_t Serial(void* object) { return object ? static_cast<Object*>(object)->serial : 0; }

inline void RealCleanup(void* object);
inline void ModelCleanup(Worker& w, Object* object);

struct RealApi {
  static std::vector<Event>& Trace(Worker& w) { return w.real; }
  static int Add(Worker&, uint32_t id, Object* o, bool cleanup) {
    return AddThreadObject(id, o, cleanup ? RealCleanup : nullptr);
  }
  static void* Find(Worker&, uint32_t id) { return FindThreadObject(id); }
  static int Delete(Worker&, uint32_t id) { return DeleteThreadObject(id); }
  static void Free(Worker&) { FreeThreadObjects(); }
};

struct ModelApi {
  static std::vector<Event>& Trace(Worker& w) { return w.model; }
  static int Add(Worker& w, uint32_t id, Object* o, bool cleanup) {
    auto [it, inserted] = w.state.table.try_emplace(id, Model::Entry{o, cleanup, w.state.passes});
    if (!inserted) {
      it->second.object = o;
      it->second.has_cleanup = cleanup;
    }
    return 1;
  }
  static void* Find(Worker& w, uint32_t id) {
    const auto it = w.state.table.find(id);
    return it == w.state.table.end() ? nullptr : it->second.object;
  }
  static void Take(Worker& w, std::map<uint32_t, Model::Entry>::iterator it) {
    const Model::Entry entry = it->second;
    w.state.table.erase(it);
    if (entry.object != nullptr && entry.has_cleanup) ModelCleanup(w, entry.object);
  }
  static int Delete(Worker& w, uint32_t id) {
    const auto it = w.state.table.find(id);
    if (it != w.state.table.end()) Take(w, it);
    return 1;
  }
  // One pass: the objects stored before it began, in ascending id order.
  static void Pass(Worker& w) {
    const uint32_t pass = ++w.state.passes;
    struct Walking {
      Model& state;
      ~Walking() { --state.walkers; }
    } walking{w.state};
    ++w.state.walkers;
    std::vector<uint32_t> ids;
    for (const auto& entry : w.state.table) ids.push_back(entry.first);
    for (uint32_t id : ids) {
      const auto it = w.state.table.find(id);
      if (it != w.state.table.end() && it->second.pass < pass) Take(w, it);
    }
  }
  // A drop nested in a clean-up goes on with the passes left to the one under way.
  static void Free(Worker& w) {
    if (w.state.walkers == 0) w.state.budget = kPasses;
    while (w.state.budget > 0 && !w.state.table.empty()) {
      --w.state.budget;
      Pass(w);
    }
  }
  static void End(Worker& w) {
    Free(w);
    w.state.table.clear();  // what the last pass stored is dropped
  }
};

// Appends to a trace. The registry's trace is written by clean-ups, maybe at thread end.
template <class Api>
void Record(Worker& w, Event event) {
  std::lock_guard<std::mutex> lock(w.mutex);
  Api::Trace(w).push_back(event);
}

template <class Api>
void RunAction(Worker& w, Object& o) {
  Record<Api>(w, {'c', o.serial});
  switch (o.action) {
    case Action::kNone: break;
    case Action::kFind: Record<Api>(w, {'f', Serial(Api::Find(w, o.arg))}); break;
    case Action::kDelete: Record<Api>(w, {'s', uint64_t(Api::Delete(w, o.arg))}); break;
    case Action::kStore: Record<Api>(w, {'s', uint64_t(Api::Add(w, o.arg, o.child, true))}); break;
    case Action::kFree: Api::Free(w); break;
    case Action::kThrow:
      if (!w.ending) throw Boom{o.serial};  // at thread end it would end the process
      break;
  }
}

inline void RealCleanup(void* object) {
  auto* o = static_cast<Object*>(object);
  std::unique_lock<std::mutex> lock(o->owner->mutex);
  if (std::this_thread::get_id() != o->owner->thread) o->owner->foreign_thread = true;
  ++o->owner->cleanups;
  lock.unlock();  // the action may call back in and clean up more
  RunAction<RealApi>(*o->owner, *o);
}

inline void ModelCleanup(Worker& w, Object* object) { RunAction<ModelApi>(w, *object); }

// Small dense ids, as GetNextId hands out; ids on either side of the sizes a table's
// array grows through; the extremes; and ids far above the small ones that share their
// low bits (so that they meet in any cache indexed by those bits).
inline uint32_t RandomId(Worker& w) {
  static constexpr uint32_t kSpecial[] = {0, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu};
  static constexpr uint32_t kSizes[] = {16, 32, 64, 128, 256};
  const uint64_t r = w.random();
  const auto pick = static_cast<uint32_t>(r >> 8);
  switch (r % 10) {
    case 0: return kSpecial[pick % 4];
    case 1: case 2: return kSizes[pick % 5] + pick / 5 % 3 - 1;
    case 3: return (pick % 6) + (1u + pick / 6 % 3) * 0x00100000u;
    case 4: case 5: return 6 + pick % 140;
    default: return pick % 6;
  }
}

inline Object* NewObject(Worker& w, int depth) {
  w.objects.push_back(std::make_unique<Object>());
  Object* o = w.objects.back().get();
  o->owner = &w;
  o->serial = w.next_serial++;
  const unsigned r = w.random() % 100;
  o->action = depth >= kMaxDepth ? Action::kNone
              : r < 55           ? Action::kNone
              : r < 67           ? Action::kFind
              : r < 77           ? Action::kDelete
              : r < 89           ? Action::kStore
              : r < 93           ? Action::kFree
                                 : Action::kThrow;
  o->arg = RandomId(w);
  o->child = o->action == Action::kStore ? NewObject(w, depth + 1) : nullptr;
  return o;
}

// One top-level call, made on the registry and then on the model.
template <class Api>
void Step(Worker& w, unsigned op, uint32_t id, Object* object, bool cleanup) {
  try {
    switch (op) {
      case 0: Record<Api>(w, {'s', uint64_t(Api::Add(w, id, object, cleanup))}); break;
      case 1: Record<Api>(w, {'f', Serial(Api::Find(w, id))}); break;
      case 2: Record<Api>(w, {'s', uint64_t(Api::Delete(w, id))}); break;
      case 3: Api::Free(w); break;
    }
  } catch (const Boom& boom) {
    Record<Api>(w, {'t', boom.serial});
  }
}

inline std::string Describe(const std::vector<Event>& trace) {
  std::string text;
  for (const Event& e : trace) text += std::string(1, e.kind) + std::to_string(e.value) + " ";
  return text;
}

struct Outcome {
  bool ok = true;
  std::string report;
  long operations = 0;
  long cleanups = 0;
};

inline bool Compare(Worker& w, Outcome& outcome, int thread, int step, const char* what) {
  std::lock_guard<std::mutex> lock(w.mutex);
  if (w.real == w.model && !w.foreign_thread) {
    w.real.clear();
    w.model.clear();
    return true;
  }
  outcome.ok = false;
  outcome.report += "thread " + std::to_string(thread) + " step " + std::to_string(step) + " (" + what +
                    "): registry [" + Describe(w.real) + "] model [" + Describe(w.model) + "]" +
                    (w.foreign_thread ? " clean-up on a foreign thread" : "") + "\n";
  return false;
}

inline void RunThread(Worker& w, int thread, Outcome& outcome) {
  static const char* kNames[] = {"add", "find", "delete", "free"};
  w.thread = std::this_thread::get_id();
  for (int step = 0; step < kSteps && !w.exhausted(); ++step) {
    const unsigned r = w.random() % 100;
    const unsigned op = r < 45 ? 0 : r < 65 ? 1 : r < 85 ? 2 : r < 90 ? 3 : r < 96 ? 4 : 5;
    const uint32_t id = RandomId(w);
    if (op == 4) {
      w.ids.push_back(GetNextId());
      continue;
    }
    if (op == 5) {
      OnTlsExit(&w);
      continue;
    }
    // Now and then a run of consecutive ids, as a host that draws its ids from GetNextId
    // fills its table: enough objects for the array to grow past its first sizes.
    const uint32_t run = op == 0 && w.random() % 10 == 0 ? 40 : 1;
    for (uint32_t k = 0; k < run; ++k) {
      Object* object = op == 0 && w.random() % 25 != 0 ? NewObject(w, 0) : nullptr;
      const bool cleanup = w.random() % 15 != 0;
      Step<RealApi>(w, op, id + k, object, cleanup);
      Step<ModelApi>(w, op, id + k, object, cleanup);
    }
    ++outcome.operations;
    if (!Compare(w, outcome, thread, step, kNames[op])) break;
  }
  w.ending = true;  // what is left is cleaned up at this thread's end, where nothing may throw
}


}  // namespace vexatls_test::model
