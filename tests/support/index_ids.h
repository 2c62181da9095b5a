// SPDX-License-Identifier: MIT
// Ids that meet in the table's index: ids whose hashes differ only in their lowest bits
// share their home slot at every index size, so they probe past one another.
#pragma once

#include <stdint.h>

#include "registry/thread_object_index.h"

namespace vexatls_test {

// The inverse of an odd number modulo 2^32 (Newton's iteration doubles the bits each step).
constexpr uint32_t InverseModTwoToThe32(uint32_t odd) {
  uint32_t inverse = odd;
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}

// An id whose hash is `id`'s plus `step`: the two share their home slot while `step` is
// small and no carry crosses into the hash's top bits.
constexpr uint32_t IdWithHashAfter(uint32_t id, uint32_t step = 1) {
  return id + step * InverseModTwoToThe32(vexatls::IndexHashMultiplier);
}
static_assert(IdWithHashAfter(1000) * vexatls::IndexHashMultiplier ==
                  1000u * vexatls::IndexHashMultiplier + 1,
              "ids one hash apart");

}  // namespace vexatls_test
