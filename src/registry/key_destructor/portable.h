// SPDX-License-Identifier: MIT
// VexatlsEndThread in C++, for any architecture (included by key_destructor.cpp only, when
// VEXATLS_PORTABLE_END_THREAD is defined). Its return after the post is a window in which
// an unload can still pull the code away.
#pragma once

extern "C" void VexatlsEndThread(void* table) {
  if (sem_t* ended = VexatlsDestroyThreadTable(table)) sem_post(ended);
}
