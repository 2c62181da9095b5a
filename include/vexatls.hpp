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

#include <dlfcn.h>   // dladdr, dlopen: keeping the deleter's code loaded
#include <stdint.h>

#include <atomic>       // std::atomic, whether the deleter's code is kept loaded
#include <functional>   // std::function, the stored factory
#include <memory>       // std::unique_ptr, std::default_delete
#include <type_traits>  // std::add_lvalue_reference, std::is_default_constructible, std::is_empty
#include <utility>      // std::declval, std::move

#include "vexatls.h"

// [[nodiscard]] from C++17 on, where dropping a result loses an object or is a mistake.
#if __cplusplus >= 201703L
#define VEXATLS_NODISCARD [[nodiscard]]
#else
#define VEXATLS_NODISCARD
#endif

// Whether the including code is compiled with exceptions (not with -fno-exceptions).
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define VEXATLS_EXCEPTIONS 1
#else
#define VEXATLS_EXCEPTIONS 0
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

// Keeps the object (a plugin, a library) whose code holds `function` loaded until the
// process exits, as the loader keeps a plugin with thread_local objects: a thread's
// object is deleted at its end with that code. Only an object already loaded is reached
// (RTLD_NOLOAD); the program itself, with no name of its own here, is never unloaded.
inline void KeepLoaded(void* function) {
  Dl_info info;
  if (dladdr(function, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return;
  void* const object = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  if (object != nullptr) dlclose(object);  // the reference just taken; RTLD_NODELETE stays
}

}  // namespace internal

// ThreadObject<T, Deleter>
// Owns, for every thread, at most one T under an id of its own drawn from GetNextId.
// Each thread sees only the object it stored or had made; that object is deleted with
// Deleter on the same thread when it is replaced, cleared, dropped by FreeThreadObjects
// or left at the thread's end. Destroying the handle deletes the destroying thread's
// object; other threads' objects cannot be reached from here, and each is deleted at its
// thread's end. The first object a handle stores makes the plugin or library whose code
// deletes it (where the handle's code was compiled) stay loaded until the process exits,
// as the loader does for thread_local objects: a dlclose then leaves it mapped, and its
// static destructors run at exit. That first store takes the loader's lock (dlopen).
//
// T may be void (with a Deleter for void*), as for std::unique_ptr<void, Deleter>; such a
// handle has no operator* to use, and GetOrCreate needs a factory.
//
// Deleter is an empty, default-constructible function object called as Deleter()(object)
// with a non-null T*: the registry's clean-up receives only the object, so no deleter
// state could reach it (for a C API's free function, a struct whose operator() calls it).
//
// Built with -fno-exceptions, the handle catches nothing: an exception from a factory or
// a deleter (or std::bad_alloc) passes through it and, with no handler, ends the process
// (std::terminate), as it does from the standard library.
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
  typename std::add_lvalue_reference<T>::type operator*() const { return *GetOrCreate(); }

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
#if VEXATLS_EXCEPTIONS
    try {
      if (Place(object)) return true;
    } catch (...) {
      // Nothing that can throw in Place runs once `object` is stored.
      if (object != nullptr) DeleteObject(object);
      throw;
    }
#else
    if (Place(object)) return true;
#endif
    DeleteObject(object);
    return false;
  }

  // Makes `object` the calling thread's object; false if it could not be stored.
  bool Place(T* object) const {
    T* const current = Get();
    if (object == current) return true;
    if (current != nullptr) DeleteThreadObject(id_);
    if (object == nullptr) return true;
    // Before the first object is stored, so that no object outlives the deleter's code;
    // the flag is set first, so that a call made from inside dlopen (an allocator that
    // uses a handle) does not come back here.
    if (deleter_kept_loaded_.load(std::memory_order_acquire) == 0 && deleter_kept_loaded_.exchange(1) == 0) {
      internal::KeepLoaded(reinterpret_cast<void*>(&DeleteObject));
    }
    return AddThreadObject(id_, object, &DeleteObject) != 0 && Get() == object;
  }

  const uint32_t id_;
  const std::function<T*()> factory_;  // empty: MakeDefault
  // A word, not a bool: riscv64 exchanges a byte only through libatomic.
  mutable std::atomic<int> deleter_kept_loaded_{0};
};

}  // namespace vexatls

#undef VEXATLS_NODISCARD
#undef VEXATLS_EXCEPTIONS
