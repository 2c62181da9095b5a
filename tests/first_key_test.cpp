// SPDX-License-Identifier: MIT
// In a plain process (no test framework holding keys) glibc hands out key 0 first. This
// program checks, against the real thread keys, that the TLS layer passes 0 through and
// that the registry gives key 0 back and works under the next key.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "tls/tls.h"
#include "vexatls.h"

namespace {

int Failures = 0;
int Checks = 0;

void Check(bool ok, const char* claim) {
  ++Checks;
  if (!ok) ++Failures;
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", claim);
}

int Cleaned = 0;
void CountCleanup(void*) { ++Cleaned; }

}  // namespace

int main() {
  // A component of the host holds key 0, with a value of its own, before the registry
  // has any key: the calls that never make a key must not take that value for a table.
  pthread_key_t component_key;
  Check(pthread_key_create(&component_key, nullptr) == 0 && component_key == 0,
        "a component of the host takes key 0 first");
  unsigned char component_value[256];
  for (size_t i = 0; i < sizeof component_value; ++i) component_value[i] = static_cast<unsigned char>(0xA5 ^ i);
  unsigned char pattern[sizeof component_value];
  std::memcpy(pattern, component_value, sizeof pattern);
  pthread_setspecific(component_key, component_value);
  Check(DeleteThreadObject(1) == 1, "a delete before the registry has a key is accepted");
  FreeThreadObjects();
  Check(pthread_getspecific(component_key) == component_value &&
            std::memcmp(component_value, pattern, sizeof pattern) == 0,
        "delete and drop leave the component's value under key 0 alone");
  pthread_key_delete(component_key);

  const uint32_t first = vexatls::CreateTlsKey(nullptr);
  Check(first == 0, "the first key of a plain process is 0 and is passed through unchanged");
  Check(vexatls::DeleteTlsKey(first), "key 0 can be given back");

  int object;
  Check(AddThreadObject(1, &object, CountCleanup) == 1, "the first store is accepted");
  Check(FindThreadObject(1) == &object, "the stored object is found");
  pthread_key_t host_key;
  Check(pthread_key_create(&host_key, nullptr) == 0 && host_key == 0,
        "the registry gave key 0 back: the host's next key is 0");
  Check(pthread_getspecific(0) == nullptr, "nothing is stored under key 0");
  Check(pthread_getspecific(1) != nullptr, "the registry's table lives under key 1");

  int worker_object;
  std::thread([&] { AddThreadObject(2, &worker_object, CountCleanup); }).join();
  Check(Cleaned == 1, "a worker's object is cleaned up at its end under the published key");

  std::printf("%d passed, %d failed\n", Checks - Failures, Failures);
  return Failures == 0 ? 0 : 1;
}
