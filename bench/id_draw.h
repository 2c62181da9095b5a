// SPDX-License-Identifier: MIT
// The ids the benchmark rows store, and the id for each call of a lookup loop: a linear
// congruential generator steps every iteration and its top bits index a pool of ids. The
// order never repeats within a run (the generator's period is 2^32), so the branch
// predictor cannot learn it, and every loop, whatever it looks up, pays the same few
// instructions for it.
#pragma once

#include <stdint.h>

#include <random>
#include <set>
#include <vector>

// `count` distinct ids drawn from a fixed seed, in the order drawn, none of them in `avoid`.
inline std::vector<uint32_t> MakeRandomIds(size_t count, uint32_t seed, const std::vector<uint32_t>& avoid = {}) {
  std::mt19937 random(seed);
  std::set<uint32_t> seen(avoid.begin(), avoid.end());
  std::vector<uint32_t> ids;
  while (ids.size() < count) {
    const uint32_t id = random();
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

// `count` distinct ids that look random, cheap to make in any number (a million in a few
// milliseconds, also under callgrind): the murmur3 finaliser, a bijection of 32-bit
// numbers, of 0, 1, 2, ... (so no id repeats), starting from a fixed seed.
inline std::vector<uint32_t> MakeScatteredIds(size_t count, uint32_t seed = 42) {
  std::vector<uint32_t> ids(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t id = uint32_t(i) + seed;
    id ^= id >> 16;
    id *= 0x85EBCA6Bu;
    id ^= id >> 13;
    id *= 0xC2B2AE35u;
    id ^= id >> 16;
    ids[i] = id;
  }
  return ids;
}

// Pool slots; a pool of fewer distinct ids repeats them to fill every slot.
constexpr uint32_t IdPoolSize = 1024;
constexpr unsigned IdPoolBits = 10;
static_assert(IdPoolSize == 1u << IdPoolBits, "the pool index is the generator's top bits");

struct IdDraw {
  const uint32_t* pool;  // IdPoolSize ids
  uint32_t state;
};

// A wide pool, for rows that look up more ids than IdPoolSize.
constexpr unsigned WideIdPoolBits = 16;

template <unsigned Bits = IdPoolBits>
inline uint32_t DrawId(IdDraw& draw) {
  draw.state = draw.state * 1664525u + 1013904223u;
  return draw.pool[draw.state >> (32 - Bits)];
}

// A pool of 2^`bits` slots holding `ids` (at least one) in turn, each equally often when
// their number divides the pool's size.
inline std::vector<uint32_t> MakeIdPool(const std::vector<uint32_t>& ids, unsigned bits = IdPoolBits) {
  std::vector<uint32_t> pool(size_t(1) << bits);
  for (uint32_t slot = 0; slot < pool.size(); ++slot) pool[slot] = ids[slot % ids.size()];
  return pool;
}
