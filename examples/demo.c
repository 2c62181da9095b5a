/* SPDX-License-Identifier: MIT */
/* A small host: threads store objects, find them, drop them; clean-ups run on each
   thread's end in ascending id order, and the main thread's at exit. Prints what
   happens, thread by thread. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vexatls.h"

static _Thread_local const char* thread_name = "main";

struct Named {
  char text[32];
};

static void* MakeNamed(const char* text) {
  struct Named* named = malloc(sizeof *named);
  if (named == NULL) abort();
  snprintf(named->text, sizeof named->text, "%s", text);
  return named;
}

/* The clean-up: runs on the thread that stored the object. */
static void FreeNamed(void* object) {
  printf("[%-5s] clean-up: \"%s\"\n", thread_name, ((struct Named*)object)->text);
  free(object);
}

static void Store(uint32_t id, const char* text) {
  AddThreadObject(id, MakeNamed(text), FreeNamed);
  printf("[%-5s] stored id %u: \"%s\"\n", thread_name, id, text);
}

static void Find(uint32_t id) {
  const struct Named* named = FindThreadObject(id);
  printf("[%-5s] find id %u: %s%s%s\n", thread_name, id, named ? "\"" : "", named ? named->text : "nothing",
         named ? "\"" : "");
}

static void* Alpha(void* unused) {
  (void)unused;
  thread_name = "alpha";
  Store(3, "alpha's 3");
  Store(1, "alpha's 1");
  Store(2, "alpha's 2");
  Find(2);
  Find(0); /* main's object is main's alone */
  printf("[%-5s] ends\n", thread_name);
  return NULL;
}

static void* Beta(void* unused) {
  (void)unused;
  thread_name = "beta";
  Store(2, "beta's 2");
  Store(1, "beta's 1");
  printf("[%-5s] drops all its objects\n", thread_name);
  FreeThreadObjects();
  Find(1);
  Store(9, "beta's 9");
  printf("[%-5s] ends\n", thread_name);
  return NULL;
}

static void Run(void* (*body)(void*)) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, body, NULL) != 0 || pthread_join(thread, NULL) != 0) abort();
}

int main(void) {
  Store(0, "main's 0");
  Run(Alpha);
  Run(Beta);
  Find(0);
  const uint32_t first = GetNextId();
  const uint32_t second = GetNextId();
  printf("[%-5s] fresh ids from GetNextId: %u, %u\n", thread_name, first, second);
  printf("[%-5s] exits\n", thread_name);
  fflush(stdout);
  return 0;
}
