// SPDX-License-Identifier: MIT
// vexatls.hpp: a header-only C++ layer over vexatls.h. It adds no exported symbol: every
// function here is inline and calls only the six functions of the C interface.
//
//   vexatls::ThreadObject<Buffer> scratch;        // one fresh id, shared by all threads
//   scratch->Fill();                               // this thread's own, made on first use
//                                                  // and deleted on this thread at its end
//   vexatls::ThreadObject<Parser> parser([] { return new Parser(kDepth); });
#pragma once

#if !defined(__cplusplus) || __cplusplus < 201103L
#error "vexatls.hpp needs C++11 or later (e.g. -std=c++11); from C, include vexatls.h"
#endif

#include <stdint.h>

#include <functional>   // std::function, the stored factory
#include <memory>       // std::unique_ptr, std::default_delete
#include <type_traits>  // std::is_default_constructible, std::is_empty, std::enable_if
#include <utility>      // std::declval, std::move

#include "vexatls.h"

// [[nodiscard]] from C++17 on, where dropping a result loses an object or is a mistake.
#if __cplusplus >= 201703L
#define VEXATLS_NODISCARD [[nodiscard]]
#else
#define VEXATLS_NODISCARD
#endif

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

namespace internal {

// What a factory made, as a pointer the handle owns: a factory may return a T* (or
// anything that converts to one, nullptr included) or a std::unique_ptr<T, Deleter>.
template <class T, class Deleter>
T* AdoptObject(T* object) {
  return object;
}
template <class T, class Deleter>
T* AdoptObject(std::unique_ptr<T, Deleter> object) {
  return object.release();
}

// A factory, wrapped so that the handle stores every kind as one std::function<T*()>.
template <class T, class Deleter, class Factory>
struct AdoptingFactory {
  Factory factory;
  T* operator()() { return AdoptObject<T, Deleter>(factory()); }
};

}  // namespace internal

// ThreadObject<T, Deleter>
// Owns, for every thread, at most one T under an id of its own drawn from GetNextId.
// Each thread sees only the object it stored or had made; that object is deleted with
// Deleter on the same thread when it is replaced, cleared, dropped by FreeThreadObjects
// or left at the thread's end. Destroying the handle deletes the destroying thread's
// object; other threads' objects cannot be reached from here, and each is deleted at its
// thread's end (so a handle in a plugin must not outlive the plugin while other threads
// hold objects).
//
// Deleter is an empty, default-constructible function object called as Deleter()(object)
// with a non-null T*: the registry's clean-up receives only the object, so no deleter
// state could reach it (for a C API's free function, a struct whose operator() calls it).
//
// Thread-safety: any thread may use the same handle at the same time. The factory may
// then run on several threads at once, once on each thread that needs an object.
template <class T, class Deleter = std::default_delete<T>>
class ThreadObject {
  static_assert(std::is_empty<Deleter>::value && std::is_default_constructible<Deleter>::value,
                "ThreadObject's Deleter must be an empty, default-constructible function object");

 public:
  typedef T element_type;
  typedef Deleter deleter_type;

  // A handle whose GetOrCreate makes objects with `new T()` (when T has a default
  // constructor; otherwise GetOrCreate makes nothing and returns null).
  ThreadObject() : id_(GetNextId()) {}

  // A handle whose GetOrCreate makes objects by calling `factory()`, which returns a T*
  // to be deleted with Deleter (or a std::unique_ptr<T, Deleter>), or null for none.
  template <class Factory,
            class = decltype(internal::AdoptObject<T, Deleter>(std::declval<Factory&>()()))>
  explicit ThreadObject(Factory factory)
      : id_(GetNextId()), factory_(internal::AdoptingFactory<T, Deleter, Factory>{std::move(factory)}) {}

  ~ThreadObject() { DeleteThreadObject(id_); }
  ThreadObject(const ThreadObject&) = delete;
  ThreadObject& operator=(const ThreadObject&) = delete;

  // The calling thread's object, or null if it has none (or the library has shut down).
  VEXATLS_NODISCARD T* Get() const { return static_cast<T*>(FindThreadObject(id_)); }

  // The calling thread's object, made with the handle's factory if it has none yet.
  // Returns null when the factory returns null (nothing is stored, and the next call
  // asks the factory again), once the library has shut down (nothing is made), or when
  // the system has no thread key left (the object made is deleted). An exception from the
  // factory reaches the caller, and the thread is left without an object.
  T* GetOrCreate() const {
    T* const current = Get();
    return current != nullptr ? current : Create();
  }

  // The calling thread's object, through GetOrCreate. Where GetOrCreate returns null
  // (the factory gave none, or the library has shut down) these do not hide it:
  // operator-> returns that null and operator* dereferences it, which is undefined, as
  // for an empty smart pointer. Use GetOrCreate and check when null can happen.
  T* operator->() const { return GetOrCreate(); }
  T& operator*() const { return *GetOrCreate(); }

  // Makes `object` (may be null) the calling thread's object, taking ownership, and
  // deletes the one it replaces. Returns false if the object could not be stored (the
  // library has shut down, or the system has no thread key left). Whenever `object` is
  // not stored it is deleted, also when this throws (std::bad_alloc, or the exception of
  // the replaced object's deleter).
  bool Reset(T* object) { return Store(object); }
  bool Reset(std::unique_ptr<T, Deleter> object) { return Store(object.release()); }

  // Gives the calling thread's object up without deleting it: the thread then has none,
  // and the caller owns what is returned. Returns null if the thread had no object (or
  // the library has shut down: an object then stays the thread's, deleted at its end).
  VEXATLS_NODISCARD T* Release() {
    T* const current = Get();
    if (current == nullptr) return nullptr;
    // Storing null in its place forgets the object without deleting it; the delete then
    // removes the empty entry, and with no object it calls no deleter.
    if (AddThreadObject(id_, nullptr, nullptr) == 0) return nullptr;
    DeleteThreadObject(id_);
    return current;
  }

  // Deletes the calling thread's object, if any. False once the library has shut down.
  bool Clear() { return DeleteThreadObject(id_) != 0; }

  VEXATLS_NODISCARD uint32_t id() const { return id_; }

 private:
  static void DeleteObject(void* object) {
    Deleter deleter;
    deleter(static_cast<T*>(object));
  }

  static T* MakeDefault(std::true_type /*default-constructible*/) { return new T(); }
  static T* MakeDefault(std::false_type /*default-constructible*/) { return nullptr; }

  T* Create() const {
    // With no object under the id, DeleteThreadObject changes nothing; it returns 0 only
    // once the library has shut down, and then nothing is made that could not be stored.
    if (DeleteThreadObject(id_) == 0) return nullptr;
    T* const made = factory_ ? factory_() : MakeDefault(std::is_default_constructible<T>());
    if (made == nullptr) return nullptr;
    return Store(made) ? made : nullptr;
  }

  bool Store(T* object) const {
    try {
      T* const current = Get();
      if (object == current) return true;
      if (current != nullptr) DeleteThreadObject(id_);
      if (object == nullptr) return true;
      if (AddThreadObject(id_, object, &DeleteObject) != 0 && Get() == object) return true;
    } catch (...) {
      // Nothing that can throw here runs once `object` is stored.
      if (object != nullptr) DeleteObject(object);
      throw;
    }
    DeleteObject(object);
    return false;
  }

  const uint32_t id_;
  const std::function<T*()> factory_;  // empty: MakeDefault
};

}  // namespace vexatls

#undef VEXATLS_NODISCARD
