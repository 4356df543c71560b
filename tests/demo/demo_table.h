// Reading "out_dbf.dbf" back byte by byte, independent of the engine.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace zorva::testing {

constexpr int64_t kDemoHeaderLength = 129;
constexpr int64_t kDemoRecordLength = 28;

std::vector<uint8_t> ReadWholeFile(const std::string& path);

inline uint16_t GetLe16(const std::vector<uint8_t>& bytes, size_t at) {
  return uint16_t(bytes[at] | bytes[at + 1] << 8);
}
inline uint32_t GetLe32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

// The 28 characters of record n (deleted flag included).
std::string RecordText(const std::vector<uint8_t>& bytes, int64_t n);

// What record n of the demo table holds: " ", C_ID n in 10, MINUTE n mod 65536 in 8.2,
// Q n mod 4096 in 9.4.
std::string ExpectedDemoRecord(int64_t n);

// The header date bytes (years since 1900, month, day) of a local time.
struct HeaderDate {
  int year, month, day;
  bool operator==(const HeaderDate&) const = default;
};
HeaderDate LocalHeaderDate(std::time_t when);

}  // namespace zorva::testing
