/* SPDX-License-Identifier: MIT */
/* A host that loads the library at run time, resolves the six functions by name, uses
   them, and unloads it again; the clean-up of what it stored runs at dlclose.
   Usage: dlopen_host [path/to/libvexatls.so] */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

typedef void (*Cleanup)(void*);

struct Vexatls {
  int32_t (*add)(uint32_t, void*, Cleanup);
  void* (*find)(uint32_t);
  int32_t (*remove)(uint32_t);
  void (*free_all)(void);
  uint32_t (*next_id)(void);
  void (*on_tls_exit)(void*);
};

static void SayCleanedUp(void* object) { printf("clean-up of \"%s\"\n", (const char*)object); }

static int Resolve(void* handle, void** slot, const char* name) {
  *slot = dlsym(handle, name);
  if (*slot == NULL) fprintf(stderr, "missing %s: %s\n", name, dlerror());
  return *slot != NULL;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "libvexatls.so";
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  struct Vexatls v;
  /* POSIX guarantees that a function pointer survives a round trip through void*. */
  if (!Resolve(handle, (void**)&v.add, "AddThreadObject") || !Resolve(handle, (void**)&v.find, "FindThreadObject") ||
      !Resolve(handle, (void**)&v.remove, "DeleteThreadObject") ||
      !Resolve(handle, (void**)&v.free_all, "FreeThreadObjects") || !Resolve(handle, (void**)&v.next_id, "GetNextId") ||
      !Resolve(handle, (void**)&v.on_tls_exit, "OnTlsExit")) {
    return 1;
  }
  const uint32_t id = v.next_id();
  static char greeting[] = "stored through dlopen";
  v.add(id, greeting, SayCleanedUp);
  printf("found: \"%s\"\n", (const char*)v.find(id));
  printf("unloading\n");
  dlclose(handle); /* the unloading thread's objects are cleaned up here */
  printf("unloaded\n");
  return 0;
}
