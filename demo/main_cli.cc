// zorva-demo-cli: the timed demo run without a window.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "dbindex/engine.h"
#include "demo/out_dbf.h"
#include "demo/timing.h"
#include "support/platform.h"

int main() {
  // A table that reaches the file-size limit is an error the program reports, not a kill.
  zorva::IgnoreFileSizeSignal();
  zorva::StartEngine();
  try {
    const uint32_t first = zorva::TickCount();
    zorva::RunDemo();
    const uint32_t elapsed = zorva::ElapsedTicks(first, zorva::TickCount());
    std::printf("%s\n", zorva::TimingText(elapsed).c_str());
  } catch (const std::exception& error) {
    // Only the raw I/O points of table opening raise under the default policy. Returning
    // (instead of terminating) lets the exit-time shutdown close the open table.
    std::fprintf(stderr, "%s\n", error.what());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
