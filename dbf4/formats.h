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
constexpr uint8_t kVersionVisualFoxProAutoIncrement = 0x31;
constexpr uint8_t kVersionVisualFoxProVarchar = 0x32;
constexpr uint8_t kVersionDbase3Memo = 0x83;
constexpr uint8_t kVersionDbase4Memo = 0x8B;
constexpr uint8_t kVersionDbase7Memo = 0x8C;
constexpr uint8_t kVersionFoxProMemo = 0xF5;

constexpr int kPrologSize = 32;

// Byte offsets in the 32-byte prolog of the dBASE III and later layouts.
constexpr int kPrologVersion = 0;
constexpr int kPrologUpdateDate = 1;  // year - 1900, month, day
constexpr int kPrologRecordCount = 4;
constexpr int kPrologHeaderLength = 8;
constexpr int kPrologRecordLength = 10;
constexpr int kPrologTableFlags = 28;
constexpr int kPrologLanguageDriver = 29;
// The dBASE II prolog: version, 16-bit count, date, record length, then the descriptors.
constexpr int kDbase2PrologRecordCount = 1;
constexpr int kDbase2PrologRecordLength = 6;
constexpr int kDbase2DescriptorsOffset = 8;

constexpr int kLanguageDriverSize = 36;
constexpr int kDescriptorSize = 32;
constexpr int kDbase7DescriptorSize = 48;
constexpr int kDbase2DescriptorSize = 16;
constexpr int kDbase2HeaderLength = 521;
constexpr int kDbase2Slots = 32;
constexpr int kMaxHeaderLength = 32767;
constexpr int kMaxFields = 255;
constexpr uint8_t kDescriptorEnd = 0x0D;
constexpr int kVisualFoxProBacklinkSize = 263;  // after the terminator, inside HeaderLength

// Visual FoxPro field flags (descriptor byte 18).
constexpr uint8_t kFieldFlagSystem = 0x01;
constexpr uint8_t kFieldFlagNullable = 0x02;
constexpr uint8_t kFieldFlagBinary = 0x04;
constexpr uint8_t kFieldFlagAutoIncrement = 0x0C;
constexpr int kLongCharacterUnit = 256;  // a long C field's decimals count 256 characters

// What a field of a type letter still unknown does to its table at open.
constexpr uint8_t kUnknownFieldsRefuse = 0;  // the table is refused (211)
constexpr uint8_t kUnknownFieldsBinary = 1;  // the field is kept as bytes, without a slot
inline uint8_t UnknownFieldsAs = kUnknownFieldsRefuse;

// The code page of new tables (written as its language-driver byte); 0 = none named.
inline uint16_t TableCodePage = 0;

// The text of FieldGet, FieldPut, MemoGet, MemoPut and the dump's text output.
constexpr uint8_t kHostTextUtf8 = 0;
constexpr uint8_t kHostTextAnsi = 1;  // the user's ANSI code page, as the typed buffer
inline uint8_t HostText = kHostTextUtf8;
constexpr uint8_t kEndOfFileByte = 0x1A;  // the marker CommitDbf writes, whatever EofMarker says
constexpr uint8_t kRecordLive = ' ';
constexpr uint8_t kRecordDeleted = '*';

// Where the parts of one field descriptor lie, per layout; -1 = the layout has no such part.
// Open and create both go through these, so the two can never disagree.
struct TDescriptorLayout {
  int Size;           // bytes per descriptor
  int First;          // file offset of the first descriptor
  int NameLength;     // bytes of the name (from offset 0)
  int Type;
  int Width;
  int Decimals;
  int Flags;          // Visual FoxPro field flags
  int AutoNext;       // next autoincrement value (LE 32)
  int AutoStep;       // autoincrement step (1 byte)
};
constexpr TDescriptorLayout kDbase2Layout = {kDbase2DescriptorSize, kDbase2DescriptorsOffset,
                                             11, 11, 12, 15, -1, -1, -1};
constexpr TDescriptorLayout kDbase3Layout = {kDescriptorSize, kPrologSize, 11, 11, 16, 17,
                                             18, 19, 23};
// dBASE 7 keeps the next autoincrement value at 42-45: both tables with a + field that we
// have seen say so (next = count + first value), not the 40-43 of the published layout.
constexpr TDescriptorLayout kDbase7Layout = {
    kDbase7DescriptorSize, kPrologSize + kLanguageDriverSize, 32, 32, 33, 34, -1, 42, -1};

inline bool IsVisualFoxProVersion(uint8_t version) {
  return version == kVersionVisualFoxPro || version == kVersionVisualFoxProAutoIncrement ||
         version == kVersionVisualFoxProVarchar;
}

inline const TDescriptorLayout& DescriptorLayout(bool dbase2, bool dbase7) {
  return dbase2 ? kDbase2Layout : dbase7 ? kDbase7Layout : kDbase3Layout;
}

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
inline uint64_t GetLe64(const uint8_t* p) {
  return uint64_t(GetLe32(p)) | uint64_t(GetLe32(p + 4)) << 32;
}
inline void PutLe64(uint8_t* p, uint64_t v) {
  PutLe32(p, uint32_t(v));
  PutLe32(p + 4, uint32_t(v >> 32));
}

// Memo file headers of the FoxPro family and the binary dBASE 7 types are big-endian.
inline uint16_t GetBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t GetBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline uint64_t GetBe64(const uint8_t* p) {
  return uint64_t(GetBe32(p)) << 32 | uint64_t(GetBe32(p + 4));
}
inline void PutBe64(uint8_t* p, uint64_t v) {
  PutBe32(p, uint32_t(v >> 32));
  PutBe32(p + 4, uint32_t(v));
}

}  // namespace zorva
