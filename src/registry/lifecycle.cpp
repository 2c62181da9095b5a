// SPDX-License-Identifier: MIT
// Load and shutdown: the step that runs at process exit or unload, and what keeps the
// library loaded while threads other than the loading one hold tables.
//
// What can happen at unload depends on how the library came in, settled at load while
// the loader's lock is held anyway:
//   * linked at start-up (or preloaded): never unloaded. Nothing here touches the loader
//     again, and the key stays for the other threads' ends.
//   * opened with dlopen: the first table of a thread other than the loading one makes
//     the library undeletable (dlopen with RTLD_NODELETE), because that thread's
//     clean-ups must run at its end; until then an unload gives the key back, and waits
//     for thread-end clean-ups already under way, before the code goes.
#include "registry/lifecycle.h"

#include <dlfcn.h>    // dladdr, dlclose, dlopen, dlsym
#include <pthread.h>  // pthread_mutex_*

#include "registry/entry_points.h"
#include "registry/thread_end.h"
#include "registry/thread_object_key.h"
#include "registry/thread_object_map.h"
#include "tls/tls.h"
#include "vexatls.h"

namespace vexatls {

namespace {

// True only on the thread that ran the load-time constructor.
thread_local bool IsLoadingThread = false;

// Set at load, read-only afterwards.
const char* OwnPath = nullptr;  // as the loader knows us; valid while we are loaded

// Locks and unlocks that thread checkers understand; held only for the flag itself,
// never across a call into the loader (the exit step runs under the loader's lock).
pthread_mutex_t KeptLoadedLock = PTHREAD_MUTEX_INITIALIZER;
bool KeptLoaded = false;  // the library has been made undeletable; under KeptLoadedLock
bool ShutDown = false;    // the shutdown step has run; under KeptLoadedLock

// Taken around fork, so that the child never inherits it held.
void LockForFork() { pthread_mutex_lock(&KeptLoadedLock); }
void UnlockAfterFork() { pthread_mutex_unlock(&KeptLoadedLock); }
const int ForkHandlers = pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);

bool IsKeptLoaded() {
  pthread_mutex_lock(&KeptLoadedLock);
  const bool kept = KeptLoaded;
  pthread_mutex_unlock(&KeptLoadedLock);
  return kept;
}

// Tells whether the process linked this copy of the library at start-up (or preloaded
// it): only then is it in the program's own search list while its constructor runs.
// dlopen adds a library there, with RTLD_GLOBAL, only after its constructors.
bool IsLinkedAtStartUp(const Dl_info& self) {
  void* program = dlopen(nullptr, RTLD_LAZY);
  if (program == nullptr) return false;
  void* symbol = dlsym(program, "GetNextId");
  Dl_info found;
  const bool ours = symbol != nullptr && dladdr(symbol, &found) != 0 &&
                    found.dli_fbase == self.dli_fbase;
  dlclose(program);
  return ours;
}

// Installed as the table layer's handler for dlopened copies: runs on each thread right
// after its first table is stored.
void KeepLoadedForCallingThread() {
  if (IsKeptLoaded() || IsLoadingThread || OwnPath == nullptr) return;
  // A table on this thread outlives an unload, and its key destructor would then call
  // unmapped code. Take a reference to ourselves that dlclose never drops, as the
  // runtime does for libraries with live thread_local destructors.
  if (dlopen(OwnPath, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) return;
  pthread_mutex_lock(&KeptLoadedLock);
  KeptLoaded = true;
  pthread_mutex_unlock(&KeptLoadedLock);
  WatchThreadEnds(false);
}

// Constructed at load; its destructor runs once, at process exit or at unload,
// whichever comes first, on the thread that performs it.
struct RegistryFinalizer {
  RegistryFinalizer() {
    IsLoadingThread = true;
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&KeepLoadedForCallingThread), &self) == 0) return;
    if (IsLinkedAtStartUp(self)) return;
    OwnPath = self.dli_fname;
    WatchThreadEnds(true);
    SetThreadObjectMapCreatedHandler(KeepLoadedForCallingThread);
  }
  ~RegistryFinalizer() { RunShutdownStep(); }
};

RegistryFinalizer Finalizer;

}  // namespace

void RunShutdownStep() {
  pthread_mutex_lock(&KeptLoadedLock);
  const bool again = ShutDown;
  ShutDown = true;
  pthread_mutex_unlock(&KeptLoadedLock);
  if (again) return;
  // Objects first, the flag after, so that the clean-ups run here may still use the
  // registry.
  FreeThreadObjects();
  ShutdownFlag.store(true, std::memory_order_release);
  // From now on no call gets a table, and no thread can publish a key.
  const uint32_t key = CloseThreadObjectKey();
  // What clean-ups stored past the bound of passes would otherwise go with the key.
  ReleaseCallingThreadObjectMap(key);
  // Linked at start-up or kept loaded (which no thread can start to be now that no table
  // can be made), the code stays: other threads' tables are still
  // destroyed at their end through the key.
  if (OwnPath == nullptr || IsKeptLoaded()) return;
  // Otherwise only the loading thread ever held a table. The key goes back, so that each
  // load and unload cycle returns the key it took and no key destructor is left pointing
  // into this copy of the code; then we wait for a thread end already in that code.
  if (key != NoThreadObjectKey) DeleteTlsKey(key);
  WaitForThreadEnds();
}

}  // namespace vexatls
