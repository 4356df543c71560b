/*
 * Gives the demo tests both sides of their comparison: the bytes found in the table file, and the
 * text and date computed separately from the record number and the clock. A test loads the file
 * once, then cuts records out of that vector.
 */
#include "tests/demo/demo_table.h"

#include <cstdio>
#include <fstream>

namespace zorva::testing {

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // A file that cannot be opened gives an empty vector, so callers check the size before indexing.
  if (!in) return {};
  std::vector<uint8_t> bytes(size_t(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  return bytes;
}

std::string RecordText(const std::vector<uint8_t>& bytes, int64_t n) {
  const size_t at = size_t(kDemoHeaderLength + (n - 1) * kDemoRecordLength);
  if (at + kDemoRecordLength > bytes.size()) return "<beyond the end of the file>";
  return std::string(reinterpret_cast<const char*>(bytes.data()) + at, kDemoRecordLength);
}

std::string ExpectedDemoRecord(int64_t n) {
  char text[64];
  std::snprintf(text, sizeof text, " %10lld%8.2f%9.4f", static_cast<long long>(n),
                double(n % 65536), double(n % 4096));
  return text;
}

HeaderDate LocalHeaderDate(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return {local.tm_year, local.tm_mon + 1, local.tm_mday};
}

}  // namespace zorva::testing
