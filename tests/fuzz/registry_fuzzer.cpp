// SPDX-License-Identifier: MIT
// Fuzz target: the input chooses the calls one thread makes, and what their clean-ups do
// (call back in, store, delete, drop all, throw); every step is checked against the
// reference model, and so is the thread's end.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexatls_test::model;
  Worker w;
  w.data = data;
  w.size = size;
  Outcome outcome;
  std::thread(RunThread, std::ref(w), 0, std::ref(outcome)).join();
  if (outcome.ok) {
    ModelApi::End(w);
    Compare(w, outcome, 0, kSteps, "thread end");
  }
  if (!outcome.ok) {
    std::fprintf(stderr, "registry and model differ:\n%s", outcome.report.c_str());
    std::abort();
  }
  return 0;
}
