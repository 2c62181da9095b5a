// SPDX-License-Identifier: MIT
// Hosts that press on the library's edges: an unload while another thread's end is still
// cleaning up that thread's objects, and threads whose first call comes while another
// thread holds the dynamic loader's lock. Every case runs in a child process with a
// deadline; a child still running at its deadline is killed and reported as hung.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/time.h>  // setitimer
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "vexatls.h"


namespace {

using namespace std::chrono_literals;
using vexatls_test::DescribeEnd;
using vexatls_test::EmitLine;
using vexatls_test::ExecInChild;
using vexatls_test::RunInChild;

// Instrumented runs are slower; their deadlines grow with them.
constexpr int kSlowdown = VEXATLS_DEADLINE_SCALE;
// Long enough for any case that works, short enough that a hang fails promptly.
constexpr std::chrono::milliseconds kDeadline = 5000ms * kSlowdown;

// ---- Unload while a thread's end is still running clean-ups

// A worker thread loads the library (so it is the loading thread and the library is not
// kept loaded), stores objects whose clean-up is host code, and ends. The first clean-up
// tells main, which then unloads the library while the worker's thread-end pass is under
// way. The clean-ups finish on their own, so unload may wait for them; an unload that does
// not leaves the worker to return from a clean-up into code that is no longer mapped.
struct UnloadCase {
  const char* name;
  int objects;                      // stored under ids 0 .. objects-1
  std::chrono::microseconds pause;  // how long each clean-up keeps running
  bool looks_up_next;               // each clean-up also calls FindThreadObject
  bool alarms = false;              // SIGALRM every 10 ms at the unloading thread
};

const UnloadCase kUnloadCases[] = {
    {"a few long clean-ups", 3, 250ms, false},
    {"dlclose in the middle of a pass over many objects", 2000, 100us, false},
    {"clean-ups that call back into the library", 50, 5ms, true},
    {"dlclose interrupted by a signal every 10 ms", 3, 250ms, false, true},
};

// Sends SIGALRM every 10 ms to the calling thread only: every other thread started after
// this call blocks it (they inherit the mask set here, and this thread unblocks it).
void StartAlarms() {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigaction(SIGALRM, &action, nullptr);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
}
void LetAlarmsIn() {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  const itimerval every_10ms{{0, 10000}, {0, 10000}};
  setitimer(ITIMER_REAL, &every_10ms, nullptr);
}

struct WorkerLibrary {
  void* handle = nullptr;
  decltype(&AddThreadObject) add = nullptr;
  decltype(&FindThreadObject) find = nullptr;
};

// State of one child; the worker writes the library and its id before storing anything.
const UnloadCase* Case = nullptr;
WorkerLibrary Lib;
pid_t WorkerId = 0;
sem_t FirstCleanupStarted;
std::atomic<int> Cleaned{0};
std::atomic<bool> OutOfOrder{false};
std::atomic<bool> OffTheWorker{false};

void* Object(int index) { return reinterpret_cast<void*>(static_cast<uintptr_t>(index) + 1); }

void CleanUpSlowly(void* object) {
  const int index = static_cast<int>(reinterpret_cast<uintptr_t>(object) - 1);
  if (index != Cleaned.load()) OutOfOrder = true;  // each once, in ascending id order
  if (gettid() != WorkerId) OffTheWorker = true;
  if (Case->looks_up_next) Lib.find(static_cast<uint32_t>(index + 1));
  if (index == 0) sem_post(&FirstCleanupStarted);
  std::this_thread::sleep_for(Case->pause);
  Cleaned.fetch_add(1);
}

void LoadAndStoreThenEnd() {
  WorkerId = gettid();
  Lib.handle = dlopen(VEXATLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (Lib.handle == nullptr) {
    EmitLine(std::string("dlopen: ") + dlerror());
    _exit(1);
  }
  Lib.add = reinterpret_cast<decltype(Lib.add)>(dlsym(Lib.handle, "AddThreadObject"));
  Lib.find = reinterpret_cast<decltype(Lib.find)>(dlsym(Lib.handle, "FindThreadObject"));
  if (Lib.add == nullptr || Lib.find == nullptr) _exit(1);
  for (int i = 0; i < Case->objects; ++i) Lib.add(static_cast<uint32_t>(i), Object(i), CleanUpSlowly);
}

std::string DescribeCleanups(int objects) {
  std::string text = "cleaned up " + std::to_string(Cleaned.load()) + " of " + std::to_string(objects);
  if (OutOfOrder) text += ", out of order";
  if (OffTheWorker) text += ", not all on the worker";
  return text;
}

TEST(UnloadDuringThreadEnd, EveryCleanupFinishesAndNothingCrashes) {
  for (const UnloadCase& unload : kUnloadCases) {
    const auto result = RunInChild(
        [&unload] {
          Case = &unload;
          sem_init(&FirstCleanupStarted, 0, 0);
          if (unload.alarms) StartAlarms();
          std::thread(LoadAndStoreThenEnd).detach();
          if (unload.alarms) LetAlarmsIn();
          while (sem_wait(&FirstCleanupStarted) != 0) {
          }
          dlclose(Lib.handle);
          EmitLine("dlclose returned");
          // Every clean-up must have run or still be running: give them time to finish.
          const auto give_up = std::chrono::steady_clock::now() + kDeadline / 2;
          while (Cleaned.load() < unload.objects && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
          }
          EmitLine(DescribeCleanups(unload.objects));
        },
        kDeadline);
    EXPECT_EQ(DescribeEnd(result), "exit 0") << unload.name;
    EXPECT_EQ(result.output, "dlclose returned\ncleaned up " + std::to_string(unload.objects) + " of " +
                                 std::to_string(unload.objects) + "\n")
        << unload.name;
  }
}

// The loading thread's own thread-end clean-up calls exit: the exit step runs inside that
// thread's end, and must not wait for the thread end it is part of.
TEST(UnloadDuringThreadEnd, ExitFromTheLoadingThreadsOwnThreadEndCleanupDoesNotWaitForItself) {
  static const UnloadCase kExit{"a clean-up that exits", 2, 0ms, false};
  const auto result = RunInChild(
      [] {
        vexatls_test::SkipLeakCheck();
        Case = &kExit;
        sem_init(&FirstCleanupStarted, 0, 0);
        std::thread([] {
          LoadAndStoreThenEnd();
          Lib.add(5, Object(5), [](void*) {
            EmitLine("exit from a thread-end clean-up");
            std::exit(0);
          });
        }).join();
        EmitLine("FAIL the thread ended");
      },
      kDeadline);
  EXPECT_EQ(DescribeEnd(result), "exit 0");
  EXPECT_EQ(result.output, "exit from a thread-end clean-up\n");
}

// The loading thread is in its thread-end clean-ups when another thread forks; in the
// child, which has only the forking thread, exit runs the shutdown step, which must not
// wait for clean-ups that no thread of the child will ever finish.
TEST(UnloadDuringThreadEnd, ExitInAChildForkedMeanwhileDoesNotWait) {
  if (VEXATLS_UNDER_VALGRIND) {
    // memcheck, like LeakSanitizer, reports the other thread's table as lost in the
    // forked child, and cannot be told otherwise from inside; the ASan runs cover it.
    GTEST_SKIP() << "memcheck reports the vanished thread's table as lost in the child";
  }
  static const UnloadCase kLong{"one long clean-up", 1, 500ms, false};
  const auto result = RunInChild(
      [] {
        Case = &kLong;
        sem_init(&FirstCleanupStarted, 0, 0);
        std::thread(LoadAndStoreThenEnd).detach();
        while (sem_wait(&FirstCleanupStarted) != 0) {
        }
        const auto child = RunInChild(
            [] {
              vexatls_test::SkipLeakCheck();
              std::exit(0);
            },
            kDeadline / 2);
        EmitLine("forked child: " + DescribeEnd(child));
        while (Cleaned.load() < 1) std::this_thread::sleep_for(1ms);
      },
      kDeadline);
  EXPECT_EQ(DescribeEnd(result), "exit 0");
  EXPECT_EQ(result.output, "forked child: exit 0\n");
}

// ---- First calls while another thread holds the loader's lock

// Runs a fixture host (tests/hosts/) in a child, under the same checker as this program
// when there is one, with `preload` (if not empty) preloaded.
vexatls_test::ChildResult RunHost(const std::vector<std::string>& args, const std::string& preload = "") {
  std::vector<std::string> argv;
  std::istringstream runner(VEXATLS_HOST_RUNNER);
  for (std::string word; runner >> word;) argv.push_back(word);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunInChild(
      [&argv, &preload] {
        if (!preload.empty()) {
          setenv("LD_PRELOAD", preload.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
          // The preloaded library comes before the sanitizer's runtime, which the host
          // links: allowed here, since the runtime is still loaded at start-up.
          const char* options = getenv("ASAN_OPTIONS");
          setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":verify_asan_link_order=0").c_str(), 1);
#endif
        }
        ExecInChild(argv);
      },
      kDeadline);
}

struct LoaderCase {
  const char* name;
  std::vector<std::string> args;  // the host and its arguments
  const char* expected;           // everything the host prints
  std::string preload = "";       // preloaded into the host, if not empty
};

void ExpectHostRunsAsExpected(const LoaderCase& loader) {
  const auto result = RunHost(loader.args, loader.preload);
  EXPECT_EQ(DescribeEnd(result), "exit 0") << loader.name;
  EXPECT_EQ(result.output, loader.expected) << loader.name;
}

// How long a host gives a first call made while the loader is busy. A call that waits for
// the loader's lock gets it only after this, when the host lets the loading thread go on.
const std::string kFirstCallWait = std::to_string((2000ms * kSlowdown).count());

// Library linked at start-up. A plugin's constructor starts a thread and joins it: the
// thread's first calls come while the constructor's thread holds the loader's lock.
TEST(LoaderLock, ThreadStartedByAPluginConstructorUsesAStartupLinkedLibrary) {
  ExpectHostRunsAsExpected({"linked library, thread started by a plugin's constructor",
                            {VEXATLS_LINKED_HOST, "plugin-thread", VEXATLS_THREAD_PLUGIN},
                            "plugin thread: find null, add 1, finds its object yes\n"
                            "plugin loaded\n"});
}

// The same with a host that exports names of the library's ahead of the library's own (a
// GetNextId or an OnTlsExit of its own, or all six): the library, linked at start-up or
// preloaded, must still know that it came in at start-up (and so never call the loader),
// whatever names the host defines.
TEST(LoaderLock, ThreadStartedByAPluginConstructorUsesAStartupCopyWhateverTheHostExports) {
  const char* expected = "plugin thread: find null, add 1, finds its object yes\nplugin loaded\n";
  const LoaderCase cases[] = {
      {"linked library, host exports GetNextId", {VEXATLS_OWN_ID_LINKED_HOST, VEXATLS_THREAD_PLUGIN}, expected},
      {"preloaded library, host exports GetNextId", {VEXATLS_OWN_ID_HOST, VEXATLS_THREAD_PLUGIN}, expected,
       VEXATLS_LIBRARY},
      // A start-up library's constructor runs dlopen(RTLD_NOLOAD) of the registry first,
      // so that the registry's constructor runs under dlopen's frames.
      {"linked library started by another library's dlopen, host exports GetNextId",
       {VEXATLS_OWN_ID_NOLOAD_LINKED_HOST, VEXATLS_THREAD_PLUGIN}, expected},
      {"preloaded library started by another library's dlopen, host exports GetNextId",
       {VEXATLS_OWN_ID_NOLOAD_HOST, VEXATLS_THREAD_PLUGIN}, expected, VEXATLS_LIBRARY},
      // The same with the last of the six names the host's: any one of the others that
      // resolves to the library settles it.
      {"linked library started by another library's dlopen, host exports OnTlsExit",
       {VEXATLS_OWN_EXIT_NOLOAD_LINKED_HOST, VEXATLS_THREAD_PLUGIN}, expected},
      // All six names the host's (handing each call on to the library): only the loader's
      // frames on the constructor's stack, up to the top of the initial stack, settle it,
      // wherever the loader's entry code leaves that top (on i386 some words above).
      {"linked library, host defines all six names", {VEXATLS_OWN_NAMES_LINKED_HOST, VEXATLS_THREAD_PLUGIN},
       expected},
  };
  for (const LoaderCase& loader : cases) ExpectHostRunsAsExpected(loader);
}

// The other side of the same question: a copy that a start-up library's constructor
// dlopens comes in before main, but through dlopen, and must know it. A worker uses it
// and main drops the only handle: the worker's object is still cleaned up at its end.
TEST(LoaderLock, CopyDlopenedByAStartupConstructorIsKeptLoadedForAnotherThread) {
  ExpectHostRunsAsExpected({"dlopened from a start-up library's constructor",
                            {VEXATLS_STARTUP_LOADER_HOST},
                            "worker stored\n"
                            "dlclose returned\n"
                            "cleanup on the worker\n"
                            "worker joined\n"});
}

// A host that exports a GetNextId of its own dlopens the library: the copy must not take
// the host's name for itself and think it came in at start-up. A worker stores and main
// drops the only handle: the worker's object is still cleaned up at its end.
TEST(LoaderLock, CopyDlopenedByAHostThatExportsGetNextIdIsKeptLoadedForAnotherThread) {
  ExpectHostRunsAsExpected({"dlopened by a host that exports GetNextId",
                            {VEXATLS_OWN_ID_HOST, "worker-then-unload", VEXATLS_LIBRARY},
                            "dlclose returned\n"
                            "cleanup on the worker\n"
                            "worker joined\n"});
}

// Library linked at start-up. One thread is stopped inside dlopen, in a plugin's
// constructor; another thread makes its first call meanwhile, which must return.
TEST(LoaderLock, FirstCallWhileAnotherThreadIsInsideDlopenReturnsWithAStartupLinkedLibrary) {
  const LoaderCase cases[] = {
      {"first call find",
       {VEXATLS_LINKED_HOST, "first-call-while-loading", VEXATLS_GATE_PLUGIN, "find", kFirstCallWait},
       "new thread's calls while the loader is busy: returned\n"
       "new thread: find null, add 1, finds its object yes\n"
       "plugin loaded\n"},
      {"first call add",
       {VEXATLS_LINKED_HOST, "first-call-while-loading", VEXATLS_GATE_PLUGIN, "add", kFirstCallWait},
       "new thread's calls while the loader is busy: returned\n"
       "new thread: add 1, finds its object yes\n"
       "plugin loaded\n"},
  };
  for (const LoaderCase& loader : cases) ExpectHostRunsAsExpected(loader);
}

// Library dlopened by main, and since kept loaded because a thread other than main has
// held a table: a further thread's first call returns while another is inside dlopen.
TEST(LoaderLock, FirstCallWhileAnotherThreadIsInsideDlopenReturnsOnceADlopenedLibraryIsKeptLoaded) {
  ExpectHostRunsAsExpected({"dlopened library, kept loaded",
                            {VEXATLS_DLOPEN_HOST, "first-call-while-loading", VEXATLS_GATE_PLUGIN,
                             "find", kFirstCallWait, "after-other-thread"},
                            "new thread's calls while the loader is busy: returned\n"
                            "new thread: find null, add 1, finds its object yes\n"
                            "plugin loaded\n"});
}

// ---- Statically linked hosts

// A static (or static-pie) program that dlopens the library brings in a second C library,
// whose thread keys the program's threads never run: a worker's objects would never be
// cleaned up. The library refuses every store instead, as after shutdown, and says so
// through the 0 it returns; GetNextId still counts.
TEST(StaticHost, EveryStoreIsRefusedSinceNoCleanupWouldEverRunAndStandardErrorSaysWhyOnce) {
  const std::vector<std::string> hosts = {VEXATLS_STATIC_HOSTS};
  if (hosts.empty() || hosts.front().empty()) {
    GTEST_SKIP() << "no static hosts in sanitizer builds: an instrumented library cannot be loaded into one";
  }
  for (const std::string& host : hosts) {
    // Not under memcheck, which does not follow a static program's heap; under the
    // emulator in a cross build.
    std::vector<std::string> argv;
    std::istringstream runner(VEXATLS_CROSS_RUNNER);
    for (std::string word; runner >> word;) argv.push_back(word);
    argv.push_back(host);
    const auto result = RunInChild([&argv] { ExecInChild(argv); }, kDeadline);
    EXPECT_EQ(DescribeEnd(result), "exit 0") << host;
    // The reason once, at the dlopen, however many calls are refused after it.
    EXPECT_EQ(result.output,
              "libvexatls.so: refusing every call: this program is linked statically, so its "
              "threads would never run the library's clean-ups at their end; link it "
              "dynamically (see vexatls(7))\n"
              "stores refused: 10 of 10, found: 0\n"
              "cleaned up: 0\n"
              "ids: 0, 1\n")
        << host;
  }
}

}  // namespace
