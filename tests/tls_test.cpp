// SPDX-License-Identifier: MIT
// The thread-local storage layer against the system's real thread keys.
#include "tls/tls.h"

#include <gtest/gtest.h>
#include <limits.h>  // PTHREAD_KEYS_MAX

#include <thread>
#include <vector>

namespace {

using vexatls::CreateTlsKey;
using vexatls::DeleteTlsKey;
using vexatls::GetTlsValue;
using vexatls::InvalidTlsKey;
using vexatls::SetTlsValue;

std::vector<std::pair<std::thread::id, void*>> Destroyed;
void RecordDestroyed(void* value) { Destroyed.push_back({std::this_thread::get_id(), value}); }

TEST(TlsKeys, SlotsArePerThreadAndTheDestructorGetsTheEndingThreadsValue) {
  const uint32_t key = CreateTlsKey(RecordDestroyed);
  ASSERT_NE(key, InvalidTlsKey);
  int mine, theirs;
  ASSERT_TRUE(SetTlsValue(key, &mine));
  std::thread::id worker;
  void* seen_by_worker = &seen_by_worker;
  std::thread([&] {
    worker = std::this_thread::get_id();
    seen_by_worker = GetTlsValue(key);
    ASSERT_TRUE(SetTlsValue(key, &theirs));
  }).join();
  EXPECT_EQ(seen_by_worker, nullptr);
  EXPECT_EQ(GetTlsValue(key), &mine);
  EXPECT_EQ(Destroyed, (decltype(Destroyed){{worker, &theirs}}));
  EXPECT_TRUE(DeleteTlsKey(key));
}

TEST(TlsKeys, UnknownKeysAreReportedAsFalse) {
  const uint32_t key = CreateTlsKey(nullptr);
  ASSERT_NE(key, InvalidTlsKey);
  ASSERT_TRUE(DeleteTlsKey(key));
  int value;
  EXPECT_FALSE(DeleteTlsKey(key));  // already deleted
  EXPECT_FALSE(SetTlsValue(key, &value));
  EXPECT_FALSE(DeleteTlsKey(PTHREAD_KEYS_MAX + 5));  // never a key
  EXPECT_FALSE(SetTlsValue(PTHREAD_KEYS_MAX + 5, &value));
}

TEST(TlsKeys, ExhaustedKeysYieldInvalidKeyUntilOneIsGivenBack) {
  std::vector<uint32_t> keys;
  for (uint32_t key; (key = CreateTlsKey(nullptr)) != InvalidTlsKey;) {
    keys.push_back(key);
    ASSERT_LE(keys.size(), size_t{PTHREAD_KEYS_MAX});
  }
  EXPECT_EQ(CreateTlsKey(nullptr), 0xFFFFFFFFu);
  ASSERT_FALSE(keys.empty());
  ASSERT_TRUE(DeleteTlsKey(keys.back()));
  EXPECT_EQ(CreateTlsKey(nullptr), keys.back());  // the key given back is handed out again
  for (uint32_t key : keys) EXPECT_TRUE(DeleteTlsKey(key));
}

TEST(TlsExitHook, HasNoEffect) {
  const uint32_t key = CreateTlsKey(nullptr);
  int value;
  ASSERT_TRUE(SetTlsValue(key, &value));
  vexatls::TlsExitHook(nullptr);
  vexatls::TlsExitHook(&value);
  EXPECT_EQ(GetTlsValue(key), &value);
  EXPECT_TRUE(DeleteTlsKey(key));
}

}  // namespace
