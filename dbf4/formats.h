// On-disk layout of DBF tables and of the empty DBT/FPT memo files, and the table-file
// layer's settings.
#pragma once

#include <array>
#include <cstdint>

namespace zorva {

inline uint8_t CustomVersion = 0;
inline uint8_t CustomMemoVersion = 0;
inline bool RecountOnOpen = false;
inline bool FlushEveryWrite = false;
inline uint8_t EofMarker = 0x1A;
inline std::array<uint8_t, 36> LanguageDriverName = {'D', 'B', 'W', 'I', 'N', 'W', 'E', '0'};

constexpr uint8_t kVersionDbase2 = 0x02;
constexpr uint8_t kVersionDbase3 = 0x03;
constexpr uint8_t kVersionDbase7 = 0x04;
constexpr uint8_t kVersionVisualFoxPro = 0x30;
constexpr uint8_t kVersionDbase3Memo = 0x83;
constexpr uint8_t kVersionDbase4Memo = 0x8B;
constexpr uint8_t kVersionDbase7Memo = 0x8C;
constexpr uint8_t kVersionFoxProMemo = 0xF5;

constexpr int kPrologSize = 32;
constexpr int kLanguageDriverSize = 36;
constexpr int kDescriptorSize = 32;
constexpr int kDbase7DescriptorSize = 48;
constexpr int kDbase2DescriptorSize = 16;
constexpr int kDbase2HeaderLength = 521;
constexpr int kDbase2Slots = 32;
constexpr int kMaxHeaderLength = 32767;
constexpr int kMaxFields = 255;
constexpr uint8_t kDescriptorEnd = 0x0D;
constexpr uint8_t kEndOfFileByte = 0x1A;  // the marker CommitDbf writes, whatever EofMarker says
constexpr uint8_t kRecordLive = ' ';
constexpr uint8_t kRecordDeleted = '*';

// Field names and type letters are upper-cased by the ASCII rules only (UpperAscii in
// support/strings.h), on create and on open.

inline uint16_t GetLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t GetLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace zorva
