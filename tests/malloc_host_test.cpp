// SPDX-License-Identifier: MIT
// A host whose malloc calls into the registry: the program replaces calloc (forwarding to
// the C library's own) with one that, when a thread asks, looks an object up first, as a
// tracking or sampling allocator that keeps its per-thread state in the registry does.
// The thread library allocates with calloc when a thread first stores a value under a
// key past its first block of keys: so does the registry's first store on a thread.
// Every table the registry makes must be freed by the thread's end.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "vexatls.h"

extern "C" void* __libc_calloc(size_t count, size_t size);

namespace {

std::atomic<long> Live{0};  // operator new allocations not yet freed
thread_local bool LookUpInCalloc = false;
thread_local bool InHook = false;
thread_local long CallocLookups = 0;

}  // namespace

extern "C" void* calloc(size_t count, size_t size) {
  if (LookUpInCalloc && !InHook) {
    InHook = true;
    ++CallocLookups;
    FindThreadObject(0x7FFFFFF0u);
    InHook = false;
  }
  return __libc_calloc(count, size);
}

void* operator new(std::size_t size) {
  void* memory = std::malloc(size);
  if (memory == nullptr) throw std::bad_alloc();
  ++Live;
  return memory;
}
void operator delete(void* memory) noexcept {
  if (memory == nullptr) return;
  --Live;
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

namespace {

TEST(MallocLookingUp, ALookupWhileTheThreadLibraryStoresTheFirstTableMakesNoTableThatIsLost) {
  // Keys enough that the registry's lies past the thread library's first block of them.
  std::vector<pthread_key_t> keys(40);
  for (pthread_key_t& key : keys) ASSERT_EQ(pthread_key_create(&key, nullptr), 0);
  EXPECT_EQ(FindThreadObject(1), nullptr);  // publishes the registry's key
  static int object;
  for (int round = 0; round < 3; ++round) {
    const long before = Live.load();
    long lookups = 0;
    std::thread([&] {
      LookUpInCalloc = true;
      ASSERT_EQ(AddThreadObject(5, &object, nullptr), 1);
      LookUpInCalloc = false;
      EXPECT_EQ(FindThreadObject(5), &object);
      lookups = CallocLookups;
    }).join();
    const long left = Live.load() - before;
    EXPECT_GT(lookups, 0) << "the thread library allocated nothing: no case";
    EXPECT_EQ(left, 0) << "allocations left by thread " << round;
  }
  for (pthread_key_t key : keys) pthread_key_delete(key);
}

}  // namespace
