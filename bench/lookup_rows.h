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
