// The pages of a compound compact index file: the 1024-byte headers (the tag directory's at
// offset 0 and one per tag), interior nodes and compact leaves, decoded into plain values and
// encoded back. Nothing here touches a file: the tree layer reads and writes the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// A decoded page. Its entries are kept flat: the keys back to back in one block of
// KeyLength bytes each, the record numbers and (of an interior node; a leaf has none) the
// children beside them, so a search over a page reads a few adjacent cache lines instead
// of one string per key. The entry edits below keep the children of interior nodes only:
// a node's attributes are set before entries go in.
struct TCdxNode {
  uint32_t Offset = 0;
  uint16_t Attributes = 0;
  uint32_t Left = kCdxNoPage;
  uint32_t Right = kCdxNoPage;
  int KeyLength = 0;
  std::string Keys;
  std::vector<uint32_t> Records;
  std::vector<uint32_t> Children;
  // Of a leaf, kept while it is known (-1: to be counted): the suffix bytes its entries
  // store and the largest record number, which decide whether one more entry fits.
  int Stored = -1;
  uint32_t MaxRecord = 0;
  bool IsLeaf() const { return (Attributes & kCdxNodeLeaf) != 0; }
  bool IsRoot() const { return (Attributes & kCdxNodeRoot) != 0; }
  size_t Count() const { return Records.size(); }
  bool Empty() const { return Records.empty(); }
  std::string_view Key(size_t i) const {
    return std::string_view(Keys.data() + i * size_t(KeyLength), size_t(KeyLength));
  }
};

// Entry edits of a node; keys are KeyLength bytes.
void CdxNodeInsert(TCdxNode& node, size_t at, std::string_view key, uint32_t record,
                   uint32_t child);
void CdxNodeErase(TCdxNode& node, size_t at);
void CdxNodeSet(TCdxNode& node, size_t at, std::string_view key, uint32_t record,
                uint32_t child);
// Keeps the first `count` entries.
void CdxNodeTruncate(TCdxNode& node, size_t count);
// Appends entries [first, last) of `from`.
void CdxNodeAppend(TCdxNode& node, const TCdxNode& from, size_t first, size_t last);
void CdxNodeClear(TCdxNode& node);
TCdxEntry CdxNodeEntry(const TCdxNode& node, size_t at);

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

// Bytes entries [first, last) of a leaf take below its fixed part (entries + stored
// suffixes), as one leaf.
int CdxLeafBytes(const TCdxNode& node, size_t first, size_t last, uint8_t pad);
// The pad bytes that end a key, and the bytes key `cur` shares with the key before it
// (their trailing counts given): the two counts of a compact leaf entry.
int CdxTrailCount(std::string_view key, uint8_t pad);
int CdxDupCount(std::string_view prev, int prev_trail, std::string_view cur, int cur_trail,
                int key_length);
// The suffix bytes key `cur` stores after key `prev` (empty for the first entry).
int CdxStoredSuffix(std::string_view prev, std::string_view cur, int key_length, uint8_t pad);
// Whether entries [first, last) of a node fit one page as a leaf.
bool CdxLeafFits(const TCdxNode& node, size_t first, size_t last, uint8_t pad);

// One page's share of a node too large for one page: entries [First, the next piece's
// First), and of a leaf the suffix bytes they store as one page and their largest record.
struct TCdxPiece {
  size_t First = 0;
  int Stored = 0;
  uint32_t MaxRecord = 0;
};
// Cuts the entries of a leaf into pieces that each fit a page (one piece when they all
// fit). With `fill` every piece but the last is packed full: keys arriving in order go past
// the end, and the pages left behind are not written to again. Otherwise the entries spread
// evenly by count over the fewest pieces that fit, leaving room in each for later keys.
void CdxLeafPieces(const TCdxNode& node, uint8_t pad, bool fill, std::vector<TCdxPiece>& pieces);
int CdxInteriorCapacity(int key_length);

// Encodes a node into 512 bytes (the entries must fit, see above). Unused bytes are zero.
void EncodeCdxNode(const TCdxNode& node, int key_length, uint8_t pad, uint8_t* page);

// (key, record) order of the entries; keys compare as unsigned bytes.
inline int CompareCdxEntry(std::string_view key_a, uint32_t record_a, std::string_view key_b,
                           uint32_t record_b) {
  const int c = key_a.compare(key_b);
  if (c != 0) return c < 0 ? -1 : 1;
  return record_a < record_b ? -1 : (record_a > record_b ? 1 : 0);
}

}  // namespace zorva
