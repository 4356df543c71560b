// What the benchmarks share: the demo's typed buffer, the demo table written through the
// engine, and the median the ratios are taken from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "zorva.h"

namespace zorva::bench {

#pragma pack(push, 1)
struct DemoBuffer {
  uint8_t deleted;
  int32_t id;
  double minute;
  double q;
};
#pragma pack(pop)
static_assert(sizeof(DemoBuffer) == 21);

// The demo table's fields: C_ID N 10.0, MINUTE N 8.2, Q N 9.4 (28-byte records).
inline void DemoFields(TFieldDef (&fields)[3]) {
  fields[0] = {"C_ID", 'N', 10, 0, 0};
  fields[1] = {"MINUTE", 'N', 8, 2, 0};
  fields[2] = {"Q", 'N', 9, 4, 0};
}

// The demo table as the demo writes it: C_ID = i, MINUTE = i mod 65536, Q = i mod 4096.
inline bool WriteDemoTable(const std::string& path, int32_t records) {
  TFieldDef fields[3];
  DemoFields(fields);
  TDbfTable scratch;
  CreateDbf(scratch, path, 3, fields);
  static DemoBuffer buffer;
  Use(path + " EXCLUSIVE", &buffer, sizeof buffer);
  for (int32_t i = 1; i <= records; ++i) {
    buffer = {0, i, double(i % 65536), double(i % 4096)};
    Append();
  }
  Use("", nullptr, 0);
  return DbStatus == 0;
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace zorva::bench
