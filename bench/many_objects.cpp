// SPDX-License-Identifier: MIT
// A thread's many objects without a registry, for the benchmarks (see baseline.h): one
// pthread key per object, or one C++ thread_local per object, each cleaned up at the
// thread's end.
#include <pthread.h>

#include <array>
#include <utility>

#include "baseline.h"

namespace {

// What a host keeps free for the other libraries of the process.
constexpr uint32_t KeysLeftFree = 16;

pthread_key_t Keys[ManyObjectCount];
uint32_t KeyCount = 0;

struct Held {
  void* object = nullptr;
  BaselineCleanup cleanup = nullptr;
  ~Held() {
    if (object != nullptr && cleanup != nullptr) cleanup(object);
  }
};

// One thread_local per index: each is constructed, and its destructor registered, on the
// thread's first use of it.
template <size_t Index>
thread_local Held HeldObject;

template <size_t Index>
void SetHeld(void* object, BaselineCleanup cleanup) {
  HeldObject<Index>.object = object;
  HeldObject<Index>.cleanup = cleanup;
}

using Setter = void (*)(void*, BaselineCleanup);
template <size_t... Index>
constexpr std::array<Setter, sizeof...(Index)> MakeSetters(std::index_sequence<Index...>) {
  return {&SetHeld<Index>...};
}
constexpr std::array<Setter, ManyObjectCount> Setters = MakeSetters(std::make_index_sequence<ManyObjectCount>{});

}  // namespace

extern "C" {

// Takes every key the process has left, then gives back KeysLeftFree of them and those
// past ManyObjectCount. Once per process; later calls return the same count.
uint32_t SetUpPthreadKeys(BaselineCleanup destructor) {
  static const uint32_t made = [destructor] {
    pthread_key_t spare[2 * ManyObjectCount];
    uint32_t count = 0;
    while (count < 2 * ManyObjectCount && pthread_key_create(&spare[count], destructor) == 0) ++count;
    const uint32_t kept = count > KeysLeftFree ? count - KeysLeftFree : 0;
    KeyCount = kept < uint32_t(ManyObjectCount) ? kept : uint32_t(ManyObjectCount);
    for (uint32_t i = 0; i < KeyCount; ++i) Keys[i] = spare[i];
    for (uint32_t i = KeyCount; i < count; ++i) pthread_key_delete(spare[i]);
    return KeyCount;
  }();
  return made;
}

void SetPthreadKeyObject(uint32_t index, void* object) { pthread_setspecific(Keys[index % KeyCount], object); }

void SetThreadLocalObject(uint32_t index, void* object, BaselineCleanup cleanup) {
  Setters[index](object, cleanup);
}

}  // extern "C"
