// SPDX-License-Identifier: MIT
// The C++ layer: bool wrappers and the typed owning handle, through the built library.
#include "vexatls.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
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

// The replaced object's destructor throws: the exception reaches the caller, and the
// new object, never stored, is deleted.
struct Base {
  static inline int quiet_deleted = 0;
  virtual ~Base() noexcept(false) = default;
};
struct Thrower : Base {
  ~Thrower() noexcept(false) override { throw 7; }
};
struct Quiet : Base {
  ~Quiet() override { ++quiet_deleted; }
};

TEST(ThreadObject, ResetDeletesTheNewObjectWhenTheReplacedOneThrows) {
  vexatls::ThreadObject<Base> handle;
  ASSERT_TRUE(handle.Reset(new Thrower));
  EXPECT_THROW(handle.Reset(new Quiet), int);
  EXPECT_EQ(Base::quiet_deleted, 1);
  EXPECT_EQ(handle.Get(), nullptr);
}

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
