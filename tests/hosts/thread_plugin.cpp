// SPDX-License-Identifier: MIT
// A plugin whose constructor starts a thread and joins it: the thread's first calls into
// the library come while the thread that dlopened the plugin holds the loader's lock.
// Prints what the thread saw on standard output.
#include <unistd.h>

#include <string>
#include <thread>

#include "vexatls.h"

namespace {

void PrintLine(const std::string& line) {
  const std::string text = line + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(98);
}

__attribute__((constructor)) void UseTheLibraryFromAThreadWhileLoading() {
  std::thread([] {
    int object = 0;
    void* before = FindThreadObject(3);  // the thread's first call
    const int added = AddThreadObject(3, &object, nullptr);
    void* after = FindThreadObject(3);
    PrintLine(std::string("plugin thread: find ") + (before == nullptr ? "null" : "not null") +
              ", add " + std::to_string(added) + ", finds its object " + (after == &object ? "yes" : "no"));
    FreeThreadObjects();
  }).join();
}

}  // namespace
