/* SPDX-License-Identifier: MIT */
/* A statically linked host (built -static and -static-pie) that dlopens the library: a
 * worker stores 10 objects and ends. The program's threads end in its own C library,
 * which never runs the library's keys, so the library must refuse the stores rather than
 * keep objects that no clean-up will ever reach, and say why on standard error (here sent
 * to standard output). Prints what it saw, line by line. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

typedef int32_t (*AddFunction)(uint32_t, void*, void (*)(void*));
typedef void* (*FindFunction)(uint32_t);
typedef uint32_t (*NextIdFunction)(void);

static AddFunction Add;
static FindFunction Find;
static int Refused;
static int Found;
static int Cleaned;

static void PrintLine(const char* line) {
  const size_t length = strlen(line);
  if (write(STDOUT_FILENO, line, length) != (ssize_t)length || write(STDOUT_FILENO, "\n", 1) != 1) _exit(98);
}

static void CountCleanup(void* object) {
  (void)object;
  __atomic_add_fetch(&Cleaned, 1, __ATOMIC_SEQ_CST);
}

static void* StoreTen(void* argument) {
  static int objects[10];
  (void)argument;
  for (uint32_t id = 0; id < 10; ++id) {
    if (Add(id, &objects[id], CountCleanup) == 0) ++Refused;
    if (Find(id) == &objects[id]) ++Found;
  }
  return NULL;
}

int main(void) {
  /* The library's line on standard error joins standard output, in the order written. */
  if (dup2(STDOUT_FILENO, STDERR_FILENO) < 0) return 1;
  void* library = dlopen(VEXATLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    PrintLine("FAIL dlopen");
    return 1;
  }
  Add = (AddFunction)dlsym(library, "AddThreadObject");
  Find = (FindFunction)dlsym(library, "FindThreadObject");
  NextIdFunction next_id = (NextIdFunction)dlsym(library, "GetNextId");
  if (Add == NULL || Find == NULL || next_id == NULL) {
    PrintLine("FAIL dlsym");
    return 1;
  }
  pthread_t worker;
  if (pthread_create(&worker, NULL, StoreTen, NULL) != 0 || pthread_join(worker, NULL) != 0) {
    PrintLine("FAIL worker");
    return 1;
  }
  const uint32_t first = next_id();
  const uint32_t second = next_id();
  char line[128];
  snprintf(line, sizeof line, "stores refused: %d of 10, found: %d", Refused, Found);
  PrintLine(line);
  snprintf(line, sizeof line, "cleaned up: %d", Cleaned);
  PrintLine(line);
  snprintf(line, sizeof line, "ids: %u, %u", (unsigned)first, (unsigned)second);
  PrintLine(line);
  return 0;
}
