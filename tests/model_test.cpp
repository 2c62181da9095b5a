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
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/figures.h"
#include "vexatls.h"

namespace {

int kThreads = 4;       // threads per seed, each with its own operation stream
int kSteps = 400;       // top-level calls per thread
int kFixedSeeds = 150;  // seeds 1..kFixedSeeds when no seed is given
int kMaxDepth = 6;            // clean-ups store objects that store objects ... this deep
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
};

struct Worker {
  // Guards what clean-ups record. Clean-ups at thread end may run after
  // ThreadSanitizer has already marked the thread finished (in the thread library's last
  // destructor round), so the join alone does not show it that the records are complete.
  std::mutex mutex;
  std::mt19937_64 random;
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

uint64_t Serial(void* object) { return object ? static_cast<Object*>(object)->serial : 0; }

void RealCleanup(void* object);
void ModelCleanup(Worker& w, Object* object);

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
    std::vector<uint32_t> ids;
    for (const auto& entry : w.state.table) ids.push_back(entry.first);
    for (uint32_t id : ids) {
      const auto it = w.state.table.find(id);
      if (it != w.state.table.end() && it->second.pass < pass) Take(w, it);
    }
  }
  static void Free(Worker& w) {
    for (int i = 0; i < kPasses && !w.state.table.empty(); ++i) Pass(w);
  }
  static void End(Worker& w) {
    for (int i = 0; i < kPasses && !w.state.table.empty(); ++i) Pass(w);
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

void RealCleanup(void* object) {
  auto* o = static_cast<Object*>(object);
  std::unique_lock<std::mutex> lock(o->owner->mutex);
  if (std::this_thread::get_id() != o->owner->thread) o->owner->foreign_thread = true;
  ++o->owner->cleanups;
  lock.unlock();  // the action may call back in and clean up more
  RunAction<RealApi>(*o->owner, *o);
}

void ModelCleanup(Worker& w, Object* object) { RunAction<ModelApi>(w, *object); }

uint32_t RandomId(Worker& w) {
  static constexpr uint32_t kSpecial[] = {0, 0x80000000u, 0xFFFFFFFFu};
  const uint64_t r = w.random();
  return r % 10 == 0 ? kSpecial[(r >> 8) % 3] : static_cast<uint32_t>((r >> 8) % 12);
}

Object* NewObject(Worker& w, int depth) {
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

std::string Describe(const std::vector<Event>& trace) {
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

bool Compare(Worker& w, Outcome& outcome, int thread, int step, const char* what) {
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

void RunThread(Worker& w, int thread, Outcome& outcome) {
  static const char* kNames[] = {"add", "find", "delete", "free"};
  w.thread = std::this_thread::get_id();
  for (int step = 0; step < kSteps; ++step) {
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
    Object* object = op == 0 && w.random() % 25 != 0 ? NewObject(w, 0) : nullptr;
    const bool cleanup = w.random() % 15 != 0;
    Step<RealApi>(w, op, id, object, cleanup);
    Step<ModelApi>(w, op, id, object, cleanup);
    ++outcome.operations;
    if (!Compare(w, outcome, thread, step, kNames[op])) break;
  }
  w.ending = true;  // what is left is cleaned up at this thread's end, where nothing may throw
}

Outcome RunSeed(uint64_t seed) {
  Outcome outcome;
  std::vector<Worker> workers(kThreads);
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    workers[t].random.seed(seed * 7919 + t);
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
