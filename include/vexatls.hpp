// SPDX-License-Identifier: MIT
// vexatls.hpp: a header-only C++ layer over vexatls.h. It adds no exported symbol: every
// function here is inline and calls only the six functions of the C interface.
//
//   vexatls::ThreadObject<Buffer> scratch;       // one fresh id, shared by all threads
//   if (scratch.Get() == nullptr) scratch.Reset(new Buffer);   // this thread's own
//   scratch.Get()->Fill();                        // deleted on this thread at its end
#pragma once

#if !defined(__cplusplus) || __cplusplus < 201103L
#error "vexatls.hpp needs C++11 or later (e.g. -std=c++11); from C, include vexatls.h"
#endif

#include <stdint.h>

#include "vexatls.h"

namespace vexatls {

// The C functions with bool results: true when the call was accepted, false once the
// library has shut down (at process exit or unload).
inline bool Add(uint32_t id, void* object, ThreadObjectCleanup cleanup) {
  return AddThreadObject(id, object, cleanup) != 0;
}
inline void* Find(uint32_t id) { return FindThreadObject(id); }
inline bool Delete(uint32_t id) { return DeleteThreadObject(id) != 0; }
inline void FreeAll() { FreeThreadObjects(); }
inline uint32_t NextId() { return GetNextId(); }

// ThreadObject<T>
// Owns, for every thread, at most one T under an id of its own drawn from GetNextId.
// Each thread sees only the object it stored; that object is deleted with `delete` on
// the same thread when it is replaced, cleared, dropped by FreeThreadObjects or left at
// the thread's end. Destroying the handle deletes the destroying thread's object; other
// threads' objects cannot be reached from here, and each is deleted at its thread's end
// (so a handle in a plugin must not outlive the plugin while other threads hold objects).
// Thread-safety: any thread may use the same handle at the same time.
template <class T>
class ThreadObject {
 public:
  ThreadObject() : id_(GetNextId()) {}
  ~ThreadObject() { DeleteThreadObject(id_); }
  ThreadObject(const ThreadObject&) = delete;
  ThreadObject& operator=(const ThreadObject&) = delete;

  // The calling thread's object, or null if it has none.
  T* Get() const { return static_cast<T*>(FindThreadObject(id_)); }

  // Makes `object` (may be null) the calling thread's object, taking ownership, and
  // deletes the one it replaces. Returns false if the object could not be stored (the
  // library has shut down, or the system has no thread key left). Whenever `object` is
  // not stored it is deleted, also when this throws (std::bad_alloc, or the exception of
  // the replaced object's destructor).
  bool Reset(T* object) {
    try {
      T* const current = Get();
      if (object == current) return true;
      if (current != nullptr) DeleteThreadObject(id_);
      if (object == nullptr) return true;
      if (AddThreadObject(id_, object, &DeleteObject) != 0 && Get() == object) return true;
    } catch (...) {
      // Nothing that can throw here runs once `object` is stored.
      delete object;
      throw;
    }
    delete object;
    return false;
  }

  // Deletes the calling thread's object, if any. False once the library has shut down.
  bool Clear() { return DeleteThreadObject(id_) != 0; }

  uint32_t id() const { return id_; }

 private:
  static void DeleteObject(void* object) { delete static_cast<T*>(object); }

  const uint32_t id_;
};

}  // namespace vexatls
