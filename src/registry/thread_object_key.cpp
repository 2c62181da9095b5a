// SPDX-License-Identifier: MIT
// The thread-object key: publication, the calling thread's slot, closing, and the
// destruction of a thread's table at its end and at the exit step.
#include "registry/thread_object_key.h"

#include "registry/thread_end.h"
#include "registry/thread_object_map.h"
#include "tls/tls.h"

namespace vexatls {

std::atomic<uint32_t> ThreadObjectKey{NoThreadObjectKey};
__thread ThreadObjectMap* CurrentThreadObjectMap = nullptr;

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

bool AttachThreadObjectMap(uint32_t key, ThreadObjectMap* table) {
  if (!PutInSlot(key, table)) return false;
  if (CreatedHandler != nullptr) CreatedHandler();
  return true;
}

bool DetachThreadObjectMap(uint32_t key) {
  // A slot that still held the table after a failed store would hand it out freed.
  if (!SetTlsValue(key, nullptr)) return false;
  CurrentThreadObjectMap = nullptr;
  return true;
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
  if (!DetachThreadObjectMap(key)) return;
  ReleaseThreadObjectMap(table);
}

}  // namespace vexatls
