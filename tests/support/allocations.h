// SPDX-License-Identifier: MIT
// Counts the heap blocks that one shared object (the library under test) has allocated
// with operator new and not freed yet, so that a test can tell a table left behind from
// any other change of the process's heap (whose layout moves with the length of argv[0]
// and the environment). A program that links this replaces operator new and delete for
// the whole process and hands every call on to the ones it replaces.
#pragma once

#include "vexatls.h"

namespace vexatls_test {

// From now on, records each block that code of the loaded object holding `code`
// allocates with operator new. Blocks recorded earlier stay recorded until freed, also
// when their object has been unloaded meanwhile. Call while no other thread allocates.
void CountAllocationsOf(const void* code);

// Blocks recorded and not freed yet.
long LiveAllocations();

// True when the counter sees the allocations of the object given to CountAllocationsOf:
// a thread that stores an object through `add` holds at least one block until it ends,
// and none is left afterwards. False where a checker supplies operator new to every
// object (valgrind), and the calls never reach the ones defined here.
bool CountsAllocationsOf(decltype(&AddThreadObject) add);

}  // namespace vexatls_test
