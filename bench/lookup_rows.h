// SPDX-License-Identifier: MIT
// What each lookup row stores and looks up, shared by the benchmarks and the instruction
// counts so that both measure the very same rows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "id_draw.h"

struct LookupRow {
  std::vector<uint32_t> stored;     // in the order stored
  std::vector<uint32_t> looked_up;  // the ids the lookup loop draws from
};

// Hits on the 16 ids a host drew from GetNextId (`next_ids`), at random.
inline LookupRow MakeLiveIdsRow(const std::vector<uint32_t>& next_ids) { return {next_ids, next_ids}; }

// Hits on `entries` stored random 32-bit ids, at random.
inline LookupRow MakeRandomIdsRow(size_t entries) {
  std::vector<uint32_t> ids = MakeRandomIds(entries, 42);
  return {ids, ids};
}

// Hits on one id, again and again, among `entries` random ids.
inline LookupRow MakeRepeatedIdRow(size_t entries) {
  std::vector<uint32_t> ids = MakeRandomIds(entries, 42);
  return {ids, {ids[0]}};
}

// Hits on the 16 ids from GetNextId among 1,024 entries: the hot ids are stored first,
// then 1,008 random ids.
inline LookupRow MakeHotIdsRow(const std::vector<uint32_t>& next_ids) {
  LookupRow row{next_ids, next_ids};
  const std::vector<uint32_t> rest = MakeRandomIds(1024 - next_ids.size(), 42, next_ids);
  row.stored.insert(row.stored.end(), rest.begin(), rest.end());
  return row;
}

// Misses: 1,024 random ids that are not stored, next to `entries` stored ones.
inline LookupRow MakeMissRow(size_t entries) {
  std::vector<uint32_t> stored = MakeRandomIds(entries, 42);
  std::vector<uint32_t> missing = MakeRandomIds(1024, 7, stored);
  return {stored, missing};
}

// Ids this far apart share a slot of the library's lookup cache (32 slots, picked by the
// id's low bits): the stride of the cache-slot rows.
constexpr uint32_t CacheStride = 32;

// Numbers of dense ids the dense lookup rows store and look up.
constexpr size_t DenseRowSizes[] = {33, 64, 256, 1024, 65536};

// Ids `first` to `first` + count - 1: from 0, what GetNextId hands out in a fresh process.
inline std::vector<uint32_t> MakeDenseIds(size_t count, uint32_t first = 0) {
  std::vector<uint32_t> ids;
  for (uint32_t id = first; id < first + count; ++id) ids.push_back(id);
  return ids;
}

// Hits on `entries` dense ids from `first`, every one of them looked up.
inline LookupRow MakeDenseIdsRow(size_t entries, uint32_t first = 0) {
  std::vector<uint32_t> ids = MakeDenseIds(entries, first);
  return {ids, ids};
}

// Numbers of random 32-bit ids the random rows of the hash-table peer store and look up.
constexpr size_t RandomRowSizes[] = {16, 1024, 65536};

// The first of the offset dense ids: what GetNextId hands out to a long-running host
// that has drawn many ids already.
constexpr uint32_t OffsetDenseFirst = 1000000;
constexpr size_t OffsetDenseCount = 1024;

// A new random 32-bit id added and deleted again, each call another of 1,024 that are
// not stored (`looked_up`), beside 1,024 stored random ids.
inline LookupRow MakeAddRandomRow() { return MakeMissRow(1024); }

// The random 32-bit ids of the fill and heap rows: as many as asked for, at once.
inline std::vector<uint32_t> MakeFillIds(size_t count) { return MakeScatteredIds(count); }

// Hits on two ids that share a cache slot, among 1,024 dense ids, looked up alternately.
inline LookupRow MakeSlotSharersRow() { return {MakeDenseIds(1024), {5, 5 + CacheStride}}; }
