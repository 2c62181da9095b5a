/* SPDX-License-Identifier: MIT */
/* A host written in C: the public header compiles as C and the library links and works
   from C. Exits non-zero on any failure. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include "vexatls.h"

/* Exercises the registry's C entry points on the main thread and then on one worker, printing and
   counting each claim without stopping at a failure. The cases share the clean-up record, so their
   order matters: later counts include earlier clean-ups. */
static int failures;
static int checks;

static void Check(int ok, const char* claim) {
  ++checks;
  if (!ok) ++failures;
  printf("%s: %s\n", ok ? "ok" : "FAILED", claim);
}

static uint32_t cleaned_ids[8];
static int cleaned_count;
/* Reads the object as a uint32_t, so whatever is stored with this clean-up must point to one;
   calls past the eighth go unrecorded. */
static void RecordCleanup(void* object) {
  if (cleaned_count < 8) cleaned_ids[cleaned_count++] = *(uint32_t*)object;
}

/* Unsorted, so that clean-up in id order (10, 20, 30) differs from storing order. */
static uint32_t worker_ids[3] = {30, 10, 20};

static void* Worker(void* unused) {
  (void)unused;
  for (int i = 0; i < 3; ++i) AddThreadObject(worker_ids[i], &worker_ids[i], RecordCleanup);
  return FindThreadObject(10);
}

int main(void) {
  uint32_t first = GetNextId();
  Check(GetNextId() == first + 1, "GetNextId counts up");

  uint32_t value = 5;
  Check(AddThreadObject(5, &value, RecordCleanup) == 1, "AddThreadObject returns 1");
  Check(FindThreadObject(5) == &value, "FindThreadObject returns the stored object");
  Check(DeleteThreadObject(5) == 1 && cleaned_count == 1 && cleaned_ids[0] == 5,
        "DeleteThreadObject runs the clean-up");
  Check(FindThreadObject(5) == NULL, "a deleted object is gone");
  OnTlsExit(NULL);

  pthread_t thread;
  void* found = NULL;
  /* Joining first lets main read the worker's clean-up records without a lock. */
  Check(pthread_create(&thread, NULL, Worker, NULL) == 0 && pthread_join(thread, &found) == 0,
        "a worker thread runs");
  Check(found == &worker_ids[1], "the worker finds its own object");
  /* One clean-up from the delete above plus the worker's three makes 4. */
  Check(cleaned_count == 4 && cleaned_ids[1] == 10 && cleaned_ids[2] == 20 && cleaned_ids[3] == 30,
        "the worker's objects are cleaned up at its end in ascending id order");

  Check(AddThreadObject(1, &value, NULL) == 1, "an object without clean-up is stored");
  FreeThreadObjects();
  Check(FindThreadObject(1) == NULL && cleaned_count == 4, "FreeThreadObjects drops it, calling nothing");

  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
