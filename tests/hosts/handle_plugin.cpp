// SPDX-License-Identifier: MIT
// A plugin that keeps vexatls::ThreadObject handles, for hosts that bring the library in
// with dlopen and want the C++ layer's calls made on their threads: one of ints, and one
// whose deleter, code of this plugin, reports each object it deletes to the host.
#include "vexatls.hpp"

namespace {

vexatls::ThreadObject<int>& Handle() {
  static auto* handle = new vexatls::ThreadObject<int>;  // never destroyed: used past exit
  return *handle;
}

void (*Report)(int) = nullptr;  // set by HandleResetReported, before any object is stored

struct ReportingDelete {
  void operator()(int* value) const {
    Report(*value);
    delete value;
  }
};

// A static handle, destroyed with the plugin (at its unload, or at exit if it stays).
vexatls::ThreadObject<int, ReportingDelete> Reported;

}  // namespace

extern "C" __attribute__((visibility("default"))) bool HandleReset(int value) {
  return Handle().Reset(new int(value));
}
extern "C" __attribute__((visibility("default"))) bool HandleClear() { return Handle().Clear(); }

// Stores `value` in the reporting handle for the calling thread; `report` receives each
// deleted object's value.
extern "C" __attribute__((visibility("default"))) bool HandleResetReported(int value, void (*report)(int)) {
  Report = report;
  return Reported.Reset(new int(value));
}
