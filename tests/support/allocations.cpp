// SPDX-License-Identifier: MIT
// Replaces operator new and delete: a block allocated from the counted object's code is
// recorded by address until it is freed. Nothing here allocates.
#include "support/allocations.h"

#include <dlfcn.h>
#include <link.h>     // dl_iterate_phdr
#include <stdint.h>
#include <stdlib.h>   // abort

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <thread>

namespace {

// The address range of the counted object's loaded segments; empty until set.
std::atomic<uintptr_t> CountedBegin{0};
std::atomic<uintptr_t> CountedEnd{0};

// Recorded blocks: an open-addressing set of addresses, 0 for an empty slot.
constexpr size_t kSlots = size_t{1} << 16;
uintptr_t Recorded[kSlots];
std::atomic<long> Live{0};
std::mutex RecordedLock;

size_t SlotOf(uintptr_t block) { return (block >> 4) * 0x9E3779B97F4A7C15ull % kSlots; }

void Record(uintptr_t block) {
  std::lock_guard<std::mutex> lock(RecordedLock);
  size_t slot = SlotOf(block);
  for (size_t probes = 0; Recorded[slot] != 0; slot = (slot + 1) % kSlots) {
    if (++probes == kSlots) abort();  // more live blocks than a test can mean
  }
  Recorded[slot] = block;
  Live.fetch_add(1, std::memory_order_relaxed);
}

void Forget(uintptr_t block) {
  std::lock_guard<std::mutex> lock(RecordedLock);
  size_t slot = SlotOf(block);
  while (Recorded[slot] != block) {
    if (Recorded[slot] == 0) return;  // not one of the counted object's blocks
    slot = (slot + 1) % kSlots;
  }
  // Remove without leaving a gap in any probe sequence: move later entries back.
  for (size_t next = (slot + 1) % kSlots; Recorded[next] != 0; next = (next + 1) % kSlots) {
    const size_t home = SlotOf(Recorded[next]);
    const bool movable = slot <= next ? (home <= slot || home > next) : (home <= slot && home > next);
    if (movable) {
      Recorded[slot] = Recorded[next];
      slot = next;
    }
  }
  Recorded[slot] = 0;
  Live.fetch_sub(1, std::memory_order_relaxed);
}

bool IsCountedCaller(const void* caller) {
  const auto address = reinterpret_cast<uintptr_t>(caller);
  return address >= CountedBegin.load(std::memory_order_relaxed) &&
         address < CountedEnd.load(std::memory_order_relaxed);
}

template <class Function>
Function Next(const char* name) {
  auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
  if (next == nullptr) abort();
  return next;
}

void* Allocate(std::size_t size, const void* caller) {
  static const auto next = Next<void* (*)(std::size_t)>(sizeof(std::size_t) == 8 ? "_Znwm" : "_Znwj");
  void* block = next(size);
  if (IsCountedCaller(caller)) Record(reinterpret_cast<uintptr_t>(block));
  return block;
}

void Release(void* block) {
  if (block != nullptr && Live.load(std::memory_order_relaxed) != 0) {
    Forget(reinterpret_cast<uintptr_t>(block));
  }
}

struct Range {
  uintptr_t code;
  uintptr_t begin = 0;
  uintptr_t end = 0;
};

int FindRange(dl_phdr_info* info, size_t, void* argument) {
  auto* range = static_cast<Range*>(argument);
  uintptr_t begin = UINTPTR_MAX;
  uintptr_t end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (start < begin) begin = start;
    if (start + segment.p_memsz > end) end = start + segment.p_memsz;
  }
  if (range->code < begin || range->code >= end) return 0;
  range->begin = begin;
  range->end = end;
  return 1;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size, __builtin_return_address(0)); }

void operator delete(void* block) noexcept {
  Release(block);
  static const auto next = Next<void (*)(void*)>("_ZdlPv");
  next(block);
}

void operator delete(void* block, std::size_t size) noexcept {
  Release(block);
  static const auto next =
      Next<void (*)(void*, std::size_t)>(sizeof(std::size_t) == 8 ? "_ZdlPvm" : "_ZdlPvj");
  next(block, size);
}

namespace vexatls_test {

void CountAllocationsOf(const void* code) {
  Range range{reinterpret_cast<uintptr_t>(code)};
  if (dl_iterate_phdr(FindRange, &range) == 0) abort();  // not code of a loaded object
  CountedBegin.store(0, std::memory_order_relaxed);
  CountedEnd.store(range.end, std::memory_order_relaxed);
  CountedBegin.store(range.begin, std::memory_order_relaxed);
}

long LiveAllocations() { return Live.load(std::memory_order_relaxed); }

bool CountsAllocationsOf(decltype(&AddThreadObject) add) {
  const long before = LiveAllocations();
  long held = 0;
  std::thread([&] {
    static int object;
    add(1, &object, nullptr);
    held = LiveAllocations() - before;
  }).join();
  return held > 0 && LiveAllocations() == before;
}

}  // namespace vexatls_test
