// SPDX-License-Identifier: MIT
// The calling thread's stack, as the thread library knows it, and its call chain, as the
// unwinder walks it.
#include "registry/thread_stack.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <unwind.h>  // _Unwind_Backtrace

namespace vexatls {

namespace {

struct ChainSearch {
  uintptr_t cfa;
  CallChainAnswer answer;
};

_Unwind_Reason_Code VisitFrame(_Unwind_Context* context, void* argument) {
  auto* search = static_cast<ChainSearch*>(argument);
  const uintptr_t cfa = _Unwind_GetCFA(context);
  if (cfa == search->cfa) {
    search->answer = CallChainAnswer::kOnIt;
  } else if (cfa > search->cfa) {
    search->answer = CallChainAnswer::kNotOnIt;  // the stack grows down: the walk is past it
  } else {
    return _URC_NO_REASON;
  }
  return _URC_END_OF_STACK;  // stops the walk
}

}  // namespace

bool AreOnThreadStack(const void* a, const void* b) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return false;
  void* base = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attributes, &base, &size) == 0;
  pthread_attr_destroy(&attributes);
  if (!known) return false;
  const auto low = reinterpret_cast<uintptr_t>(base);
  const auto within = [&](const void* address) {
    return reinterpret_cast<uintptr_t>(address) - low < size;
  };
  return within(a) && within(b);
}

CallChainAnswer FindOnCallChain(const void* cfa) {
  ChainSearch search{reinterpret_cast<uintptr_t>(cfa), CallChainAnswer::kUnknown};
  _Unwind_Backtrace(VisitFrame, &search);
  return search.answer;
}

}  // namespace vexatls
