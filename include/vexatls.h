/* SPDX-License-Identifier: MIT */
/*
 * vexatls.h: per-thread registries of thread objects.
 *
 * Every thread of the process has its own registry: a table of opaque pointer-sized
 * objects stored under 32-bit ids, each with an optional clean-up function. All table
 * functions work on the calling thread's table only; no call reaches another thread's
 * objects, and a clean-up always runs on the thread that stored the object.
 *
 * Clean-ups run when an object is deleted, when the thread drops all its objects, when
 * the thread ends (in ascending id order), and, for the thread that performs it, at
 * process exit or unload of the library. A clean-up is called only when both the object
 * and the function are non-null, and never twice for the same stored object. An object
 * replaced by a later AddThreadObject for the same id is forgotten, not cleaned up.
 *
 * Thread end runs as a key destructor, in the thread library's at most
 * PTHREAD_DESTRUCTOR_ITERATIONS rounds: an object stored from another key's destructor in
 * the last round, after the registry's ran in it, is never cleaned up and its table is
 * never freed; a lookup there (from such a destructor, or from a free that the thread
 * library makes afterwards) finds nothing and leaves nothing behind. A thread-end
 * clean-up must not call pthread_exit or leave by longjmp (undefined for key
 * destructors): an unload of a dlopened copy then waits forever.
 *
 * Clean-ups may call any of these functions on their own thread. An object is taken out
 * of the table before its clean-up runs, so no clean-up finds it again. While the
 * thread's objects are being dropped, an object that a clean-up stores under an id that
 * holds none is cleaned up in a further pass; one that replaces an object the drop has not
 * reached yet takes that object's place and is cleaned up in this pass. After
 * PTHREAD_DESTRUCTOR_ITERATIONS passes the registry stops, as the thread library does
 * with key destructors, and a FreeThreadObjects called from a clean-up goes on with the
 * passes left, so nesting never goes deeper. FreeThreadObjects then leaves what is still
 * stored in place; at thread end, exit and unload it is dropped without a clean-up.
 *
 * A clean-up should return or throw. It may also leave its drop by longjmp or siglongjmp
 * (as Lua's errors and libpng's do): the C library tells the registry as it jumps, and
 * the drop ends there as if the clean-up had thrown, the objects it had not reached
 * still stored; the next FreeThreadObjects is a drop of its own, wherever it is called
 * from. A FreeThreadObjects called from a clean-up while its drop is under way, directly
 * or from deeper down, on the thread's stack or on a fiber's (whatever memory that stack
 * is), is nested in that drop and goes on with the passes left to it; fibers' drops may
 * end in any order. (A longjmp on one stack while a drop waits in a clean-up on another
 * can take that drop's notice with it: the next FreeThreadObjects then starts afresh,
 * and the waiting drop, if it goes on, stops when its clean-up returns; the table then
 * stays allocated until the thread ends.) A clean-up must not leave its drop for good
 * any other way (a context switch that never comes back, such as a coroutine destroyed
 * while suspended in it, or __builtin_longjmp): that drop then stays under way until the
 * thread ends, later FreeThreadObjects calls being taken as nested in it, and a later
 * longjmp, cancellation or pthread_exit on the thread may call into the frame left
 * behind. At the thread's end, and at exit or unload for the thread that performs it,
 * every object still stored is cleaned up as usual and the table is freed.
 *
 * A clean-up may throw (from C++): the exception reaches the caller of DeleteThreadObject
 * or FreeThreadObjects, the objects already handed to their clean-ups (the throwing one
 * included) are gone, and the rest stay stored. An exception escaping a clean-up at
 * thread end, at exit or at unload ends the process, as any exception escaping a thread
 * or a destructor does.
 *
 * After the process has begun to exit, or the library has been unloaded, the table
 * functions refuse every call: AddThreadObject and DeleteThreadObject return 0,
 * FindThreadObject returns null and FreeThreadObjects does nothing.
 *
 * Unload. Linked at start-up (or preloaded), the library is never unloaded and never
 * calls into the dynamic loader after load; it knows it came in at start-up from the
 * loader's frames on its constructor's stack or, where that stack does not settle it (a
 * loader without unwind tables, or another start-up library's constructor that dlopens
 * the library by name first, RTLD_NOLOAD included), from any of its six names resolving
 * to it in the program's scope. Only a host or preloaded library that defines all six
 * ahead of it makes such a copy be taken for a dlopened one. Opened with
 * dlopen (or dlmopen into a namespace of its own, where it takes the program's thread
 * keys but its fork handlers never run, and its C library keeps about 1 KiB of every
 * thread that used it after the thread's end), it stays loaded once a thread other
 * than the loading one has stored objects in it, so that every thread's
 * clean-ups still run at its end; that thread's first call then takes the loader's lock once (dlopen), so it
 * must not come from a thread that a library constructor starts and waits for. Used only
 * by its loading thread, the library really unloads; a dlclose waits for that thread's
 * thread-end clean-ups if they are under way (they must not wait for the unloading
 * thread or call into the dynamic loader then; exit waits likewise). A clean-up must
 * never dlclose the library's last reference. If another thread unloads it while the
 * loading thread still holds objects, those objects are never cleaned up or freed, and
 * should the loading thread be ending just then, between the thread library's reading
 * of the key's destructor and that destructor's first counted step, it calls into the
 * unmapped code and the process crashes.
 *
 * Static programs. In a program linked statically (-static or -static-pie) that
 * dlopens it, the library has a C library of its own, whose thread keys the program's
 * threads never run, so no clean-up would ever run at a thread's end (nor at exit).
 * It refuses every call there from the start, as after shutdown: AddThreadObject and
 * DeleteThreadObject return 0, FindThreadObject returns null, FreeThreadObjects does
 * nothing; GetNextId counts as usual. It says so once, at load, in one line on standard
 * error that names the library and the reason.
 *
 * Signal handlers may call GetNextId, OnTlsExit and FindThreadObject, whatever call of
 * their thread they interrupt. A handler's FindThreadObject never allocates and writes
 * no memory (on a thread that has stored nothing it returns null), never returns an
 * object that has been deleted or that another id holds, and the thread's own calls
 * afterwards see the table as if the handler had not run. For an id below 64 it returns
 * what is stored (for the id an interrupted AddThreadObject or DeleteThreadObject is
 * changing, the object before or after the change). For other ids it does the same, or
 * returns null when it interrupts a call that takes ids out of the thread's table or
 * moves them (a delete, a drop, a store that grows the table). Only where the library's
 * thread-local data is not in static TLS (see below) does a thread's first table call,
 * a handler's lookup included, allocate. A handler must not call the other table
 * functions.
 * Host allocators. The registry allocates with operator new and frees with operator
 * delete. A replaced operator new or operator delete (or malloc and free), such as a
 * tracking or pooling allocator that keeps its per-thread state here, may call any of
 * these functions on its own thread, also while the registry allocates or frees for that
 * thread: each call behaves as it would between two calls from the host's code, and
 * nothing is lost or leaked. (A drop made there leaves the thread's emptied table
 * allocated for the call under way; the next drop or the thread's end frees it.)
 *
 * Cost. A lookup of an id below the thread's array capacity (ids from GetNextId, which a
 * thread mostly holds) is a bounds check and one load; any other id costs a hash lookup.
 * Ids chosen to collide in that hash cost a step per such id stored, on each call for
 * one of them; ids from GetNextId, fixed ids and random ids keep such runs short. A drop
 * or thread end sorts the ids it cleans up in order, with a buffer when many are held;
 * without memory for one it cleans up in the same order, more slowly, and throws
 * nothing. A FreeThreadObjects nested in a clean-up costs what a plain one of the same
 * objects does, however deep down it is called from.
 *
 * Out of memory, the functions that allocate throw std::bad_alloc; a C caller cannot
 * catch it and the process ends, as does a host linked with -static-libgcc. Where the
 * library's thread-local data is not in static TLS (loaded after that space ran out, or
 * glibc.rtld.optional_static_tls=0), the C library allocates it at a thread's first
 * table call and ends the process itself if that fails. Fixed
 * ids and ids from GetNextId share one space.
 *
 * Usable from C and C++. Link with -lvexatls, or dlopen("libvexatls.so") and look the
 * functions up by these names.
 */
#ifndef VEXATLS_H
#define VEXATLS_H

/* The version of this header and of the library it comes with (the project's version;
   a test keeps them equal). Before 1.0, a new minor version may change the interface. */
#define VEXATLS_VERSION_MAJOR 0
#define VEXATLS_VERSION_MINOR 2
#define VEXATLS_VERSION_PATCH 0

#include <stdint.h>

#if defined(__GNUC__)
#define VEXATLS_API __attribute__((visibility("default")))
#else
#define VEXATLS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Releases one object. Called with the object on the thread that stored it. */
typedef void (*ThreadObjectCleanup)(void* object);

/*
 * AddThreadObject
 * Stores `object` with `cleanup` (may be null) under `id` for the calling thread. Any id,
 * 0 included, is valid. An object already stored under `id` is replaced and forgotten:
 * its clean-up is not called.
 * Returns 0 if the library has shut down, otherwise 1 (also in the rare case that the
 * system has no thread key left, when nothing is stored).
 * Throws std::bad_alloc (from C++) if memory runs out.
 */
VEXATLS_API int32_t AddThreadObject(uint32_t id, void* object, ThreadObjectCleanup cleanup);

/*
 * FindThreadObject
 * Returns the calling thread's object stored under `id`, or null if there is none, the
 * object stored was null, or the library has shut down. Never allocates: on a thread
 * that has stored nothing it makes nothing.
 */
VEXATLS_API void* FindThreadObject(uint32_t id);

/*
 * DeleteThreadObject
 * Removes the calling thread's object under `id` and then calls its clean-up.
 * Returns 0 if the library has shut down, otherwise 1, whether or not `id` was stored.
 * An exception thrown by the clean-up reaches the caller; the object is removed anyway.
 */
VEXATLS_API int32_t DeleteThreadObject(uint32_t id);

/*
 * FreeThreadObjects
 * Drops all of the calling thread's objects, calling their clean-ups in ascending id
 * order, and releases the thread's table. Does nothing after shutdown.
 * An exception thrown by a clean-up reaches the caller; the objects not yet cleaned up
 * stay stored.
 */
VEXATLS_API void FreeThreadObjects(void);

/*
 * GetNextId
 * Returns a fresh id from a process-wide counter: 0 on the first call in the process,
 * then 1, 2, ...; wraps after 0xFFFFFFFF. Safe to call from any number of threads at
 * once: no two calls return the same id before the counter wraps. Works after shutdown.
 */
VEXATLS_API uint32_t GetNextId(void);

/*
 * OnTlsExit
 * Reports a thread-local-storage exit. Has no effect on Linux, where thread-end clean-up
 * happens on its own; provided so that hosts written for other platforms link unchanged.
 */
VEXATLS_API void OnTlsExit(void* value);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXATLS_H */
