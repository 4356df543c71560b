// The demo table for the robustness tests: its typed buffer and creation come from the
// command-layer tests' fixture; these add the reading side and the child processes' needs.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/dbflow/command_fixture.h"
#include "zorva.h"

namespace zorva {
namespace testing {

using DemoRecord = DemoBuffer;

// Reads record n through the engine into a typed buffer.
inline DemoRecord ReadDemoRecord(TDbfTable& table, int32_t n) {
  DemoRecord record;
  GetDbfRecord(table, n);
  RecordToBuffer(table, &record);
  return record;
}

}  // namespace testing

using testing::CreateDemoTable;

// The engine's start-up, once per test process.
inline void StartEngineOnce() {
  static bool started = false;
  if (!started) StartEngine();
  started = true;
}

// Child processes work in the directory they are given; failing to get there is fatal.
inline void ScopedChdirForChild(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) std::_Exit(125);
}

}  // namespace zorva
