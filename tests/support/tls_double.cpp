// SPDX-License-Identifier: MIT
// Stand-in thread-local storage layer for the registry's fault tests.
#include "support/tls_double.h"

#include <pthread.h>

#include <deque>
#include <map>
#include <mutex>

#include "tls/tls.h"

namespace vexatls_test::tls_double {
namespace {

// Never destroyed: the registry's exit-time step still uses the stand-in after static
// objects have begun to go.
struct State {
  std::mutex mutex;
  std::deque<std::optional<uint32_t>> script;
  std::map<uint32_t, pthread_key_t> keys;  // fake key -> real key
  std::vector<uint32_t> created, deleted;
  std::function<void()> create_hook;
  int creates = 0;
  int set_failures = 0;
  uint32_t next_key = 100;
};
State& S = *new State;
std::mutex& Mutex = S.mutex;
auto& Script = S.script;
auto& Keys = S.keys;
auto& Created = S.created;
auto& Deleted = S.deleted;
auto& CreateHook = S.create_hook;
int& Creates = S.creates;
int& SetFailures = S.set_failures;
uint32_t& NextKey = S.next_key;

// Takes Mutex itself, and std::mutex is not recursive, so a caller must not already hold it. The
// real key is copied out, which lets callers make their pthread call after the lock is released.
bool FindRealKey(uint32_t key, pthread_key_t* real) {
  std::lock_guard<std::mutex> lock(Mutex);
  const auto it = Keys.find(key);
  if (it == Keys.end()) return false;
  *real = it->second;
  return true;
}

}  // namespace

void ScriptKeys(std::vector<std::optional<uint32_t>> keys) {
  std::lock_guard<std::mutex> lock(Mutex);
  // Replaces whatever is left of an earlier script instead of adding to it.
  Script.assign(keys.begin(), keys.end());
}

void FailNextSets(int count) {
  std::lock_guard<std::mutex> lock(Mutex);
  SetFailures = count;
}

void SetCreateHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(Mutex);
  CreateHook = std::move(hook);
}

int CreateCalls() {
  std::lock_guard<std::mutex> lock(Mutex);
  return Creates;
}

std::vector<uint32_t> CreatedKeys() {
  std::lock_guard<std::mutex> lock(Mutex);
  return Created;
}

std::vector<uint32_t> DeletedKeys() {
  std::lock_guard<std::mutex> lock(Mutex);
  return Deleted;
}

std::vector<uint32_t> LiveKeys() {
  std::lock_guard<std::mutex> lock(Mutex);
  std::vector<uint32_t> live;
  // Map order, so the keys come back ascending by value, not in the order they were created.
  for (const auto& entry : Keys) live.push_back(entry.first);
  return live;
}

}  // namespace vexatls_test::tls_double

namespace vexatls {

using namespace vexatls_test::tls_double;

uint32_t CreateTlsKey(TlsKeyDestructor destructor) {
  uint32_t key;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(Mutex);
    // Counted before the outcome is known, so refused calls are included and the count can exceed
    // the size of CreatedKeys().
    ++Creates;
    std::optional<uint32_t> step;
    if (Script.empty()) {
      // NextKey advances only here: with the script {0, nullopt}, three calls return 0,
      // InvalidTlsKey and then 100.
      step = NextKey++;
    } else {
      step = Script.front();
      Script.pop_front();
    }
    if (!step) return InvalidTlsKey;
    pthread_key_t real;
    if (pthread_key_create(&real, destructor) != 0) return InvalidTlsKey;
    key = *step;
    Keys[key] = real;
    Created.push_back(key);
    // Copied under the lock but run after it is released, so the hook can itself call CreateTlsKey
    // or the query functions without deadlocking. Refused calls have returned by now and run no
    // hook.
    hook = CreateHook;
  }
  if (hook) hook();
  return key;
}

bool DeleteTlsKey(uint32_t key) {
  std::lock_guard<std::mutex> lock(Mutex);
  const auto it = Keys.find(key);
  // The entry goes only once the real key is deleted, so a failed call changes nothing, and
  // deleting the same key twice returns false the second time.
  if (it == Keys.end() || pthread_key_delete(it->second) != 0) return false;
  Keys.erase(it);
  Deleted.push_back(key);
  return true;
}

bool SetTlsValue(uint32_t key, void* value) {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    // Checked before the key is looked up, so a call with an unknown key also uses up one of the
    // scripted failures.
    if (SetFailures > 0) {
      --SetFailures;
      return false;
    }
  }
  pthread_key_t real;
  return FindRealKey(key, &real) && pthread_setspecific(real, value) == 0;
}

void* GetTlsValue(uint32_t key) {
  pthread_key_t real;
  // Null means either an unknown key or a slot this thread has not set.
  return FindRealKey(key, &real) ? pthread_getspecific(real) : nullptr;
}

// The stand-in is loaded as an ordinary library, never into a namespace of its own.
bool UseTlsThreadLibrary(TlsSymbolLookup, void*) { return false; }

void TlsExitHook(void*) {}

}  // namespace vexatls
