// Stand-in thread-local storage layer for the registry's fault tests.
#include "support/tls_double.h"

#include <pthread.h>

#include <deque>
#include <map>
#include <mutex>

#include "tls/tls.h"

namespace vexatls_test::tls_double {
namespace {

std::mutex Mutex;
std::deque<std::optional<uint32_t>> Script;
std::map<uint32_t, pthread_key_t> Keys;  // fake key -> real key
std::vector<uint32_t> Created, Deleted;
std::function<void()> CreateHook;
int Creates = 0;
int SetFailures = 0;
uint32_t NextKey = 100;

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
    ++Creates;
    std::optional<uint32_t> step;
    if (Script.empty()) {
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
    hook = CreateHook;
  }
  if (hook) hook();
  return key;
}

bool DeleteTlsKey(uint32_t key) {
  std::lock_guard<std::mutex> lock(Mutex);
  const auto it = Keys.find(key);
  if (it == Keys.end() || pthread_key_delete(it->second) != 0) return false;
  Keys.erase(it);
  Deleted.push_back(key);
  return true;
}

bool SetTlsValue(uint32_t key, void* value) {
  {
    std::lock_guard<std::mutex> lock(Mutex);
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
  return FindRealKey(key, &real) ? pthread_getspecific(real) : nullptr;
}

void TlsExitHook(void*) {}

}  // namespace vexatls
