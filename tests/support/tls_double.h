// SPDX-License-Identifier: MIT
// A scriptable stand-in for the thread-local storage layer, linked in place of the real
// one so that tests can make the system hand out key 0, refuse keys, or fail stores.
//
// Keys it hands out are backed by real pthread keys, so slots and thread-end
// destructors behave as they do with the real layer.
#pragma once

#include <stdint.h>

#include <functional>
#include <optional>
#include <vector>

namespace vexatls_test::tls_double {

// The results of the next CreateTlsKey calls, in order: a key value to hand out, or
// nullopt to refuse. When the script runs out, keys 100, 101, ... are handed out.
void ScriptKeys(std::vector<std::optional<uint32_t>> keys);

// Makes the next `count` SetTlsValue calls fail (and store nothing).
void FailNextSets(int count);

// Runs inside every CreateTlsKey call, after the key is made and before it is returned.
void SetCreateHook(std::function<void()> hook);

int CreateCalls();
std::vector<uint32_t> CreatedKeys();  // keys handed out, in order
std::vector<uint32_t> DeletedKeys();  // keys successfully deleted, in order
std::vector<uint32_t> LiveKeys();     // handed out and not yet deleted

}  // namespace vexatls_test::tls_double
