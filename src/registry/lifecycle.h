// SPDX-License-Identifier: MIT
// What the rest of the registry needs from the load and shutdown lifecycle.
#pragma once

namespace vexatls {

// Called when the calling thread has just been given a table. If it is not the thread
// that loaded the library, the library is kept loaded for the rest of the process: that
// table's clean-ups must still be able to run at the thread's end.
void KeepLoadedForCallingThread();

}  // namespace vexatls
