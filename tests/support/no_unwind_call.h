// SPDX-License-Identifier: MIT
// A call through a frame that has no unwind information, as a host's code built without
// unwind tables makes: an unwinder walking up the call chain stops there.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Calls `call` from a frame of its own, built without unwind tables.
void CallWithoutUnwindTables(void (*call)(void));

#ifdef __cplusplus
}
#endif
