// SPDX-License-Identifier: MIT
// Exit and unload: each case runs in a child process that loads the library with dlopen
// and reports what happened, line by line.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>  // PTHREAD_DESTRUCTOR_ITERATIONS
#include <pthread.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/allocations.h"
#include "support/child.h"
#include "support/steps.h"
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

// Calls of the library that cannot fail in a correct program, made to fail on request in
// a child: the library binds to these definitions too, before libc's. Not under
// ThreadSanitizer, whose runtime registers fork handlers before a lookup can work.
enum class FailingCall { kNone, kSemInit, kRegisterAtfork, kSemWait, kMutexUnlock };
static FailingCall Failing = FailingCall::kNone;
#if !defined(__SANITIZE_THREAD__)
template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
extern "C" int sem_init(sem_t* semaphore, int shared, unsigned value) {
  static const auto real = Next<int (*)(sem_t*, int, unsigned)>("sem_init");
  if (Failing == FailingCall::kSemInit) {
    errno = ENOSYS;
    return -1;
  }
  return real(semaphore, shared, value);
}
extern "C" int sem_wait(sem_t* semaphore) {
  static const auto real = Next<int (*)(sem_t*)>("sem_wait");
  if (Failing == FailingCall::kSemWait) {
    errno = EINVAL;
    return -1;
  }
  return real(semaphore);
}
extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  static const auto real = Next<int (*)(pthread_mutex_t*)>("pthread_mutex_unlock");
  if (Failing == FailingCall::kMutexUnlock) return EPERM;
  return real(mutex);
}
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso) {
  static const auto real = Next<int (*)(void (*)(), void (*)(), void (*)(), void*)>("__register_atfork");
  if (Failing == FailingCall::kRegisterAtfork) return ENOMEM;
  return real(prepare, parent, child, dso);
}
#endif

namespace {

// Load and unload cycles: enough to pass the system's 1,024 keys, and to see a leak of a
// few bytes a cycle, also under memcheck, where each cycle costs far more.
constexpr int kKeyCycles = VEXATLS_UNDER_VALGRIND ? 1100 : 3000;
constexpr int kHeapCycles = VEXATLS_UNDER_VALGRIND ? 200 : 1000;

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

// Loads the library and counts the blocks this copy allocates from now on.
void LoadAndCount() {
  Load();
  vexatls_test::CountAllocationsOf(reinterpret_cast<const void*>(Lib.add));
}

// What the unload cycles below report: the library's blocks left behind, or that none
// were seen even while an object was stored, where operator new is not this program's
// (memcheck, which reports the leaks itself).
std::string DescribeBlocksLeft(long held_while_stored) {
  if (held_while_stored == 0) return "library blocks not counted";
  return "library blocks left: " + std::to_string(vexatls_test::LiveAllocations());
}
std::string ExpectedBlocksLeft() {
  return VEXATLS_UNDER_VALGRIND ? "library blocks not counted" : "library blocks left: 0";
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
  const int added = Lib.add(1, Object(1), EmitCleanup);
  void* found = Lib.find(1);
  const int deleted = Lib.remove(1);
  const uint32_t id = Lib.next_id();
  char line[160];
  std::snprintf(line, sizeof line, "after add=%d find=%p delete=%d id=%u", added, found, deleted, id);
  Lib.free_all();
  EmitLine(line);
}

// Threads that keep storing, finding and deleting objects of their own until the process
// ends, checking every result they get before the registry shuts down.
void StartBusyThreads(int count) {
  for (int t = 0; t < count; ++t) {
    std::thread([] {
      static void (*const kCleanup)(void*) = [](void*) {};
      for (uintptr_t i = 1;; ++i) {
        const uint32_t id = i % 64;
        if (Lib.add(id, Object(i), kCleanup) == 0) continue;  // shut down: keep calling in
        void* found = Lib.find(id);
        if (found != Object(i) && found != nullptr) _exit(3);
        Lib.remove(id);
      }
    }).detach();
  }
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
    vexatls_test::SkipLeakCheck();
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

TEST(Exit, WhileOtherThreadsCallInCleansUpOnlyTheExitingThread) {
  for (const bool from_main : {true, false}) {
    const auto result = RunInChild([from_main] {
      vexatls_test::SkipLeakCheck();
      Load();
      StartBusyThreads(8);
      auto store_and_exit = [] {
        Lib.add(2, Object(2), EmitCleanup);
        Lib.add(1, Object(1), EmitCleanup);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::exit(0);
      };
      if (from_main) store_and_exit();
      std::thread(store_and_exit).join();
    });
    const std::string thread = from_main ? "main" : "worker";
    EXPECT_EQ(result.exit_code, 0) << thread;
    EXPECT_EQ(result.output, "cleanup 1 " + thread + "\ncleanup 2 " + thread + "\n");
  }
}

TEST(Exit, ExceptionEscapingAnExitTimeCleanupEndsTheProcess) {
  const auto result = RunInChild([] {
    Load();
    Lib.add(1, Object(1), [](void*) { throw 1; });
    std::exit(0);
  });
  EXPECT_EQ(result.signal, SIGABRT);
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

// A library kept loaded by a worker's table shuts down at exit; the worker ends after
// that, from an exit handler that runs after the library's exit step, and still gets its
// clean-ups (its calls are refused by then).
TEST(Exit, ThreadsEndingAfterTheExitStepOfAKeptLoadedLibraryStillGetTheirCleanups) {
  const auto result = RunInChild([] {
    static vexatls_test::Steps steps;  // 1: the worker has stored; 2: exit has begun
    static std::thread worker;
    std::atexit([] {
      vexatls_test::ReachStep(steps, 2);
      worker.join();
      EmitLine("worker joined");
    });
    Load();
    worker = std::thread([] {
      Lib.add(2, Object(2), EmitCleanup);
      Lib.add(1, Object(1), [](void* object) {
        EmitCleanup(object);
        EmitLine(std::string("add after shutdown: ") + std::to_string(Lib.add(5, object, EmitCleanup)));
      });
      vexatls_test::ReachStep(steps, 1);
      vexatls_test::WaitForStep(steps, 2);
    });
    vexatls_test::WaitForStep(steps, 1);
    std::exit(0);
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            "cleanup 1 worker\n"
            "add after shutdown: 0\n"
            "cleanup 2 worker\n"
            "worker joined\n");
}

// A worker that holds a table and objects, the C++ layer's included, when main exits:
// once the exit step has run, each of its calls is refused (the handle's Clear too), and
// its objects are still cleaned up at its end.
TEST(Exit, EveryCallOfAWorkerHoldingATableIsRefusedAfterTheExitStep) {
  const auto result = RunInChild([] {
    static vexatls_test::Steps steps;  // 1: the worker holds its objects; 2: exit step done
    static std::thread worker;
    std::atexit([] {
      vexatls_test::ReachStep(steps, 2);
      worker.join();
    });
    Load();
    void* plugin = dlopen(VEXATLS_HANDLE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) Fail(std::string("dlopen plugin: ") + dlerror());
    static auto reset = reinterpret_cast<bool (*)(int)>(dlsym(plugin, "HandleReset"));
    static auto clear = reinterpret_cast<bool (*)()>(dlsym(plugin, "HandleClear"));
    if (reset == nullptr || clear == nullptr) Fail("dlsym HandleReset, HandleClear");
    worker = std::thread([] {
      if (!reset(7)) Fail("HandleReset refused");
      Lib.add(1000, Object(1000), EmitCleanup);
      vexatls_test::ReachStep(steps, 1);
      vexatls_test::WaitForStep(steps, 2);
      std::string line = "add " + std::to_string(Lib.add(2, Object(2), EmitCleanup));
      line += std::string(", find ") + (Lib.find(1000) == nullptr ? "null" : "not null");
      line += ", delete " + std::to_string(Lib.remove(1000));
      line += std::string(", clear ") + (clear() ? "true" : "false");
      EmitLine(line);
      Lib.free_all();
      EmitLine("after FreeThreadObjects");
    });
    vexatls_test::WaitForStep(steps, 1);
    std::exit(0);
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            "add 0, find null, delete 0, clear false\n"
            "after FreeThreadObjects\n"
            "cleanup 1000 worker\n");
}

// A C host whose clean-up leaves FreeThreadObjects by longjmp (as Lua's errors and
// libpng's do): the drop it was part of never finishes. The host then drops objects in
// three rounds and stores one more; the exit step, at exit or at unload, must still clean
// that one up and free the table, whatever the abandoned drop left.
jmp_buf LeftDrop;
void LeaveADropByLongjmpThenDropInRounds() {
  Lib.add(1, Object(1), [](void* object) {
    EmitCleanup(object);
    longjmp(LeftDrop, 1);
  });
  if (setjmp(LeftDrop) == 0) Lib.free_all();
  for (uintptr_t round = 0; round < 3; ++round) {
    Lib.add(10, Object(10 + round), EmitCleanup);
    Lib.free_all();
  }
  Lib.add(20, Object(20), EmitCleanup);
}

TEST(Exit, CleansUpWhatIsStoredAfterACleanupLeftADropByLongjmp) {
  const auto result = RunInChild([] {
    Load();
    LeaveADropByLongjmpThenDropInRounds();
    std::exit(0);
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "cleanup 1 main\ncleanup 10 main\ncleanup 11 main\ncleanup 12 main\ncleanup 20 main\n");
}

TEST(Unload, CleansUpWhatIsStoredAfterACleanupLeftADropByLongjmp) {
  const auto result = RunInChild([] {
    Load();
    LeaveADropByLongjmpThenDropInRounds();
    dlclose(Lib.handle);
    EmitLine("unloaded");
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            "cleanup 1 main\ncleanup 10 main\ncleanup 11 main\ncleanup 12 main\ncleanup 20 main\nunloaded\n");
}

// The same longjmp in each of many load and unload cycles: the unload frees the table.
TEST(Unload, FreesTheTableOfADropLeftByLongjmpInEveryCycle) {
  const auto result = RunInChild([] {
    static long held = 0;
    static int cleanups = 0;
    auto cycle = [] {
      LoadAndCount();
      Lib.add(1, Object(1), [](void*) {
        ++cleanups;
        longjmp(LeftDrop, 1);
      });
      held = std::max(held, vexatls_test::LiveAllocations());
      if (setjmp(LeftDrop) == 0) Lib.free_all();
      dlclose(Lib.handle);
    };
    for (int i = 0; i < 300; ++i) cycle();
    EmitLine("clean-ups: " + std::to_string(cleanups));
    EmitLine(DescribeBlocksLeft(held));
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "clean-ups: 300\n" + ExpectedBlocksLeft() + "\n");
}

TEST(Unload, MoreCyclesThanTheSystemHasKeysEachStartAfreshAndCleanUpAtDlclose) {
  constexpr int kCycles = kKeyCycles;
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

TEST(Unload, RepeatedCyclesLeaveNoBlockOfTheLibraryBehind) {
  const auto result = RunInChild([] {
    static long held = 0;  // the most blocks held while an object was stored
    auto cycle = [] {
      LoadAndCount();
      Lib.add(1, Object(1), [](void*) {});
      Lib.find(2);
      held = std::max(held, vexatls_test::LiveAllocations());
      dlclose(Lib.handle);
    };
    for (int i = 0; i < kHeapCycles; ++i) cycle();
    EmitLine(DescribeBlocksLeft(held));
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, ExpectedBlocksLeft() + "\n");
}

// Clean-ups that keep storing stop at the bound of passes; what they stored last goes
// with the library's table at the exit step instead of staying behind, lost, each cycle.
TEST(Unload, ExitStepLeavesNoTableBehindWhenCleanupsKeepStoring) {
  const auto result = RunInChild([] {
    static int cleanups = 0;
    static void (*const keep_storing)(void*) = [](void* object) {
      ++cleanups;
      Lib.add(1, object, keep_storing);
    };
    static long held = 0;
    auto cycle = [] {
      LoadAndCount();
      Lib.add(1, Object(1), keep_storing);
      held = std::max(held, vexatls_test::LiveAllocations());
      dlclose(Lib.handle);
    };
    for (int i = 0; i < kHeapCycles; ++i) cycle();
    EmitLine("clean-ups per cycle: " + std::to_string(cleanups / kHeapCycles));
    EmitLine(DescribeBlocksLeft(held));
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "clean-ups per cycle: " + std::to_string(PTHREAD_DESTRUCTOR_ITERATIONS) +
                               "\n" + ExpectedBlocksLeft() + "\n");
}

TEST(Unload, DlcloseWhileAWorkerHoldsObjectsKeepsTheLibraryUntilExit) {
  const auto result = RunInChild([] {
    Load();
    vexatls_test::Steps steps;  // 1: the worker has stored; 2: main has unloaded
    std::thread worker([&] {
      Lib.add(2, Object(2), EmitCleanup);
      Lib.add(1, Object(1), EmitCleanup);
      vexatls_test::ReachStep(steps, 1);
      vexatls_test::WaitForStep(steps, 2);
      EmitLine(std::string("worker finds 1: ") + (Lib.find(1) == Object(1) ? "yes" : "no"));
    });
    vexatls_test::WaitForStep(steps, 1);
    dlclose(Lib.handle);
    EmitLine(std::string("loaded after dlclose: ") + (IsLoaded() ? "yes" : "no"));
    vexatls_test::ReachStep(steps, 2);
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

// Opened into a namespace of its own, the library has a C library of its own, but its
// threads end in the program's: every object of a worker is still cleaned up at its end,
// and a key of the host's, which may have the same number in the other C library, keeps
// its own value and destructor.
// A plugin whose vexatls::ThreadObject has objects on a worker when the host dlcloses it:
// as with a thread_local, the plugin stays mapped, so the worker's object is deleted at
// its end by the plugin's deleter, and the plugin's static handle is destroyed at exit.
TEST(Unload, DlcloseOfAPluginWhoseHandleHasAWorkersObjectKeepsThePluginUntilExit) {
  const auto result = RunInChild([] {
    static vexatls_test::Steps steps;  // 1: the worker holds its object; 2: plugin closed
    Load();
    void* plugin = dlopen(VEXATLS_HANDLE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) Fail(std::string("dlopen plugin: ") + dlerror());
    auto reset = reinterpret_cast<bool (*)(int, void (*)(int))>(dlsym(plugin, "HandleResetReported"));
    if (reset == nullptr) Fail("dlsym HandleResetReported");
    static const auto report = [](int value) { EmitLine("deleted " + std::to_string(value)); };
    if (!reset(1, report)) Fail("HandleResetReported on main refused");
    std::thread worker([reset] {
      if (!reset(2, report)) Fail("HandleResetReported on the worker refused");
      vexatls_test::ReachStep(steps, 1);
      vexatls_test::WaitForStep(steps, 2);
    });
    vexatls_test::WaitForStep(steps, 1);
    dlclose(plugin);
    void* still = dlopen(VEXATLS_HANDLE_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    EmitLine(std::string("plugin after dlclose: ") + (still != nullptr ? "loaded" : "unloaded"));
    if (still != nullptr) dlclose(still);
    vexatls_test::ReachStep(steps, 2);
    worker.join();
    EmitLine("worker joined");
    std::exit(0);
  });
  EXPECT_EQ(DescribeEnd(result), "exit 0");
  EXPECT_EQ(result.output,
            "plugin after dlclose: loaded\n"
            "deleted 2\n"
            "worker joined\n"
            "deleted 1\n");
}

TEST(Namespace, DlmopenedLibraryCleansUpAtThreadEndAndLeavesTheHostsKeysAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The new namespace loads a second copy of the sanitizer's runtime, which refuses to
  // start ("runtime does not come first in initial library list").
  GTEST_SKIP() << "an instrumented copy in a new namespace brings a second sanitizer runtime";
#endif
  const auto result = RunInChild([] {
    static pthread_key_t host_key;
    static int host_value;
    if (pthread_key_create(&host_key, [](void* value) {
          EmitLine(std::string("host key destructor, own value: ") + (value == &host_value ? "yes" : "no"));
        }) != 0) {
      Fail("pthread_key_create");
    }
    Lib.handle = dlmopen(LM_ID_NEWLM, VEXATLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (Lib.handle == nullptr) Fail(std::string("dlmopen: ") + dlerror());
    Lib.add = reinterpret_cast<decltype(Lib.add)>(dlsym(Lib.handle, "AddThreadObject"));
    if (Lib.add == nullptr) Fail("dlsym AddThreadObject");
    static std::atomic<int> cleaned{0};
    std::thread([] {
      pthread_setspecific(host_key, &host_value);
      for (uintptr_t i = 1; i <= 10; ++i) {
        Lib.add(static_cast<uint32_t>(i), Object(i), [](void*) { cleaned.fetch_add(1); });
      }
    }).join();
    EmitLine("cleaned up " + std::to_string(cleaned.load()) + " of 10");
  });
  EXPECT_EQ(vexatls_test::DescribeEnd(result), "exit 0");
  EXPECT_EQ(result.output,
            "host key destructor, own value: yes\n"
            "cleaned up 10 of 10\n");
}

TEST(Fork, ChildInheritsTheForkingThreadsObjectsAndTheParentIsUnaffected) {
  const auto result = RunInChild([] {
    Load();
    std::thread([] {
      Lib.add(2, Object(2), EmitCleanup);
      Lib.add(1, Object(1), EmitCleanup);
      const pid_t pid = fork();
      if (pid == 0) {  // the forking thread is the child's only thread
        vexatls_test::SkipLeakCheck();
        EmitLine(std::string("child finds 1: ") + (Lib.find(1) == Object(1) ? "yes" : "no"));
        Lib.add(3, Object(3), EmitCleanup);
        Lib.remove(2);
        std::exit(0);  // cleans up 1 and 3
      }
      int status = 0;
      waitpid(pid, &status, 0);
      EmitLine("child exit " + std::to_string(WEXITSTATUS(status)) + ", parent finds 1: " +
               (Lib.find(1) == Object(1) ? "yes" : "no") + ", 3: " + (Lib.find(3) ? "yes" : "no"));
    }).join();
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            "child finds 1: yes\n"
            "cleanup 2 main\n"
            "cleanup 1 main\n"
            "cleanup 3 main\n"
            "child exit 0, parent finds 1: yes, 3: no\n"
            "cleanup 1 worker\n"
            "cleanup 2 worker\n");
}

// What cannot fail in a correct program ends the process when it does, rather than
// going on without fork handlers, without the wait before the code goes, or with a lock
// it could not release: setting up at load, and the wait of an unload for the loading
// thread's end.
TEST(Faults, FailuresThatCannotHappenEndTheProcess) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the failing calls cannot be put in front of ThreadSanitizer's runtime";
#endif
  for (const FailingCall call : {FailingCall::kSemInit, FailingCall::kRegisterAtfork, FailingCall::kMutexUnlock}) {
    const auto result = RunInChild([call] {
      Failing = call;
      Load();
      EmitLine("loaded");
    });
    EXPECT_EQ(vexatls_test::DescribeEnd(result), "signal 6 (Aborted)") << static_cast<int>(call);
    EXPECT_EQ(result.output, "");
  }
  const auto result = RunInChild([] {
    static vexatls_test::Steps steps;  // 1: the loading thread's thread-end clean-up runs
    std::thread([] {
      Load();
      Lib.add(1, Object(1), [](void*) {
        vexatls_test::ReachStep(steps, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      });
    }).detach();
    vexatls_test::WaitForStep(steps, 1);
    Failing = FailingCall::kSemWait;
    dlclose(Lib.handle);
    EmitLine("dlclose returned");
  });
  EXPECT_EQ(vexatls_test::DescribeEnd(result), "signal 6 (Aborted)");
  EXPECT_EQ(result.output, "");
}

TEST(Faults, ExhaustedSystemKeysStoreNothingUntilAKeyIsFree) {
  const auto result = RunInChild([] {
    Load();
    std::vector<pthread_key_t> keys;
    for (pthread_key_t key; pthread_key_create(&key, nullptr) == 0;) keys.push_back(key);
    int object;
    int added = Lib.add(1, &object, nullptr);
    void* found = Lib.find(1);
    const int deleted = Lib.remove(1);
    EmitLine("add " + std::to_string(added) + ", found " + (found ? "yes" : "no") + ", delete " +
             std::to_string(deleted));
    pthread_key_delete(keys.back());
    added = Lib.add(1, &object, nullptr);
    found = Lib.find(1);
    EmitLine("add " + std::to_string(added) + ", found " + (found == &object ? "yes" : "no"));
  });
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            "add 1, found no, delete 1\n"
            "add 1, found yes\n");
}

}  // namespace
