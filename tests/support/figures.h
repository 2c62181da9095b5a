// SPDX-License-Identifier: MIT
// Figures that the long-running checks report for the summary table of the test command:
// appended as "name<TAB>count<TAB>failures" to the file named by VEXATLS_FIGURES, if set.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vexatls_test {

inline void RecordFigure(const char* name, long count, long failures) {
  const char* path = std::getenv("VEXATLS_FIGURES");
  if (path == nullptr || *path == '\0') return;
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\t%ld\t%ld\n", name, count, failures);
    std::fclose(file);
  }
}

}  // namespace vexatls_test
