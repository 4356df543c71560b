// The pages of a compound compact index file: the 1024-byte headers (the tag directory's at
// offset 0 and one per tag), interior nodes and compact leaves, decoded into plain values and
// encoded back. Nothing here touches a file: the tree layer reads and writes the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbf4/formats.h"

namespace zorva {

constexpr uint32_t kCdxPageSize = 512;
constexpr uint32_t kCdxHeaderSize = 1024;
constexpr uint32_t kCdxNoPage = 0xFFFFFFFF;
constexpr int kCdxMaxKeyLength = 240;
constexpr int kCdxTagNameLength = 10;
// The expression pool of a header: key text, NUL, FOR text, NUL.
constexpr int kCdxPoolSize = 512;

// Header option bits.
constexpr uint8_t kCdxUnique = 0x01;
constexpr uint8_t kCdxNullPrefix = 0x02;
constexpr uint8_t kCdxCandidate = 0x04;
constexpr uint8_t kCdxHasFor = 0x08;
constexpr uint8_t kCdxCompact = 0x20;
constexpr uint8_t kCdxCompound = 0x40;
constexpr uint8_t kCdxStructure = 0x80;
constexpr uint8_t kCdxDirectoryOptions = kCdxCompact | kCdxCompound | kCdxStructure;

// Node attribute bits; other bits some writers set mean nothing to a reader.
constexpr uint16_t kCdxNodeRoot = 0x01;
constexpr uint16_t kCdxNodeLeaf = 0x02;

// Leaf layout: the fixed part ends at 24, keys are stored backwards from the page end.
constexpr int kCdxLeafEntriesOffset = 24;
constexpr int kCdxLeafSpace = int(kCdxPageSize) - kCdxLeafEntriesOffset;  // 488
constexpr int kCdxInteriorEntriesOffset = 12;
constexpr int kCdxInteriorSpace = int(kCdxPageSize) - kCdxInteriorEntriesOffset;  // 500

struct TCdxHeader {
  uint32_t Root = 0;
  uint32_t FreeList = 0;
  uint32_t Counter = 0;  // big-endian in the file; only the one at offset 0 is used
  uint16_t KeyLength = 0;
  uint8_t Options = 0;
  uint8_t Signature = 1;
  std::string Collation;  // empty: machine order
  uint16_t Descending = 0;
  std::string KeyExpression;
  std::string ForExpression;
};

// Decodes a 1024-byte header; false with `problem` set when a pool offset or length would
// reach outside the pool or the key length is out of range.
bool DecodeCdxHeader(const uint8_t* bytes, TCdxHeader& header, std::string& problem);
// Encodes into 1024 bytes; the expressions must fit the pool together (callers check
// CdxExpressionsFit first).
void EncodeCdxHeader(const TCdxHeader& header, uint8_t* bytes);
bool CdxExpressionsFit(const std::string& key, const std::string& for_text);

struct TCdxEntry {
  std::string Key;  // KeyLength bytes, pad included
  uint32_t Record = 0;
  uint32_t Child = 0;  // interior entries only: the page of the subtree this entry ends
};

struct TCdxNode {
  uint32_t Offset = 0;
  uint16_t Attributes = 0;
  uint32_t Left = kCdxNoPage;
  uint32_t Right = kCdxNoPage;
  std::vector<TCdxEntry> Entries;
  // Of a leaf, kept while it is known (-1: to be counted): the suffix bytes its entries
  // store and the largest record number, which decide whether one more entry fits.
  int Stored = -1;
  uint32_t MaxRecord = 0;
  bool IsLeaf() const { return (Attributes & kCdxNodeLeaf) != 0; }
  bool IsRoot() const { return (Attributes & kCdxNodeRoot) != 0; }
};

// Bit widths of the entries of one leaf: record number, duplicate count, trailing count,
// and the bytes one entry takes (RecordBits + DupBits + TrailBits = 8 * EntryBytes).
struct TCdxLeafLayout {
  int RecordBits = 0;
  int DupBits = 0;
  int TrailBits = 0;
  int EntryBytes = 0;
};

// The layout a leaf of this key length gets when its largest record number is `max_record`:
// duplicate and trailing counts as wide as the key length needs, then the fewest entry
// bytes that hold the record number (3 for an empty leaf).
TCdxLeafLayout CdxLeafLayout(int key_length, uint32_t max_record, bool empty);

// Decodes one 512-byte page of a tag with this key length and pad byte. Every count, bit
// width and suffix length is checked against the page: false with `problem` set instead of
// reading past it.
bool DecodeCdxNode(const uint8_t* page, uint32_t offset, int key_length, uint8_t pad,
                   TCdxNode& node, std::string& problem);

// Bytes a leaf of these entries takes below its fixed part (entries + stored suffixes).
int CdxLeafBytes(const std::vector<TCdxEntry>& entries, int key_length, uint8_t pad);
// The suffix bytes entry `cur` stores after `prev` (null for the first entry).
int CdxStoredSuffix(const TCdxEntry* prev, const TCdxEntry& cur, int key_length, uint8_t pad);
// Whether these entries fit one page as a leaf, or as an interior node.
bool CdxLeafFits(const std::vector<TCdxEntry>& entries, int key_length, uint8_t pad);
int CdxInteriorCapacity(int key_length);

// Encodes a node into 512 bytes (the entries must fit, see above). Unused bytes are zero.
void EncodeCdxNode(const TCdxNode& node, int key_length, uint8_t pad, uint8_t* page);

// (key, record) order of the entries; keys compare as unsigned bytes.
inline int CompareCdxEntry(const std::string& key_a, uint32_t record_a, const std::string& key_b,
                           uint32_t record_b) {
  const int c = key_a.compare(key_b);
  if (c != 0) return c < 0 ? -1 : 1;
  return record_a < record_b ? -1 : (record_a > record_b ? 1 : 0);
}

}  // namespace zorva
