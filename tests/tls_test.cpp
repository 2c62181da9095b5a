// SPDX-License-Identifier: MIT
// The thread-local storage layer against the system's real thread keys.
#include "tls/tls.h"

#include <gtest/gtest.h>
#include <limits.h>  // PTHREAD_KEYS_MAX
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "support/child.h"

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

// Key functions that a lookup finds: the thread library's own, counting their calls.
std::atomic<int> FoundCalls{0};
int FoundCreate(pthread_key_t* key, void (*destructor)(void*)) {
  ++FoundCalls;
  return pthread_key_create(key, destructor);
}
int FoundDelete(pthread_key_t key) {
  ++FoundCalls;
  return pthread_key_delete(key);
}
int FoundSet(pthread_key_t key, const void* value) {
  ++FoundCalls;
  return pthread_setspecific(key, value);
}
void* FoundGet(pthread_key_t key) {
  ++FoundCalls;
  return pthread_getspecific(key);
}

// Finds each of the four functions but the one named by `scope` (none if null).
void* LookUpAllBut(void* scope, const char* name) {
  const char* missing = static_cast<const char*>(scope);
  if (missing != nullptr && strcmp(name, missing) == 0) return nullptr;
  if (strcmp(name, "pthread_key_create") == 0) return reinterpret_cast<void*>(FoundCreate);
  if (strcmp(name, "pthread_key_delete") == 0) return reinterpret_cast<void*>(FoundDelete);
  if (strcmp(name, "pthread_setspecific") == 0) return reinterpret_cast<void*>(FoundSet);
  if (strcmp(name, "pthread_getspecific") == 0) return reinterpret_cast<void*>(FoundGet);
  return nullptr;
}

// In a child process, since the functions taken stay for the life of the process: hands
// `missing` (or none) to UseTlsThreadLibrary, then creates a key, stores and reads a
// value and deletes the key, and reports what it saw.
std::string UseThreadLibraryWithout(const char* missing) {
  const auto result = vexatls_test::RunInChild([missing] {
    const bool taken = vexatls::UseTlsThreadLibrary(LookUpAllBut, const_cast<char*>(missing));
    const uint32_t key = CreateTlsKey(nullptr);
    int value;
    const bool works = key != InvalidTlsKey && SetTlsValue(key, &value) && GetTlsValue(key) == &value &&
                       DeleteTlsKey(key);
    vexatls_test::EmitLine(std::string(taken ? "taken" : "refused") + ", key " + (works ? "works" : "fails") +
                           ", calls to the functions found: " + std::to_string(FoundCalls.load()));
  });
  return vexatls_test::DescribeEnd(result) + ": " + result.output;
}

// A thread library with one of the four functions missing is not taken: a mix of two
// libraries' functions would store under keys of one and read the slots of the other.
class UseTlsThreadLibraryWithout : public ::testing::TestWithParam<const char*> {};

TEST_P(UseTlsThreadLibraryWithout, RefusesAndKeepsTheLinkedFunctions) {
  EXPECT_EQ(UseThreadLibraryWithout(GetParam()), "exit 0: refused, key works, calls to the functions found: 0\n");
}

INSTANTIATE_TEST_SUITE_P(EachFunction, UseTlsThreadLibraryWithout,
                         ::testing::Values("pthread_key_create", "pthread_key_delete", "pthread_setspecific",
                                           "pthread_getspecific"),
                         [](const auto& info) { return std::string(info.param); });

TEST(UseTlsThreadLibrary, AllFourFoundAreUsedFromThenOn) {
  EXPECT_EQ(UseThreadLibraryWithout(nullptr), "exit 0: taken, key works, calls to the functions found: 4\n");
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
