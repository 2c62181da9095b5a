// SPDX-License-Identifier: MIT
// The pass numbers of the index's ids stored while a clean-up pass is under way: only
// those need one (what a clean-up stores waits for the next pass), so the index keeps
// none of its own, and a store outside any pass writes nothing here. An open-addressing
// map from id to pass number, at most half full, with key 0 for an empty slot (the index
// holds no id below 64); emptied when the last pass under way ends.
#pragma once

#include <stdint.h>

namespace vexatls {

struct ThreadObjectLatePasses {
  uint32_t* slots = nullptr;  // mask + 1 ids, then as many pass numbers; null until needed
  uint32_t mask = 0;
  uint32_t count = 0;
};

// The pass number recorded for `id`, or 0 when it has none: it was stored before every
// pass under way began.
uint32_t LatePassOf(const ThreadObjectLatePasses& late, uint32_t id);

// True when one more id can be recorded without an allocation.
inline bool HasRoomForLatePass(const ThreadObjectLatePasses& late) {
  return late.slots != nullptr && late.count < (late.mask + 1) / 2;
}

// Makes room for one more id. Throws std::bad_alloc with nothing changed. Host code run by
// the allocation or the free may change the table: the caller looks again afterwards.
void GrowLatePasses(ThreadObjectLatePasses& late);

// Records `pass` for `id`; needs room.
void SetLatePass(ThreadObjectLatePasses& late, uint32_t id, uint32_t pass);

// Forgets every id; the allocation stays for the next pass.
void ClearLatePasses(ThreadObjectLatePasses& late);

void FreeLatePasses(ThreadObjectLatePasses& late);

}  // namespace vexatls
