/* SPDX-License-Identifier: MIT */
/* The smallest host: a worker thread stores an object and ends, and the object's
   clean-up runs on that thread. Link with -lvexatls. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "vexatls.h"

static uint32_t buffer_id;

static void FreeBuffer(void* buffer) {
  printf("clean-up on the worker: freeing its buffer\n");
  free(buffer);
}

static void* Worker(void* unused) {
  (void)unused;
  char* buffer = malloc(64);
  if (buffer == NULL || AddThreadObject(buffer_id, buffer, FreeBuffer) != 1) abort();
  snprintf(FindThreadObject(buffer_id), 64, "worker's buffer");
  printf("worker stored: %s\n", (char*)FindThreadObject(buffer_id));
  return NULL; /* the buffer is freed as the thread ends */
}

int main(void) {
  buffer_id = GetNextId();
  pthread_t thread;
  if (pthread_create(&thread, NULL, Worker, NULL) != 0 || pthread_join(thread, NULL) != 0) return 1;
  printf("main sees no buffer of its own: %s\n", FindThreadObject(buffer_id) == NULL ? "yes" : "no");
  return 0;
}
