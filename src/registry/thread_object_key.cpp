// SPDX-License-Identifier: MIT
// The thread-object key: publication, the calling thread's slot, closing, making and
// releasing a thread's table, and its destruction at the thread's end and at the exit
// step.
#include "registry/thread_object_key.h"

#include "registry/thread_end_count.h"
#include "registry/thread_object_map.h"
#include "tls/tls.h"

namespace vexatls {

std::atomic<uint32_t> ThreadObjectKey{NoThreadObjectKey};
__thread CurrentThreadObjectMapPointer CurrentThreadObjectMap = {&NoThreadObjectMap};

namespace {

// Set at load, before any thread can reach the registry; read-only afterwards.
ThreadObjectMapCreatedHandler CreatedHandler = nullptr;

// Creates a key that is neither of the two reserved values, or returns InvalidTlsKey.
uint32_t CreateOpenKey() {
  static_assert(ClosedThreadObjectKey == InvalidTlsKey, "a closed key is never a real one");
  const uint32_t key = CreateTlsKey(VexatlsEndThread);
  if (key != NoThreadObjectKey) return key;  // a usable key, or InvalidTlsKey
  // Key 0 cannot be published: it means "no key yet". Ask for a second key while 0 is
  // still held, so that the system cannot hand out 0 again, and give 0 back whether or
  // not the second request succeeded.
  const uint32_t second = CreateTlsKey(VexatlsEndThread);
  DeleteTlsKey(NoThreadObjectKey);
  return second;
}

// Returns the published key, publishing one of our own if none is. Returns
// ClosedThreadObjectKey if none can be made or the key has been closed.
uint32_t PublishThreadObjectKey() {
  const uint32_t key = CreateOpenKey();
  if (key == InvalidTlsKey) return ClosedThreadObjectKey;
  uint32_t published = NoThreadObjectKey;
  if (ThreadObjectKey.compare_exchange_strong(published, key, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
    return key;
  }
  // Another thread published first, or the key was closed meanwhile. All threads share
  // one key, and none may appear after closing: ours goes back.
  DeleteTlsKey(key);
  return published;
}

bool PutInSlot(uint32_t key, ThreadObjectMap* table) {
  if (!SetTlsValue(key, table)) return false;
  CurrentThreadObjectMap = table;
  return true;
}

// Empties the calling thread's slot. False if that failed: a slot that still held the
// table after a failed store would hand it out freed, so the caller keeps it.
bool DetachFromSlot(uint32_t key) {
  if (!SetTlsValue(key, nullptr)) return false;
  CurrentThreadObjectMap = nullptr;
  return true;
}


}  // namespace

void SetThreadObjectMapCreatedHandler(ThreadObjectMapCreatedHandler handler) {
  CreatedHandler = handler;
}

uint32_t ObtainThreadObjectKey() {
  const uint32_t key = ThreadObjectKey.load(std::memory_order_acquire);
  return key == NoThreadObjectKey ? PublishThreadObjectKey() : key;
}

ThreadObjectMap* GetSlotThreadObjectMap(uint32_t key) {
  auto* table = static_cast<ThreadObjectMap*>(GetTlsValue(key));
  CurrentThreadObjectMap = table;
  return table;
}

ThreadObjectMap* FindThreadObjectMapInSlot() {
  const uint32_t key = ThreadObjectKey.load(std::memory_order_acquire);
  return IsOpenKey(key) ? GetSlotThreadObjectMap(key) : nullptr;
}

ThreadObjectMap* MakeThreadObjectMap() {
  for (;;) {
    const uint32_t key = ObtainThreadObjectKey();
    if (!IsOpenKey(key)) return nullptr;
    if (ThreadObjectMap* table = GetSlotThreadObjectMap(key)) return table;
    ThreadObjectMap* made = NewThreadObjectMap();
    if (GetSlotThreadObjectMap(key) != nullptr) {
      // Host code run by the allocation (a replaced operator new that looks an object
      // up) made the thread's table meanwhile: that one stays, whatever host code run by
      // this free does to it.
      ReleaseThreadObjectMap(made);
      continue;
    }
    if (!SetTlsValue(key, made)) {
      // A table the slot does not hold could never be found or cleaned up again.
      ReleaseThreadObjectMap(made);
      return nullptr;
    }
    if (ThreadObjectMap* nested = CurrentThreadObjectMap) {
      // The thread library's own allocation for the store (a thread's first value under a
      // key past its first block) ran host code that made and stored a table, and then
      // the store put ours over it. That one stays, with whatever host code stored in it.
      if (SetTlsValue(key, nested)) {
        ReleaseThreadObjectMap(made);
        return GetThreadObjectMap();
      }
      // The slot kept ours: a signal handler's lookup must not find the nested one while
      // it is freed.
      CurrentThreadObjectMap = made;
      ReleaseThreadObjectMap(nested);
    }
    CurrentThreadObjectMap = made;
    if (CreatedHandler != nullptr) CreatedHandler();
    return made;
  }
}

void DropCallingThreadObjects(ThreadObjectMap* table) {
  if (DropThreadObjects(table)) ReleaseCallingThreadObjectMap(ThreadObjectKey.load(std::memory_order_acquire));
}

void ReleaseCallingThreadObjectMap(uint32_t key) {
  if (!IsOpenKey(key)) return;
  ThreadObjectMap* table = GetSlotThreadObjectMap(key);
  if (table == nullptr || IsThreadObjectMapInUse(table)) return;
  if (!DetachFromSlot(key)) return;
  ReleaseThreadObjectMap(table);
}

uint32_t CloseThreadObjectKey() {
  const uint32_t key = ThreadObjectKey.exchange(ClosedThreadObjectKey, std::memory_order_acq_rel);
  return IsOpenKey(key) ? key : NoThreadObjectKey;
}

void DestroyThreadObjectMap(void* slot) {
  auto* table = static_cast<ThreadObjectMap*>(slot);
  if (table == nullptr) return;
  // The thread library cleared the slot before calling us. Put the table back while its
  // clean-ups run, so that they see the thread's remaining objects as they would under
  // FreeThreadObjects. Every pass runs here, in this one call: however late the thread
  // library calls us, the table is freed before we return. (Once the key is closed the
  // clean-ups' calls are refused anyway.)
  const uint32_t key = ThreadObjectKey.load(std::memory_order_acquire);
  const bool restored = IsOpenKey(key) && PutInSlot(key, table);
  if (!restored) CurrentThreadObjectMap = nullptr;
  EndThreadObjects(table);
  if (restored) SetTlsValue(key, nullptr);
  CurrentThreadObjectMap = nullptr;
  ReleaseThreadObjectMap(table);
}

void EndCallingThreadObjectMap(uint32_t key) {
  if (!IsOpenKey(key)) return;
  ThreadObjectMap* table = GetSlotThreadObjectMap(key);
  if (table == nullptr) return;
  // Whatever passes are on this thread's stack never go on: the exit step runs from exit,
  // which does not return, or from the unload of this code.
  EndThreadObjects(table);
  if (!DetachFromSlot(key)) return;
  ReleaseThreadObjectMap(table);
}

}  // namespace vexatls
