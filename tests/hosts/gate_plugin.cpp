// SPDX-License-Identifier: MIT
// A plugin whose constructor waits at the gate: dlopen of it holds the loader's lock until
// the host opens the gate.
#include "gate.h"

__attribute__((constructor)) static void WaitAtGateWhileLoading() { WaitAtGate(); }
