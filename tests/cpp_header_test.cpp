// SPDX-License-Identifier: MIT
// The C++ layer: bool wrappers and the typed owning handle (made on first use, released,
// reset from a std::unique_ptr, with a deleter of its own, of void, the order at a
// thread's end), through the built library. Built twice: as it is, and with
// -fno-exceptions, as such hosts build it (the cases that throw are then left out).
#include "vexatls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/steps.h"

namespace {

// Counts live instances and records on which thread each one died.
struct Counted {
  static inline int live = 0;
  static inline std::vector<std::thread::id> deleted_on;
  int value;
  explicit Counted(int v) : value(v) { ++live; }
  ~Counted() {
    --live;
    deleted_on.push_back(std::this_thread::get_id());
  }
};

TEST(ThreadObject, EachThreadOwnsItsObjectAndItIsDeletedOnThatThreadAtItsEnd) {
  vexatls::ThreadObject<Counted> handle;
  ASSERT_TRUE(handle.Reset(new Counted(1)));
  std::thread::id worker;
  int seen = -1;
  std::thread([&] {
    worker = std::this_thread::get_id();
    EXPECT_EQ(handle.Get(), nullptr);
    ASSERT_TRUE(handle.Reset(new Counted(2)));
    seen = handle.Get()->value;
  }).join();
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(Counted::deleted_on, std::vector<std::thread::id>{worker});
  EXPECT_EQ(handle.Get()->value, 1);
  EXPECT_TRUE(handle.Clear());
  EXPECT_EQ(handle.Get(), nullptr);
  EXPECT_EQ(Counted::live, 0);
}

TEST(ThreadObject, ResetDeletesTheReplacedObjectExactlyOnce) {
  vexatls::ThreadObject<Counted> handle;
  auto* first = new Counted(1);
  ASSERT_TRUE(handle.Reset(first));
  ASSERT_TRUE(handle.Reset(first));  // the same object again: nothing is deleted
  EXPECT_EQ(Counted::live, 1);
  ASSERT_TRUE(handle.Reset(new Counted(2)));
  EXPECT_EQ(Counted::live, 1);
  EXPECT_EQ(handle.Get()->value, 2);
  ASSERT_TRUE(handle.Reset(nullptr));
  EXPECT_EQ(Counted::live, 0);
  EXPECT_EQ(handle.Get(), nullptr);
}

TEST(ThreadObject, HandlesDrawDistinctIdsAndFreeAllDeletesEveryObject) {
  vexatls::ThreadObject<Counted> a, b;
  EXPECT_NE(a.id(), b.id());
  ASSERT_TRUE(a.Reset(new Counted(1)));
  ASSERT_TRUE(b.Reset(new Counted(2)));
  EXPECT_EQ(b.Get()->value, 2);
  vexatls::FreeAll();
  EXPECT_EQ(Counted::live, 0);
  EXPECT_EQ(a.Get(), nullptr);
}

// Destroying a handle deletes the destroying thread's object at once; another thread's
// object stays until that thread ends.
TEST(ThreadObject, DestroyingTheHandleDeletesTheDestroyingThreadsObject) {
  std::thread::id worker;
  vexatls_test::Steps steps;  // 1: the worker has stored; 2: the handle is gone
  ASSERT_EQ(Counted::live, 0);
  Counted::deleted_on.clear();  // earlier cases' deaths
  auto handle = std::make_unique<vexatls::ThreadObject<Counted>>();
  ASSERT_TRUE(handle->Reset(new Counted(1)));
  std::thread thread([&] {
    worker = std::this_thread::get_id();
    ASSERT_TRUE(handle->Reset(new Counted(2)));
    vexatls_test::ReachStep(steps, 1);
    vexatls_test::WaitForStep(steps, 2);
  });
  vexatls_test::WaitForStep(steps, 1);
  handle.reset();
  EXPECT_EQ(Counted::deleted_on, std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(Counted::live, 1);
  vexatls_test::ReachStep(steps, 2);
  thread.join();
  EXPECT_EQ(Counted::deleted_on, (std::vector<std::thread::id>{std::this_thread::get_id(), worker}));
  EXPECT_EQ(Counted::live, 0);
}

struct Base {
  static inline int quiet_deleted = 0;
  virtual ~Base() noexcept(false) = default;
};
struct Quiet : Base {
  ~Quiet() override { ++quiet_deleted; }
};

#if defined(__cpp_exceptions)
// The replaced object's destructor throws: the exception reaches the caller, and the
// new object, never stored, is deleted.
struct Thrower : Base {
  ~Thrower() noexcept(false) override { throw 7; }
};

TEST(ThreadObject, ResetDeletesTheNewObjectWhenTheReplacedOneThrows) {
  vexatls::ThreadObject<Base> handle;
  ASSERT_TRUE(handle.Reset(new Thrower));
  EXPECT_THROW(handle.Reset(new Quiet), int);
  EXPECT_EQ(Base::quiet_deleted, 1);
  EXPECT_EQ(handle.Get(), nullptr);
}
#endif

// ---- Made on first use: GetOrCreate, operator-> and operator*.

// Counts the objects made with `new T()` and records on which thread each one died.
struct Tally {
  static inline int made = 0;
  static inline std::vector<std::thread::id> deleted_on;
  int count;
  Tally() : count(0) { ++made; }
  ~Tally() { deleted_on.push_back(std::this_thread::get_id()); }
};

TEST(GetOrCreate, MakesEachThreadsObjectOnFirstUseAndKeepsItUntilTheThreadEnds) {
  vexatls::ThreadObject<Tally> tally;
  EXPECT_EQ(tally.Get(), nullptr);
  Tally* const mine = tally.GetOrCreate();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(tally.GetOrCreate(), mine);
  EXPECT_EQ(tally.Get(), mine);
  EXPECT_EQ(tally.operator->(), mine);
  EXPECT_EQ(&*tally, mine);
  tally->count += 2;
  (*tally).count += 3;
  EXPECT_EQ(mine->count, 5);
  EXPECT_EQ(Tally::made, 1);

  std::thread::id worker;
  Tally* theirs = nullptr;
  std::thread([&] {
    worker = std::this_thread::get_id();
    tally->count = 7;  // a fresh object of the worker's own
    theirs = tally.Get();
  }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(Tally::made, 2);
  EXPECT_EQ(Tally::deleted_on, std::vector<std::thread::id>{worker});
  EXPECT_EQ(tally->count, 5);  // still main's, not made again
  EXPECT_EQ(Tally::made, 2);
}

// Whichever accessor a thread uses first makes its object: each on a thread of its own
// that has none yet.
TEST(GetOrCreate, EachAccessorMakesTheObjectOnAThreadThatHasNone) {
  using Handle = vexatls::ThreadObject<Tally>;
  struct Accessor {
    const char* name;
    Tally* (*first_use)(Handle&);
  };
  const Accessor accessors[] = {
      {"GetOrCreate", [](Handle& handle) { return handle.GetOrCreate(); }},
      {"operator->", [](Handle& handle) { return handle.operator->(); }},
      {"operator*", [](Handle& handle) { return &*handle; }},
  };
  Handle tally;
  for (const Accessor& accessor : accessors) {
    int made = 0;
    Tally* used = nullptr;
    Tally* stored = nullptr;
    std::thread([&] {
      const int before = Tally::made;
      used = accessor.first_use(tally);
      stored = tally.Get();
      made = Tally::made - before;
    }).join();
    EXPECT_EQ(made, 1) << accessor.name;
    EXPECT_NE(stored, nullptr) << accessor.name;
    EXPECT_EQ(used, stored) << accessor.name;
  }
}

struct Parser {
  static inline int live = 0;
  explicit Parser(int d) : depth(d) { ++live; }
  ~Parser() { --live; }
  int depth;
};
constexpr int kDepth = 16;
Parser* MakeParser() { return new Parser(kDepth); }

// Each kind of factory a handle takes: a lambda returning a raw pointer, one returning a
// std::unique_ptr, a plain function. Each is called once on each thread that needs an
// object, and never again while the thread keeps it.
TEST(GetOrCreate, MakesObjectsWithTheFactoryGivenToTheConstructor) {
  int calls = 0;
  vexatls::ThreadObject<Parser> raw([&calls] { ++calls; return new Parser(kDepth); });
  vexatls::ThreadObject<Parser> unique([&calls] { ++calls; return std::make_unique<Parser>(kDepth); });
  vexatls::ThreadObject<Parser> function(&MakeParser);
  for (vexatls::ThreadObject<Parser>* handle : {&raw, &unique, &function}) {
    calls = 0;
    auto use = [&] {
      EXPECT_EQ((*handle)->depth, kDepth);
      EXPECT_EQ((**handle).depth, kDepth);
      EXPECT_EQ(handle->GetOrCreate(), handle->Get());
    };
    use();
    Parser* const mine = handle->Get();
    std::thread([&] {
      use();
      EXPECT_NE(handle->Get(), mine);
    }).join();
    EXPECT_EQ(handle->Get(), mine);
    if (handle != &function) {
      EXPECT_EQ(calls, 2);
    }
  }
  EXPECT_EQ(Parser::live, 3);  // main's, one per handle; the worker's went at its end
}

#if defined(__cpp_exceptions)
TEST(GetOrCreate, AThrowingFactoryLeavesTheThreadWithoutAnObjectAndTheErrorReachesTheCaller) {
  int calls = 0;
  vexatls::ThreadObject<Parser> parser([&calls]() -> Parser* {
    if (++calls <= 2) throw std::runtime_error("no parser");
    return new Parser(kDepth);
  });
  EXPECT_THROW(parser.GetOrCreate(), std::runtime_error);
  EXPECT_EQ(parser.Get(), nullptr);
  EXPECT_THROW(static_cast<void>(parser->depth), std::runtime_error);
  EXPECT_EQ(parser.Get(), nullptr);
  EXPECT_EQ(Parser::live, 0);
  EXPECT_EQ(parser->depth, kDepth);  // the next call asks the factory again
  EXPECT_EQ(calls, 3);
}
#endif

TEST(GetOrCreate, AFactoryThatReturnsNullStoresNothingAndIsAskedAgain) {
  int calls = 0;
  vexatls::ThreadObject<Parser> parser([&calls]() -> Parser* {
    ++calls;
    return nullptr;
  });
  EXPECT_EQ(parser.GetOrCreate(), nullptr);
  EXPECT_EQ(parser.operator->(), nullptr);  // not hidden behind an object of its own
  EXPECT_EQ(parser.Get(), nullptr);
  EXPECT_EQ(calls, 2);
  auto* stored = new Parser(1);
  ASSERT_TRUE(parser.Reset(stored));
  EXPECT_EQ(parser.GetOrCreate(), stored);  // an object stored otherwise is used as it is
  EXPECT_EQ(calls, 2);
}

// Without a factory, a T that has no default constructor still gets a handle (as before
// GetOrCreate existed); GetOrCreate then has nothing to make objects with.
TEST(GetOrCreate, WithoutAFactoryMakesNothingForATypeWithoutADefaultConstructor) {
  vexatls::ThreadObject<Parser> parser;
  EXPECT_EQ(parser.GetOrCreate(), nullptr);
  EXPECT_EQ(Parser::live, 0);
  ASSERT_TRUE(parser.Reset(new Parser(3)));
  EXPECT_EQ(parser->depth, 3);
}

// ---- Release and Reset(std::unique_ptr).

TEST(Release, GivesTheObjectUpAndTheThreadsEndDeletesNothing) {
  vexatls::ThreadObject<Tally> tally;
  Tally* released = nullptr;
  Tally* made_after = nullptr;
  std::thread::id worker;
  std::thread([&] {
    worker = std::this_thread::get_id();
    EXPECT_EQ(tally.Release(), nullptr);  // nothing to give up yet
    Tally* const made = tally.GetOrCreate();
    released = tally.Release();
    EXPECT_EQ(released, made);
    EXPECT_EQ(tally.Get(), nullptr);
    EXPECT_EQ(tally.Release(), nullptr);
    made_after = tally.GetOrCreate();  // a fresh one: the released one is not the thread's
  }).join();
  ASSERT_NE(released, nullptr);
  EXPECT_NE(made_after, released);
  EXPECT_EQ(Tally::made, 2);
  EXPECT_EQ(Tally::deleted_on, std::vector<std::thread::id>{worker});  // made_after only
  released->count = 1;  // still alive, and now main's to delete
  delete released;
  EXPECT_EQ(Tally::deleted_on, (std::vector<std::thread::id>{worker, std::this_thread::get_id()}));
}

TEST(ThreadObject, ResetTakesAUniquePtrOfTheTypeOrOfADerivedOne) {
  vexatls::ThreadObject<Counted> counted;
  auto first = std::make_unique<Counted>(1);
  Counted* const first_object = first.get();
  ASSERT_TRUE(counted.Reset(std::move(first)));
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(counted.Get(), first_object);
  ASSERT_TRUE(counted.Reset(std::unique_ptr<Counted>(first_object)));  // the same again
  EXPECT_EQ(Counted::live, 1);
  ASSERT_TRUE(counted.Reset(std::make_unique<Counted>(2)));
  EXPECT_EQ(Counted::live, 1);
  EXPECT_EQ(counted->value, 2);
  ASSERT_TRUE(counted.Reset(std::unique_ptr<Counted>()));
  EXPECT_EQ(Counted::live, 0);

  vexatls::ThreadObject<Base> base;
  ASSERT_TRUE(base.Reset(std::make_unique<Quiet>()));
  ASSERT_TRUE(base.Clear());
  EXPECT_EQ(Base::quiet_deleted, 1);
}

// ---- The deleter.

// Objects from a fixed pool, given back to it by PoolDeleter. A handle that used
// `delete` on them instead would free memory that never came from the heap, and abort.
struct Slot {
  bool taken = false;
};
struct Pool {
  static inline std::mutex mutex;
  static inline Slot slots[8];
  static inline std::vector<std::thread::id> returned_on;  // under mutex
};
Slot* TakeSlot() {
  std::lock_guard<std::mutex> lock(Pool::mutex);
  for (Slot& slot : Pool::slots) {
    if (!slot.taken) {
      slot.taken = true;
      return &slot;
    }
  }
  return nullptr;
}
int SlotsTaken() {
  std::lock_guard<std::mutex> lock(Pool::mutex);
  int taken = 0;
  for (const Slot& slot : Pool::slots) taken += slot.taken ? 1 : 0;
  return taken;
}
struct PoolDeleter {
  void operator()(Slot* slot) const {
    std::lock_guard<std::mutex> lock(Pool::mutex);
    EXPECT_TRUE(slot->taken) << "a slot given back twice";
    slot->taken = false;
    Pool::returned_on.push_back(std::this_thread::get_id());
  }
};
using PoolHandle = vexatls::ThreadObject<Slot, PoolDeleter>;
static_assert(std::is_same<PoolHandle::deleter_type, PoolDeleter>::value, "");
static_assert(std::is_same<PoolHandle::element_type, Slot>::value, "");

// What a worker does with a handle whose factory takes slots from the pool; every slot
// the handle deletes must come back through the deleter, on the worker.
struct DeleterCase {
  const char* name;
  void (*run)(std::unique_ptr<PoolHandle>& handle);
  size_t returned;  // slots the deleter gets back on the worker, its end included
  int kept;         // slots still taken after the worker has ended
};

const DeleterCase kDeleterCases[] = {
    {"ReplacedByReset", [](auto& h) { h->Reset(TakeSlot()), h->Reset(TakeSlot()); }, 2, 0},
    {"ReplacedByResetOfAUniquePtr",
     [](auto& h) { h->Reset(TakeSlot()), h->Reset(std::unique_ptr<Slot, PoolDeleter>(TakeSlot())); }, 2, 0},
    {"ResetToTheSameObject",
     [](auto& h) { h->Reset(h->GetOrCreate()), h->Reset(std::unique_ptr<Slot, PoolDeleter>(h->Get())); }, 1, 0},
    {"Cleared", [](auto& h) { h->GetOrCreate(), h->Clear(); }, 1, 0},
    {"DroppedByFreeAll", [](auto& h) { h->GetOrCreate(), vexatls::FreeAll(); }, 1, 0},
    {"LeftAtTheThreadsEnd", [](auto& h) { static_cast<void>(h->GetOrCreate()); }, 1, 0},
    {"HandleDestroyedOnTheThread", [](auto& h) { h->GetOrCreate(), h.reset(); }, 1, 0},
    {"Released", [](auto& h) { h->GetOrCreate(), static_cast<void>(h->Release()); }, 0, 1},
};

void PrintTo(const DeleterCase& c, std::ostream* out) { *out << c.name; }

class ThreadObjectDeleter : public ::testing::TestWithParam<DeleterCase> {};

TEST_P(ThreadObjectDeleter, RunsOnTheOwningThreadForEveryObjectTheHandleDeletes) {
  auto handle = std::make_unique<PoolHandle>(&TakeSlot);
  std::thread::id worker;
  std::thread([&] {
    worker = std::this_thread::get_id();
    GetParam().run(handle);
  }).join();
  EXPECT_EQ(Pool::returned_on, std::vector<std::thread::id>(GetParam().returned, worker));
  EXPECT_EQ(SlotsTaken(), GetParam().kept);
  handle.reset();  // main has no object: nothing more comes back
  EXPECT_EQ(Pool::returned_on.size(), GetParam().returned);
}

INSTANTIATE_TEST_SUITE_P(Paths, ThreadObjectDeleter, ::testing::ValuesIn(kDeleterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- One handle, many threads at once (run under ThreadSanitizer too).

struct Owned {
  static inline std::atomic<int> live{0};
  const std::thread::id owner = std::this_thread::get_id();
  long uses = 0;
  Owned() { ++live; }
  ~Owned() { --live; }
};
std::atomic<int> DeletedOnAnotherThread{0};
struct OwnerCheckingDeleter {
  void operator()(Owned* object) const {
    if (object->owner != std::this_thread::get_id()) ++DeletedOnAnotherThread;
    delete object;
  }
};

TEST(ThreadObject, ManyThreadsUseOneHandleAtOnceEachWithItsOwnObject) {
  constexpr int kNumThreads = 16;
  constexpr int kRounds = 1000;  // per thread; every hundredth round clears, releases, resets
  std::atomic<int> factory_calls{0};
  std::atomic<int> foreign{0};  // objects a thread got that it did not make
  vexatls::ThreadObject<Owned, OwnerCheckingDeleter> handle([&factory_calls] {
    ++factory_calls;
    return new Owned;
  });
  vexatls_test::Steps steps;  // 1: all threads started
  std::vector<std::thread> threads;
  for (int t = 0; t < kNumThreads; ++t) {
    threads.emplace_back([&] {
      vexatls_test::WaitForStep(steps, 1);
      for (int r = 0; r < kRounds; ++r) {
        if (handle->owner != std::this_thread::get_id()) ++foreign;
        ++(*handle).uses;
        switch (r % 100) {
          case 97: handle.Clear(); break;
          case 98: delete handle.Release(); break;
          case 99: handle.Reset(new Owned); break;
        }
      }
    });
  }
  vexatls_test::ReachStep(steps, 1);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(foreign, 0);
  EXPECT_EQ(DeletedOnAnotherThread, 0);
  EXPECT_EQ(Owned::live, 0);
  // Once at the start, and after each Clear and each Release.
  EXPECT_EQ(factory_calls, kNumThreads * (1 + 2 * kRounds / 100));
}

// ---- A handle of void, as std::unique_ptr<void, Deleter> holds a C API's buffers.

struct FreeWithFree {
  static inline int freed = 0;
  void operator()(void* block) const {
    ++freed;
    std::free(block);
  }
};
using BufferHandle = vexatls::ThreadObject<void, FreeWithFree>;
static_assert(std::is_same<decltype(*std::declval<BufferHandle&>()), void>::value,
              "operator* of a void handle returns void, as std::unique_ptr<void>'s does");

TEST(VoidHandle, StoresMakesReleasesAndFreesBlocksWithItsDeleter) {
  BufferHandle buffer([] { return std::malloc(16); });
  void* const mine = buffer.GetOrCreate();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(buffer.operator->(), mine);
  void* theirs = nullptr;
  std::thread([&] { theirs = buffer.GetOrCreate(); }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(FreeWithFree::freed, 1);  // the worker's, at its end
  ASSERT_TRUE(buffer.Reset(std::unique_ptr<void, FreeWithFree>(std::malloc(8))));
  EXPECT_EQ(FreeWithFree::freed, 2);  // `mine`, replaced
  void* const given_up = buffer.Release();
  EXPECT_EQ(buffer.Get(), nullptr);
  std::free(given_up);
  ASSERT_TRUE(buffer.Reset(std::malloc(4)));
  EXPECT_TRUE(buffer.Clear());
  EXPECT_EQ(FreeWithFree::freed, 3);
  // With the default deleter, which cannot delete a void*, the handle still declares and
  // finds, as std::unique_ptr<void> does.
  vexatls::ThreadObject<void> plain;
  EXPECT_EQ(plain.Get(), nullptr);
}

// ---- The order at a thread's end: ascending ids, so the handle made first is deleted
// first. A user whose destructor asks a logger made before it for its object gets a new
// one, deleted in a further pass; making the logger's handle after the user's, or asking
// with Get, makes none.

std::vector<std::string> Events;  // written on the worker only
struct Logger {
  Logger() { Events.push_back("logger made"); }
  ~Logger() { Events.push_back("logger deleted"); }
};
enum class Lookup { kGetOrCreate, kGet };
vexatls::ThreadObject<Logger>* LoggerHandle = nullptr;
Lookup UserLookup = Lookup::kGetOrCreate;
struct User {
  ~User() {
    const Logger* const logger = UserLookup == Lookup::kGet ? LoggerHandle->Get() : LoggerHandle->GetOrCreate();
    Events.push_back(logger != nullptr ? "user deleted, logging" : "user deleted, no logger");
  }
};

struct EndOrderCase {
  const char* name;
  bool logger_made_first;  // the logger's handle has the lower id
  Lookup lookup;           // how the user's destructor finds the logger
  std::vector<std::string> events;
};

const EndOrderCase kEndOrderCases[] = {
    {"LoggerMadeFirstIsMadeAgain", true, Lookup::kGetOrCreate,
     {"logger made", "logger deleted", "logger made", "user deleted, logging", "logger deleted"}},
    {"LoggerMadeAfterOutlivesItsUser", false, Lookup::kGetOrCreate,
     {"logger made", "user deleted, logging", "logger deleted"}},
    {"LoggerMadeFirstAndFoundWithGetIsGone", true, Lookup::kGet,
     {"logger made", "logger deleted", "user deleted, no logger"}},
};

void PrintTo(const EndOrderCase& c, std::ostream* out) { *out << c.name; }

class ThreadEndOrder : public ::testing::TestWithParam<EndOrderCase> {};

TEST_P(ThreadEndOrder, DeletesInTheOrderTheHandlesWereMadeAndAgainWhatADestructorRemakes) {
  std::unique_ptr<vexatls::ThreadObject<Logger>> logger;
  std::unique_ptr<vexatls::ThreadObject<User>> user;
  if (GetParam().logger_made_first) logger = std::make_unique<vexatls::ThreadObject<Logger>>();
  user = std::make_unique<vexatls::ThreadObject<User>>();
  if (!logger) logger = std::make_unique<vexatls::ThreadObject<Logger>>();
  LoggerHandle = logger.get();
  UserLookup = GetParam().lookup;
  std::thread([&] {
    static_cast<void>(logger->GetOrCreate());
    static_cast<void>(user->GetOrCreate());
  }).join();
  EXPECT_EQ(Events, GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadEndOrder, ::testing::ValuesIn(kEndOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Wrappers, ReturnTrueWhileTheLibraryRuns) {
  int object;
  const uint32_t id = vexatls::NextId();
  EXPECT_TRUE(vexatls::Add(id, &object, nullptr));
  EXPECT_EQ(vexatls::Find(id), &object);
  EXPECT_TRUE(vexatls::Delete(id));
  EXPECT_EQ(vexatls::Find(id), nullptr);
  EXPECT_TRUE(vexatls::Delete(id));
}

}  // namespace
