// SPDX-License-Identifier: MIT
// Load and shutdown: the load step, the shutdown step that runs at process exit or
// unload, the shutdown flag, and what keeps the library loaded while threads other than
// the loading one hold tables.
//
// What can happen at unload depends on how the library came in, settled at load while
// the loader's lock is held anyway (load_origin.cpp):
//   * linked at start-up (or preloaded): never unloaded. Nothing here touches the loader
//     again, and the key stays for the other threads' ends.
//   * opened with dlopen: the first table of a thread other than the loading one makes
//     the library undeletable (dlopen with RTLD_NODELETE), because that thread's
//     clean-ups must run at its end; until then an unload gives the key back, and waits
//     for thread-end clean-ups already under way, before the code goes.
//   * opened with dlmopen into a namespace of its own: as with dlopen, and the thread
//     keys come from the program's thread library rather than this copy's own C library.
//   * opened by a statically linked program: refused. Its threads never run this copy's
//     C library's keys, so no clean-up would ever run at a thread's end; the library is
//     shut down from the start, says so in one line on standard error, and every table
//     call is refused as after exit.
//
// The load step is the one initialiser of the library: the constructor of a file-scope
// object whose destructor is the shutdown step. The shutdown state is ShutdownFlag, set
// once the step has dropped the calling thread's objects; the step itself runs once,
// behind its own guard, and closes the key (which then refuses to be published).
#include "registry/lifecycle.h"

#include <dlfcn.h>    // dladdr, dlclose, dlopen, dlsym
#include <pthread.h>  // pthread_atfork, pthread_mutex_*
#include <unistd.h>   // write, STDERR_FILENO

#include "registry/checked_calls.h"
#include "registry/load_origin.h"
#include "registry/thread_end_count.h"
#include "registry/thread_object_key.h"
#include "tls/tls.h"

namespace vexatls {

std::atomic<bool> ShutdownFlag{false};

namespace {

// True only on the thread that ran the load step.
thread_local bool IsLoadingThread = false;

// Set at load, read-only afterwards.
const char* OwnPath = nullptr;  // as the loader knows us; valid while we are loaded

// Locks and unlocks that thread checkers understand; held only for the flags themselves,
// never across a call into the loader (the shutdown step runs under the loader's lock).
pthread_mutex_t LifecycleLock = PTHREAD_MUTEX_INITIALIZER;
bool KeptLoaded = false;         // the library has been made undeletable; under LifecycleLock
bool ShutdownStepTaken = false;  // the shutdown step has begun; under LifecycleLock

// Taken around fork, so that the child never inherits a lock held.
void LockForFork() {
  LockMutex(&LifecycleLock);
  LockThreadEndsForFork();
}
void UnlockInParent() {
  UnlockThreadEndsAfterFork(false);
  UnlockMutex(&LifecycleLock);
}
void UnlockInChild() {
  UnlockThreadEndsAfterFork(true);
  UnlockMutex(&LifecycleLock);
}

bool IsKeptLoaded() {
  LockMutex(&LifecycleLock);
  const bool kept = KeptLoaded;
  UnlockMutex(&LifecycleLock);
  return kept;
}

// Runs the shutdown step only the first time: exit and unload each call it.
bool TakeShutdownStep() {
  LockMutex(&LifecycleLock);
  const bool first = !ShutdownStepTaken;
  ShutdownStepTaken = true;
  UnlockMutex(&LifecycleLock);
  return first;
}

// Installed as the key's handler for dlopened copies: runs on each thread right after
// its first table is stored.
void KeepLoadedForCallingThread() {
  if (IsKeptLoaded() || IsLoadingThread || OwnPath == nullptr) return;
  // A table on this thread outlives an unload, and its key destructor would then call
  // unmapped code. Take a reference to ourselves that dlclose never drops, as the
  // runtime does for libraries with live thread_local destructors.
  if (dlopen(OwnPath, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) return;
  LockMutex(&LifecycleLock);
  KeptLoaded = true;
  UnlockMutex(&LifecycleLock);
  StopWatchingThreadEnds();
}

// A copy with a C library of its own takes its thread keys from the program's thread
// library, the one every thread ends in.
void UseProgramsThreadLibrary() {
  void* program = dlopen(nullptr, RTLD_LAZY);
  if (program == nullptr) return;
  UseTlsThreadLibrary(dlsym, program);
  dlclose(program);
}

// The library as it is after the shutdown step, without running it: no table or key
// is ever made.
void RefuseEveryCall() {
  TakeShutdownStep();
  ShutdownFlag.store(true, std::memory_order_release);
  CloseThreadObjectKey();
}

// A refused call returns what a shut-down library returns, so a static program would not
// know why without this line. Said at load, which runs once per copy, in one write of a
// fixed string: the decision is made under the loader's lock, and a second C library
// that the program never started is what answers the call.
void SayWhyStaticProgramIsRefused() {
  static const char kWhy[] =
      "libvexatls.so: refusing every call: this program is linked statically, so its threads "
      "would never run the library's clean-ups at their end; link it dynamically (see vexatls(7))\n";
  if (write(STDERR_FILENO, kWhy, sizeof kWhy - 1) < 0) return;  // nowhere else to say it
}

void RunLoadStep() {
  if (IsInStaticProgram()) {
    SayWhyStaticProgramIsRefused();
    return RefuseEveryCall();
  }
  IsLoadingThread = true;
  RequireSuccess(pthread_atfork(LockForFork, UnlockInParent, UnlockInChild));
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&KeepLoadedForCallingThread), &self) == 0) return;
  if (IsLinkedAtStartUp()) return;
  OwnPath = self.dli_fname;
  if (IsInNamespaceOfItsOwn(OwnPath)) UseProgramsThreadLibrary();
  StartWatchingThreadEnds();
  SetThreadObjectMapCreatedHandler(KeepLoadedForCallingThread);
}

// Constructed at load; its destructor runs at process exit or at unload, whichever
// comes first (and again at the other, which does nothing), on the thread that performs
// it.
struct RegistryFinalizer {
  RegistryFinalizer() { RunLoadStep(); }
  ~RegistryFinalizer() { RunShutdownStep(); }
};

RegistryFinalizer Finalizer;

}  // namespace

void RunShutdownStep() {
  if (!TakeShutdownStep()) return;
  // Objects first, the flag after, so that the clean-ups run here may still use the
  // registry. A drop under way (exit called from a clean-up) is no reason to leave
  // objects: like the thread's end, the step runs every pass afresh and frees the table,
  // with what clean-ups stored past the bound.
  EndCallingThreadObjectMap(ThreadObjectKey.load(std::memory_order_acquire));
  ShutdownFlag.store(true, std::memory_order_release);
  // From now on no call gets a table, and no thread can publish a key.
  const uint32_t key = CloseThreadObjectKey();
  // Linked at start-up or kept loaded (which no thread can start to be now that no table
  // can be made), the code stays: other threads' tables are still destroyed at their end
  // through the key.
  if (OwnPath == nullptr || IsKeptLoaded()) return;
  // Otherwise only the loading thread ever held a table. The key goes back, so that each
  // load and unload cycle returns the key it took and no key destructor is left pointing
  // into this copy of the code; then we wait for a thread end already in that code.
  if (key != NoThreadObjectKey) DeleteTlsKey(key);
  WaitForThreadEnds();
}

}  // namespace vexatls
