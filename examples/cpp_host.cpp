// SPDX-License-Identifier: MIT
// A C++ host of vexatls.hpp: each worker counts the words it is handed in a Tally of its
// own, made on first use by the handle's factory and given back on that worker, through
// the handle's deleter, when the worker ends. The second worker hands its tally over to
// main with Release instead. Prints what happens, thread by thread.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vexatls.hpp"

namespace {

// A plain pointer: the deleter runs at a thread's end, after the thread's thread_local
// objects with destructors are gone.
thread_local const char* ThreadName = "main";

struct Tally {
  std::string owner = ThreadName;
  int words = 0;
};

// Says on which thread each tally goes, then deletes it.
struct ReportAndDelete {
  void operator()(Tally* tally) const {
    std::printf("[%-6s] deleter: %s's tally of %d words\n", ThreadName, tally->owner.c_str(), tally->words);
    delete tally;
  }
};

vexatls::ThreadObject<Tally, ReportAndDelete> tally([] {
  std::printf("[%-6s] factory: a fresh tally\n", ThreadName);
  return new Tally;
});

void Count(const std::vector<std::string>& words) {
  tally->words += static_cast<int>(words.size());  // this thread's tally, made on first use
  std::printf("[%-6s] counted %zu words, %d so far\n", ThreadName, words.size(), tally->words);
}

}  // namespace

int main() {
  std::thread([] {
    ThreadName = "first";
    Count({"one", "two"});
    Count({"three", "four", "five"});
    std::printf("[%-6s] ends\n", ThreadName);
  }).join();

  Tally* handed_over = nullptr;
  std::thread([&handed_over] {
    ThreadName = "second";
    Count({"six", "seven", "eight", "nine"});
    handed_over = tally.Release();  // no longer the thread's: its end deletes nothing
    std::printf("[%-6s] gives its tally up and ends\n", ThreadName);
  }).join();

  std::printf("[%-6s] took over %s's tally of %d words\n", ThreadName, handed_over->owner.c_str(),
              handed_over->words);
  ReportAndDelete()(handed_over);
  std::printf("[%-6s] has a tally of its own: %s\n", ThreadName, tally.Get() != nullptr ? "yes" : "no");
  return 0;
}
