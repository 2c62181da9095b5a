/* SPDX-License-Identifier: MIT */
/* Built with `pkg-config --cflags --libs vexatls`: stores an object, finds it and checks
   that deleting it runs the clean-up. */
#include <stdio.h>
#include <vexatls.h>

static int cleaned;
static void Cleanup(void* object) { cleaned = object != NULL; }

int main(void) {
  static int object;
  const uint32_t id = GetNextId();
  const int ok = AddThreadObject(id, &object, Cleanup) == 1 && FindThreadObject(id) == &object &&
                 DeleteThreadObject(id) == 1 && cleaned && FindThreadObject(id) == NULL;
  printf("pkg-config host: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
