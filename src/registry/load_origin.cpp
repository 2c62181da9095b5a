// SPDX-License-Identifier: MIT
// Tells a copy linked at start-up from one opened with dlopen, from the loader's own
// state first and from symbol names, which a host could also define, only where that
// state does not settle it; and tells a copy that a static program opened.
//
// At start-up the loader runs every initialiser from its entry code, on the initial stack,
// with nothing but its own frames between that code and the initialiser. A dlopen always
// has its caller's frames above the loader's (the C library's dlopen, the host's code),
// and so does a dlopen made from another library's constructor at start-up. So the call
// stack of our constructor, walked with the unwinder, shows which it is: only the
// loader's frames above ours, up to the top of the initial stack, means start-up.
//
// The walk does not settle it when it stops early (a loader without unwind tables), or
// when the loader runs a start-up copy's constructor from inside a dlopen (another start-up
// library's constructor that dlopens the registry by name, even with RTLD_NOLOAD, before
// the loader got to it). A second test remains: whether the program's scope, the search
// list of the objects loaded with it, resolves any of the six exported names to this
// copy, which only a copy in that list can while its constructor runs (dlopen adds a copy
// to the global scope after its constructors). A host or preloaded library that defines a
// name of ours hides this copy under that name only; one that defined all six ahead of us
// would make a start-up copy be taken for a dlopened one.
#include "registry/load_origin.h"

#include <dlfcn.h>   // dladdr, dlclose, dlinfo, dlopen, dlsym
#include <link.h>    // _r_debug
#include <stdint.h>
#include <unwind.h>  // _Unwind_Backtrace

// The stack pointer the process started with, recorded by the dynamic loader (glibc).
extern "C" void* __libc_stack_end;

namespace vexatls {

namespace {

// The object that holds `address`, by its base address; null if none.
const void* ObjectAt(uintptr_t address) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0) return nullptr;
  return info.dli_fbase;
}

struct StackWalk {
  const void* own;           // this library
  const void* loader;        // the dynamic loader
  bool past_own = false;     // a frame outside this library has been seen
  bool only_loader = true;   // every frame past ours was the loader's
  uintptr_t outermost = 0;   // canonical frame address of the last frame seen
};

_Unwind_Reason_Code VisitFrame(_Unwind_Context* context, void* argument) {
  auto* walk = static_cast<StackWalk*>(argument);
  const uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;  // past the outermost frame
  // A return address may sit just past its call, at the next function: look one back.
  const void* object = ObjectAt(ip - 1);
  if (!walk->past_own && object == walk->own) return _URC_NO_REASON;
  walk->past_own = true;
  if (object != walk->loader) {
    walk->only_loader = false;
    return _URC_END_OF_STACK;  // settled: someone called the loader
  }
  walk->outermost = _Unwind_GetCFA(context);
  return _URC_NO_REASON;
}

bool StackShowsStartUp(const void* own) {
  StackWalk walk;
  walk.own = own;
  walk.loader = ObjectAt(reinterpret_cast<uintptr_t>(&_r_debug));
  if (walk.loader == nullptr || walk.own == walk.loader) return false;
  _Unwind_Backtrace(VisitFrame, &walk);
  if (!walk.past_own || !walk.only_loader || walk.outermost == 0) return false;
  // The loader's entry frame sits right under the process's arguments on the initial
  // stack (on i386 a few words lower, after aligning the stack); a walk that stopped at
  // a deeper loader frame proves nothing.
  const uintptr_t top = reinterpret_cast<uintptr_t>(__libc_stack_end);
  return walk.outermost <= top && top - walk.outermost <= 64 * sizeof(void*);
}

bool ProgramScopeFindsUs(const void* own) {
  static const char* const kExports[] = {"AddThreadObject",   "FindThreadObject", "DeleteThreadObject",
                                         "FreeThreadObjects", "GetNextId",        "OnTlsExit"};
  void* program = dlopen(nullptr, RTLD_LAZY);
  if (program == nullptr) return false;
  bool ours = false;
  for (const char* name : kExports) {
    void* symbol = dlsym(program, name);
    ours = symbol != nullptr && ObjectAt(reinterpret_cast<uintptr_t>(symbol)) == own;
    if (ours) break;
  }
  dlclose(program);
  return ours;
}

}  // namespace

bool IsInStaticProgram() {
  // The loader fills in its debugger interface as it starts a program; in a static
  // program the copy of the loader that our C library needs is mapped but never run.
  return _r_debug.r_map == nullptr;
}

bool IsInNamespaceOfItsOwn(const char* own_path) {
  void* self = dlopen(own_path, RTLD_LAZY | RTLD_NOLOAD);
  if (self == nullptr) return false;
  Lmid_t space = LM_ID_BASE;
  const bool known = dlinfo(self, RTLD_DI_LMID, &space) == 0;
  dlclose(self);
  return known && space != LM_ID_BASE;
}

bool IsLinkedAtStartUp() {
  const void* own = ObjectAt(reinterpret_cast<uintptr_t>(&IsLinkedAtStartUp));
  if (own == nullptr) return false;
  return StackShowsStartUp(own) || ProgramScopeFindsUs(own);
}

}  // namespace vexatls
