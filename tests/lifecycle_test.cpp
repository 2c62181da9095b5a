// Exit and unload: each case runs in a child process that loads the library with dlopen
// and reports what happened, line by line.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "support/child.h"
#include "vexatls.h"

// Counts the library's key creations: calls from the loaded library bind to these
// definitions, which the test program exports, before libc's.
// glibc's own name for the function, so that no lookup is needed: sanitizer runtimes
// create keys before anything else is ready.
extern "C" int __pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
// Left uninstrumented: ThreadSanitizer's runtime calls it before it can track anything.
// Only the single-threaded children read the count.
static int KeyCreates = 0;
extern "C" __attribute__((no_sanitize("thread"))) int pthread_key_create(
    pthread_key_t* key, void (*destructor)(void*)) {
  ++KeyCreates;
  return __pthread_key_create(key, destructor);
}

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer's exit-time check crashes in its own tracer when exit is called from a
// thread other than main while main is blocked (a sanitizer limitation, not a leak).
// Children that exit that way turn the check off; every other process keeps it.
static bool SkipLeakCheck = false;
extern "C" int __lsan_is_turned_off() { return SkipLeakCheck; }
#define SKIP_LEAK_CHECK() (SkipLeakCheck = true)
#else
#define SKIP_LEAK_CHECK() ((void)0)
#endif

namespace {

using vexatls_test::EmitLine;
using vexatls_test::RunInChild;

// The six functions of one loaded copy of the library.
struct Library {
  void* handle = nullptr;
  decltype(&AddThreadObject) add = nullptr;
  decltype(&FindThreadObject) find = nullptr;
  decltype(&DeleteThreadObject) remove = nullptr;
  decltype(&FreeThreadObjects) free_all = nullptr;
  decltype(&GetNextId) next_id = nullptr;
};

Library Lib;

void Fail(const std::string& what) {
  EmitLine("FAIL " + what);
  _exit(1);
}

void Load() {
  Lib.handle = dlopen(VEXATLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (Lib.handle == nullptr) Fail(std::string("dlopen: ") + dlerror());
  auto resolve = [](auto& pointer, const char* name) {
    pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(dlsym(Lib.handle, name));
    if (pointer == nullptr) Fail(std::string("dlsym ") + name);
  };
  resolve(Lib.add, "AddThreadObject");
  resolve(Lib.find, "FindThreadObject");
  resolve(Lib.remove, "DeleteThreadObject");
  resolve(Lib.free_all, "FreeThreadObjects");
  resolve(Lib.next_id, "GetNextId");
}

bool IsLoaded() {
  void* handle = dlopen(VEXATLS_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

std::string ThreadName() { return gettid() == getpid() ? "main" : "worker"; }

// Objects are small integers cast to pointers: the clean-up reports which one it got.
void* Object(uintptr_t n) { return reinterpret_cast<void*>(n); }

void EmitCleanup(void* object) {
  EmitLine("cleanup " + std::to_string(reinterpret_cast<uintptr_t>(object)) + " " + ThreadName());
}

// Registered before the library is loaded, so that it runs after the library's own
// exit-time step: reports whether the library now refuses calls.
void ReportAfterShutdown() {
  char line[160];
  std::snprintf(line, sizeof line, "after add=%d find=%p delete=%d id=%u", Lib.add(1, Object(1), EmitCleanup),
                Lib.find(1), Lib.remove(1), Lib.next_id());
  Lib.free_all();
  EmitLine(line);
}

TEST(Exit, FromMainCleansUpTheExitingThreadInOrderThenRefusesCalls) {
  const auto result = RunInChild([] {
    std::atexit(ReportAfterShutdown);
    Load();
    Lib.add(3, Object(3), EmitCleanup);
    Lib.add(1, Object(1), EmitCleanup);
    // A clean-up that runs during exit may still use the registry.
    Lib.add(2, Object(2), [](void*) {
      EmitLine(std::string("cleanup 2, finds 3: ") + (Lib.find(3) == Object(3) ? "yes" : "no"));
    });
    Lib.next_id();
    std::exit(0);
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            "cleanup 1 main\n"
            "cleanup 2, finds 3: yes\n"
            "cleanup 3 main\n"
            "after add=0 find=(nil) delete=0 id=1\n");
}

TEST(Exit, FromAnotherThreadCleansUpOnlyThatThreadsObjects) {
  const auto result = RunInChild([] {
    std::atexit(ReportAfterShutdown);
    Load();
    Lib.add(9, Object(9), EmitCleanup);
    SKIP_LEAK_CHECK();
    std::thread([] {
      Lib.add(2, Object(2), EmitCleanup);
      Lib.add(1, Object(1), EmitCleanup);
      std::exit(0);
    }).join();
    Fail("exit returned");
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            "cleanup 1 worker\n"
            "cleanup 2 worker\n"
            "after add=0 find=(nil) delete=0 id=0\n");
}

TEST(Exit, WithoutUseCreatesNoKeyAndStillShutsDown) {
  const auto result = RunInChild([] {
    std::atexit([] {
      const int creates = KeyCreates;
      ReportAfterShutdown();
      EmitLine("keys created " + std::to_string(creates));
    });
    Load();
    KeyCreates = 0;
    std::exit(0);
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            "after add=0 find=(nil) delete=0 id=0\n"
            "keys created 0\n");
}

TEST(Unload, ThousandsOfCyclesEachStartAfreshAndCleanUpAtDlclose) {
  constexpr int kCycles = 3000;  // well past the system's 1024 keys
  const auto result = RunInChild([] {
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      Load();
      if (Lib.next_id() != 0) Fail("first id not 0 in cycle " + std::to_string(cycle));
      if (Lib.find(5) != nullptr) Fail("object from an earlier load in cycle " + std::to_string(cycle));
      static int cleaned;
      cleaned = 0;
      Lib.add(5, Object(5), [](void* object) { cleaned += object == Object(5) ? 1 : 100; });
      Lib.add(6, nullptr, nullptr);
      dlclose(Lib.handle);
      if (cleaned != 1) Fail("clean-up ran " + std::to_string(cleaned) + "x in cycle " + std::to_string(cycle));
      if (IsLoaded()) Fail("still loaded after dlclose in cycle " + std::to_string(cycle));
    }
    EmitLine("cycles done");
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "cycles done\n");
}

TEST(Unload, DlcloseWhileAWorkerHoldsObjectsKeepsTheLibraryUntilExit) {
  const auto result = RunInChild([] {
    Load();
    std::mutex mutex;
    std::condition_variable changed;
    int step = 0;
    auto advance_and_wait = [&](int to, int until) {
      std::unique_lock<std::mutex> lock(mutex);
      step = to;
      changed.notify_all();
      changed.wait(lock, [&] { return step >= until; });
    };
    std::thread worker([&] {
      Lib.add(2, Object(2), EmitCleanup);
      Lib.add(1, Object(1), EmitCleanup);
      advance_and_wait(1, 2);
      EmitLine(std::string("worker finds 1: ") + (Lib.find(1) == Object(1) ? "yes" : "no"));
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return step >= 1; });
    }
    dlclose(Lib.handle);
    EmitLine(std::string("loaded after dlclose: ") + (IsLoaded() ? "yes" : "no"));
    advance_and_wait(2, 2);
    worker.join();
    Lib.add(7, Object(7), EmitCleanup);  // cleaned up at exit
    std::exit(0);
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            "loaded after dlclose: yes\n"
            "worker finds 1: yes\n"
            "cleanup 1 worker\n"
            "cleanup 2 worker\n"
            "cleanup 7 main\n");
}

}  // namespace
