// SPDX-License-Identifier: MIT
// A plugin that keeps one vexatls::ThreadObject<int> handle, for hosts that bring the
// library in with dlopen and want the C++ layer's calls made on their threads.
#include "vexatls.hpp"

namespace {

vexatls::ThreadObject<int>& Handle() {
  static auto* handle = new vexatls::ThreadObject<int>;  // never destroyed: used past exit
  return *handle;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool HandleReset(int value) {
  return Handle().Reset(new int(value));
}
extern "C" __attribute__((visibility("default"))) bool HandleClear() { return Handle().Clear(); }
