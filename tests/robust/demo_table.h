// The demo table (C_ID N 10.0, MINUTE N 8.2, Q N 9.4) for the robustness tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zorva.h"

namespace zorva {

#pragma pack(push, 1)
struct DemoRecordLayout {
  uint8_t deleted = 0;
  int32_t id = 0;
  double minute = 0;
  double q = 0;
};
#pragma pack(pop)
static_assert(sizeof(DemoRecordLayout) == 21);

namespace testing {
using DemoRecord = DemoRecordLayout;

// Reads record n through the engine into a typed buffer.
inline DemoRecord ReadDemoRecord(TDbfTable& table, int32_t n) {
  DemoRecord record;
  GetDbfRecord(table, n);
  RecordToBuffer(table, &record);
  return record;
}
}  // namespace testing

inline void CreateDemoTable(const std::string& path) {
  TFieldDef fields[3];
  fields[0] = {"C_ID", 'N', 10, 0, 0};
  fields[1] = {"MINUTE", 'N', 8, 2, 0};
  fields[2] = {"Q", 'N', 9, 4, 0};
  TDbfTable scratch;
  CreateDbf(scratch, path, 3, fields);
}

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
