// SPDX-License-Identifier: MIT
// A gate that a plugin's constructor waits at. While it waits, the thread that dlopened
// the plugin is inside the dynamic loader and holds its lock, for as long as the host
// keeps the gate shut. A shared object of its own, so that host and plugin share it.
#pragma once

extern "C" {

// Plugin side: reports the arrival, then waits until the host opens the gate.
void WaitAtGate();

// Host side: returns once a thread waits at the gate.
void WaitForArrivalAtGate();

// Host side: lets the waiting thread go on (and any later one straight through).
void OpenGate();

}  // extern "C"
