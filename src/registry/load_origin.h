// SPDX-License-Identifier: MIT
// How this copy of the library came into the process: linked at start-up (or preloaded),
// opened later with dlopen or dlmopen, or opened by a statically linked program.
#pragma once

namespace vexatls {

// Called from the load-time constructor only. True when the dynamic loader is running
// this copy's constructor from its start-up code: the program linked the library, or it
// was preloaded. False for a copy that dlopen or dlmopen brought in, and whenever that
// cannot be shown.
bool IsLinkedAtStartUp();

// True when the copy at `own_path` was loaded into a namespace of its own (dlmopen),
// where it has a C library of its own.
bool IsInNamespaceOfItsOwn(const char* own_path);

// True when the dynamic loader this copy is bound to never started the process: the
// program is linked statically (static or static-pie) and brought us in with its own
// dlopen, together with a second C library. The program's threads start and end in its
// own C library, which never runs the keys, exit handlers or fork handlers of ours.
bool IsInStaticProgram();

}  // namespace vexatls
