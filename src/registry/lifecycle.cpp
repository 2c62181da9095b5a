// SPDX-License-Identifier: MIT
// Load and shutdown: the step that runs at process exit or unload, and what keeps the
// library loaded while threads other than the loading one hold tables.
#include "registry/lifecycle.h"

#include <dlfcn.h>  // dladdr, dlopen

#include <atomic>

#include "registry/entry_points.h"
#include "registry/thread_object_map.h"
#include "tls/tls.h"
#include "vexatls.h"

namespace vexatls {

namespace {

// True only on the thread that ran the load-time constructor.
thread_local bool IsLoadingThread = false;

// Set once the library has been made undeletable for the rest of the process.
std::atomic<bool> KeptLoaded{false};

// Constructed at load; its destructor runs once, at process exit or at unload,
// whichever comes first, on the thread that performs it.
struct RegistryFinalizer {
  RegistryFinalizer() { IsLoadingThread = true; }
  ~RegistryFinalizer() {
    // Objects first, the flag after, so that the clean-ups run here may still use the
    // registry.
    FreeThreadObjects();
    ShutdownFlag.store(true, std::memory_order_release);
    // From now on the table functions find no key, hence no table, and see the flag.
    const uint32_t key = ThreadObjectKey.exchange(0, std::memory_order_acq_rel);
    // Unless the library was kept loaded, only the loading thread ever held a table: the
    // key goes back, so that each load and unload cycle returns the key it took and no
    // key destructor is left pointing into this copy of the code once it is gone. Kept
    // loaded, the key stays: other threads' tables are still destroyed at their end.
    if (key != 0 && !KeptLoaded.load(std::memory_order_acquire)) DeleteTlsKey(key);
  }
};

RegistryFinalizer Finalizer;

}  // namespace

void KeepLoadedForCallingThread() {
  if (IsLoadingThread || KeptLoaded.load(std::memory_order_acquire)) return;
  // A table on this thread outlives an unload and its key destructor would then call
  // unmapped code. Take a reference to ourselves that dlclose never drops, as the
  // runtime does for libraries with live thread_local destructors.
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&KeepLoadedForCallingThread), &info) == 0 ||
      info.dli_fname == nullptr) {
    return;
  }
  if (dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr) {
    KeptLoaded.store(true, std::memory_order_release);
  }
}

}  // namespace vexatls
