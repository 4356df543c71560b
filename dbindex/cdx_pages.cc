/*
 * Translates index headers and tree pages between their bytes and TCdxHeader and TCdxNode, and
 * plans how the entries of a leaf are shared among pages. A leaf page is filled from both ends:
 * fixed-width entries grow forward, while key suffixes grow back from the page end. Each suffix
 * omits the bytes shared with the key before it and the trailing pad bytes. The sizing functions
 * use the same counts and the same CdxLeafLayout as EncodeCdxNode, which checks no space itself,
 * so callers must size a node before encoding it.
 */
#include "dbindex/cdx_pages.h"

#include <algorithm>
#include <cstring>

#include "dbf4/formats.h"

namespace zorva {

namespace {

constexpr int kOffRoot = 0;
constexpr int kOffFreeList = 4;
constexpr int kOffCounter = 8;
constexpr int kOffKeyLength = 12;
constexpr int kOffOptions = 14;
constexpr int kOffSignature = 15;
constexpr int kOffCollation = 494;
constexpr int kCollationLength = 8;
constexpr int kOffDescending = 502;
constexpr int kOffForPosition = 504;
constexpr int kOffForLength = 506;
constexpr int kOffKeyPosition = 508;
constexpr int kOffKeyTextLength = 510;
constexpr int kOffPool = 512;

constexpr int kOffAttributes = 0;
constexpr int kOffCount = 2;
constexpr int kOffLeft = 4;
constexpr int kOffRight = 8;
// The fields from here to kOffEntryBytes are used for leaves only. The free count and the masks
// are written by EncodeCdxNode but not read back by DecodeCdxNode.
constexpr int kOffFree = 12;
constexpr int kOffRecordMask = 14;
constexpr int kOffDupMask = 18;
constexpr int kOffTrailMask = 19;
constexpr int kOffRecordBits = 20;
constexpr int kOffDupBits = 21;
constexpr int kOffTrailBits = 22;
constexpr int kOffEntryBytes = 23;

// The widest entry a reader accepts: record numbers are at most 32 bits, counts at most 8.
constexpr int kMaxEntryBytes = 6;

// Zero is handled apart because __builtin_clz is undefined for it. 240 needs 8 bits.
int BitLength(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

// A text of the pool at `position`, `length` bytes including its NUL; cut at the first NUL.
bool PoolText(const uint8_t* pool, int position, int length, std::string& text) {
  // The length includes the NUL, so an empty text has length 1 and 0 is refused. The range test
  // keeps the read below inside the pool.
  if (length < 1 || position < 0 || position + length > kCdxPoolSize) return false;
  const char* start = reinterpret_cast<const char*>(pool + position);
  text.assign(start, strnlen(start, size_t(length)));
  return true;
}

// Both counts run eight bytes at a time: they are taken for every key an insert touches.
int TrailCount(std::string_view key, uint8_t pad) {
  // The multiplication copies the pad byte into all eight bytes of the word: 0x20 gives
  // 0x2020202020202020.
  const uint64_t pads = 0x0101010101010101ull * pad;
  size_t end = key.size();
  while (end >= 8) {
    uint64_t word = 0;
    std::memcpy(&word, key.data() + end - 8, 8);
    const uint64_t differ = word ^ pads;
    // On a little-endian machine the last key byte is the top byte of the word, so whole leading
    // zero bytes of the difference are pads at the key's end. For "ABCDE" and three blanks the top
    // three bytes are zero, and the count is 3.
    if (differ != 0) return int(key.size() - end) + __builtin_clzll(differ) / 8;
    end -= 8;
  }
  while (end > 0 && uint8_t(key[end - 1]) == pad) --end;
  return int(key.size() - end);
}

int DupCount(std::string_view prev, int prev_trail, std::string_view cur, int cur_trail,
             int key_length) {
  // Stopping short of both keys' trailing pads keeps dup + trail within key_length, so the stored
  // suffix cannot have a negative length. For "AB  " followed by "AB C" the cap is 4 - 2 = 2: the
  // third byte matches too but is not counted, and " C" is stored.
  const int cap = key_length - std::max(prev_trail, cur_trail);
  int n = 0;
  while (n + 8 <= cap) {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, prev.data() + n, 8);
    std::memcpy(&b, cur.data() + n, 8);
    // On a little-endian machine the first key byte is the lowest of the word, so the lowest
    // differing bit lies in the first differing byte.
    if (a != b) return n + __builtin_ctzll(a ^ b) / 8;
    n += 8;
  }
  while (n < cap && prev[size_t(n)] == cur[size_t(n)]) ++n;
  return n;
}

// Copies n bytes (at most a key's 240) with a few fixed-size moves that may overlap, and
// never a byte outside either range: a library call per suffix costs more than the copy.
void CopyShort(uint8_t* to, const char* from, size_t n) {
  // The last eight bytes are copied separately and may overlap the loop's moves. For n = 11 the
  // loop copies bytes 0 to 7 and the final move bytes 3 to 10.
  if (n >= 8) {
    for (size_t at = 0; at + 8 < n; at += 8) std::memcpy(to + at, from + at, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    // The first, middle and last byte cover lengths 1 to 3; with n = 2 the last byte is simply
    // written twice.
    to[0] = uint8_t(from[0]);
    to[n / 2] = uint8_t(from[n / 2]);
    to[n - 1] = uint8_t(from[n - 1]);
  }
}

}  // namespace

// Keys is one run of KeyLength-byte slots parallel to Records and, in interior nodes, to Children,
// so all of them must change together. `at` may equal the count, which appends. The key must
// supply at least KeyLength bytes. Like the other editing functions below, this leaves Stored and
// MaxRecord as they are.
void CdxNodeInsert(TCdxNode& node, size_t at, std::string_view key, uint32_t record,
                   uint32_t child) {
  node.Keys.insert(at * size_t(node.KeyLength), key.data(), size_t(node.KeyLength));
  node.Records.insert(node.Records.begin() + long(at), record);
  if (!node.IsLeaf()) node.Children.insert(node.Children.begin() + long(at), child);
}

void CdxNodeErase(TCdxNode& node, size_t at) {
  node.Keys.erase(at * size_t(node.KeyLength), size_t(node.KeyLength));
  node.Records.erase(node.Records.begin() + long(at));
  if (!node.IsLeaf()) node.Children.erase(node.Children.begin() + long(at));
}

// Overwrites a slot that must already exist: `at` has to be below the count, as nothing is grown
// or checked here.
void CdxNodeSet(TCdxNode& node, size_t at, std::string_view key, uint32_t record,
                uint32_t child) {
  std::memcpy(node.Keys.data() + at * size_t(node.KeyLength), key.data(),
              size_t(node.KeyLength));
  node.Records[at] = record;
  if (!node.IsLeaf()) node.Children[at] = child;
}

// The count should not exceed the present one, since resize would otherwise add zero-filled
// entries.
void CdxNodeTruncate(TCdxNode& node, size_t count) {
  node.Keys.resize(count * size_t(node.KeyLength));
  node.Records.resize(count);
  if (!node.IsLeaf()) node.Children.resize(count);
}

// Copies the entries from first up to but not including last. Both nodes must agree in key length
// and in being leaf or interior, because the node's own length and kind are used to read from the
// other. They must be two different nodes: a vector may not insert a range of itself.
void CdxNodeAppend(TCdxNode& node, const TCdxNode& from, size_t first, size_t last) {
  const size_t length = size_t(node.KeyLength);
  node.Keys.append(from.Keys, first * length, (last - first) * length);
  node.Records.insert(node.Records.end(), from.Records.begin() + long(first),
                      from.Records.begin() + long(last));
  if (!node.IsLeaf()) {
    node.Children.insert(node.Children.end(), from.Children.begin() + long(first),
                         from.Children.begin() + long(last));
  }
}

void CdxNodeClear(TCdxNode& node) {
  node.Keys.clear();
  node.Records.clear();
  node.Children.clear();
}

// The key is copied out, so the entry stays valid when the node is edited or cleared.
TCdxEntry CdxNodeEntry(const TCdxNode& node, size_t at) {
  TCdxEntry entry;
  entry.Key = std::string(node.Key(at));
  entry.Record = node.Records[at];
  entry.Child = node.IsLeaf() ? 0 : node.Children[at];
  return entry;
}

// On failure the fields read so far remain in header, so a caller should use it only after a true
// result.
bool DecodeCdxHeader(const uint8_t* bytes, TCdxHeader& header, std::string& problem) {
  header.Root = GetLe32(bytes + kOffRoot);
  header.FreeList = GetLe32(bytes + kOffFreeList);
  // The counter is big-endian, unlike the other multi-byte numbers in the header.
  header.Counter = GetBe32(bytes + kOffCounter);
  header.KeyLength = GetLe16(bytes + kOffKeyLength);
  header.Options = bytes[kOffOptions];
  header.Signature = bytes[kOffSignature];
  const char* collation = reinterpret_cast<const char*>(bytes + kOffCollation);
  // A name that fills all eight bytes has no NUL, hence the bounded length.
  header.Collation.assign(collation, strnlen(collation, kCollationLength));
  header.Descending = GetLe16(bytes + kOffDescending);
  if (header.KeyLength < 1 || header.KeyLength > kCdxMaxKeyLength) {
    problem = "key length " + std::to_string(header.KeyLength) + " out of range";
    return false;
  }
  const uint8_t* pool = bytes + kOffPool;
  if (!PoolText(pool, GetLe16(bytes + kOffKeyPosition), GetLe16(bytes + kOffKeyTextLength),
                header.KeyExpression) ||
      !PoolText(pool, GetLe16(bytes + kOffForPosition), GetLe16(bytes + kOffForLength),
                header.ForExpression)) {
    problem = "expression outside the header";
    return false;
  }
  return true;
}

// The 2 stands for the NUL after each text. EncodeCdxHeader copies both texts unchecked, so this
// must hold before it is called.
bool CdxExpressionsFit(const std::string& key, const std::string& for_text) {
  return key.size() + for_text.size() + 2 <= size_t(kCdxPoolSize);
}

void EncodeCdxHeader(const TCdxHeader& header, uint8_t* bytes) {
  std::memset(bytes, 0, kCdxHeaderSize);
  PutLe32(bytes + kOffRoot, header.Root);
  PutLe32(bytes + kOffFreeList, header.FreeList);
  PutBe32(bytes + kOffCounter, header.Counter);
  PutLe16(bytes + kOffKeyLength, header.KeyLength);
  bytes[kOffOptions] = header.Options;
  bytes[kOffSignature] = header.Signature;
  std::memcpy(bytes + kOffCollation, header.Collation.data(),
              std::min<size_t>(header.Collation.size(), kCollationLength));
  PutLe16(bytes + kOffDescending, header.Descending);
  // The second text starts right after the first one's NUL. With "NAME" as key expression its
  // length is 5, so the other text is placed at 5; if that is empty, its length is still 1. The
  // NULs themselves come from the memset above.
  const uint16_t key_length = uint16_t(header.KeyExpression.size() + 1);
  PutLe16(bytes + kOffKeyPosition, 0);
  PutLe16(bytes + kOffKeyTextLength, key_length);
  PutLe16(bytes + kOffForPosition, key_length);
  PutLe16(bytes + kOffForLength, uint16_t(header.ForExpression.size() + 1));
  std::memcpy(bytes + kOffPool, header.KeyExpression.data(), header.KeyExpression.size());
  std::memcpy(bytes + kOffPool + key_length, header.ForExpression.data(),
              header.ForExpression.size());
}

// Finds the narrowest entry that holds the largest record number beside two counts of up to
// key_length. For key length 10 and record 1000 the counts take 4 bits each and the record needs
// 10: two bytes leave only 8, three leave 16, so the entry is 3 bytes with 16, 4 and 4 bits. An
// empty leaf starts at 3 bytes.
TCdxLeafLayout CdxLeafLayout(int key_length, uint32_t max_record, bool empty) {
  TCdxLeafLayout layout;
  layout.DupBits = layout.TrailBits = BitLength(uint32_t(key_length));
  const int needed = BitLength(max_record);
  int bytes = empty ? 3 : 1;
  while (8 * bytes - 2 * layout.DupBits < needed) ++bytes;
  layout.EntryBytes = bytes;
  // With key length 1 and a 32-bit record number, five bytes leave 38 bits; the record takes 32,
  // the duplicate count 1 and the trailing count the other 7.
  layout.RecordBits = std::min(32, 8 * bytes - 2 * layout.DupBits);
  // A record field wider than 32 bits would leave bits no mask covers: give them to the
  // trailing count, which stays a valid (wider) mask.
  layout.TrailBits = 8 * bytes - layout.RecordBits - layout.DupBits;
  return layout;
}

int CdxTrailCount(std::string_view key, uint8_t pad) { return TrailCount(key, pad); }

int CdxDupCount(std::string_view prev, int prev_trail, std::string_view cur, int cur_trail,
                int key_length) {
  return DupCount(prev, prev_trail, cur, cur_trail, key_length);
}

// An empty prev marks the first entry of a page, which has nothing to share. For "SMITH   "
// followed by "SMYTHE  " two bytes are shared and two are pads, so 8 - 2 - 2 = 4 bytes, "YTHE",
// are stored.
int CdxStoredSuffix(std::string_view prev, std::string_view cur, int key_length, uint8_t pad) {
  const int trail = TrailCount(cur, pad);
  if (prev.empty()) return key_length - trail;
  const int dup = DupCount(prev, TrailCount(prev, pad), cur, trail, key_length);
  return key_length - dup - trail;
}

// Measures the entries from first up to last as a page of their own. The first therefore shares
// nothing, even if the node holds a key before it, and the largest record of the range sets the
// width of all its entries.
int CdxLeafBytes(const TCdxNode& node, size_t first, size_t last, uint8_t pad) {
  const int key_length = node.KeyLength;
  uint32_t max_record = 0;
  int stored = 0;
  int prev_trail = 0;
  for (size_t i = first; i < last; ++i) {
    max_record = std::max(max_record, node.Records[i]);
    const std::string_view key = node.Key(i);
    const int trail = TrailCount(key, pad);
    const int dup = i == first ? 0 : DupCount(node.Key(i - 1), prev_trail, key, trail, key_length);
    stored += key_length - dup - trail;
    prev_trail = trail;
  }
  const TCdxLeafLayout layout = CdxLeafLayout(key_length, max_record, first == last);
  return int(last - first) * layout.EntryBytes + stored;
}

bool CdxLeafFits(const TCdxNode& node, size_t first, size_t last, uint8_t pad) {
  return CdxLeafBytes(node, first, last, pad) <= kCdxLeafSpace;
}

// Each piece carries its first index, the suffix bytes it stores and its largest record; it ends
// where the next begins. With fill the pages are packed in order, otherwise the entries are spread
// evenly. An empty node gives one piece when filling and none when spreading.
void CdxLeafPieces(const TCdxNode& node, uint8_t pad, bool fill, std::vector<TCdxPiece>& pieces) {
  const int key_length = node.KeyLength;
  const size_t count = node.Count();
  // What each entry stores as the first of a page, and after the entry before it.
  std::vector<int> alone(count), after(count);
  int prev_trail = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view key = node.Key(i);
    const int trail = TrailCount(key, pad);
    alone[i] = key_length - trail;
    after[i] = i == 0 ? alone[i]
                      : alone[i] - DupCount(node.Key(i - 1), prev_trail, key, trail, key_length);
    prev_trail = trail;
  }
  pieces.clear();
  if (fill) {
    // Packed: each page takes entries while they fit. The entry width changes only when
    // the largest record outgrows it.
    TCdxPiece piece;
    int entry_bytes = 0;
    uint32_t widest = 0;  // the largest record `entry_bytes` holds
    const auto start = [&](uint32_t max_record) {
      const TCdxLeafLayout layout = CdxLeafLayout(key_length, max_record, false);
      entry_bytes = layout.EntryBytes;
      // Shifting a 32-bit one by 32 is undefined, so a full-width field gets its limit directly. A
      // 16-bit field holds records up to 65535.
      widest = layout.RecordBits >= 32 ? UINT32_MAX : (1u << layout.RecordBits) - 1;
    };
    for (size_t i = 0; i < count; ++i) {
      if (i == 0) {
        piece = {0, alone[0], node.Records[0]};
        start(piece.MaxRecord);
        continue;
      }
      const uint32_t max_record = std::max(piece.MaxRecord, node.Records[i]);
      // A larger record can widen the entries already on the page too, which is why the test below
      // multiplies the whole count by the new width.
      if (max_record > widest) start(max_record);
      const int stored = piece.Stored + after[i];
      if (int(i - piece.First + 1) * entry_bytes + stored > kCdxLeafSpace) {
        pieces.push_back(piece);
        // The entry that did not fit opens the next page, where it must store its key without help
        // from the one before. The width is recomputed as well, since a page with smaller records
        // may need fewer bytes.
        piece = {i, alone[i], node.Records[i]};
        start(piece.MaxRecord);
      } else {
        piece.Stored = stored;
        piece.MaxRecord = max_record;
      }
    }
    // The loop closes a piece only when the next entry overflows it, so the last one is still open
    // here.
    pieces.push_back(piece);
    return;
  }
  // Spread: from the fewest pieces the bytes need as one run, one more while an even cut
  // by count leaves one too large (a single entry always fits, so this ends by `count`).
  uint32_t max_record = 0;
  int stored = 0;
  for (size_t i = 0; i < count; ++i) {
    max_record = std::max(max_record, node.Records[i]);
    stored += after[i];
  }
  const int bytes = int(count) * CdxLeafLayout(key_length, max_record, count == 0).EntryBytes +
                    stored;
  // The division rounds up to the fewest pages the total could need. That may be too few, because
  // each further page stores its first key without sharing and suffix lengths are not even.
  for (size_t parts = size_t(std::max(1, (bytes + kCdxLeafSpace - 1) / kCdxLeafSpace));
       parts <= count; ++parts) {
    pieces.clear();
    bool fits = true;
    for (size_t c = 0; c < parts && fits; ++c) {
      // Piece sizes differ by at most one: 10 entries in 3 parts are cut at 0, 3 and 6, giving 3,
      // 3 and 4.
      const size_t first = c * count / parts;
      const size_t end = (c + 1) * count / parts;
      TCdxPiece share{first, alone[first], node.Records[first]};
      for (size_t i = first + 1; i < end; ++i) {
        share.Stored += after[i];
        share.MaxRecord = std::max(share.MaxRecord, node.Records[i]);
      }
      const TCdxLeafLayout layout = CdxLeafLayout(key_length, share.MaxRecord, false);
      fits = int(end - first) * layout.EntryBytes + share.Stored <= kCdxLeafSpace;
      pieces.push_back(share);
    }
    if (fits) return;
  }
}

// An interior entry has 8 bytes besides the uncompressed key: a 4-byte record number and a 4-byte
// child.
int CdxInteriorCapacity(int key_length) { return kCdxInteriorSpace / (key_length + 8); }

// Every count and width from the page is checked before it is used to address bytes. On false,
// problem tells why and the node may be partly filled. The node's buffers are reused, so decoding
// into the same node again can spare allocations.
bool DecodeCdxNode(const uint8_t* page, uint32_t offset, int key_length, uint8_t pad,
                   TCdxNode& node, std::string& problem) {
  node.Offset = offset;
  node.Attributes = GetLe16(page + kOffAttributes);
  node.Left = GetLe32(page + kOffLeft);
  node.Right = GetLe32(page + kOffRight);
  node.KeyLength = key_length;
  node.Stored = -1;
  node.MaxRecord = 0;
  CdxNodeClear(node);
  const int count = GetLe16(page + kOffCount);
  if (!node.IsLeaf()) {
    if (count > CdxInteriorCapacity(key_length)) {
      problem = "interior key count " + std::to_string(count) + " beyond the page";
      return false;
    }
    node.Keys.resize(size_t(count) * size_t(key_length));
    node.Records.resize(size_t(count));
    node.Children.resize(size_t(count));
    for (int i = 0; i < count; ++i) {
      const uint8_t* p = page + kCdxInteriorEntriesOffset + i * (key_length + 8);
      std::memcpy(node.Keys.data() + size_t(i) * size_t(key_length), p, size_t(key_length));
      // Interior numbers are big-endian, whereas the packed entries of a leaf are little-endian.
      node.Records[size_t(i)] = GetBe32(p + key_length);
      node.Children[size_t(i)] = GetBe32(p + key_length + 4);
    }
    return true;
  }

  const int record_bits = page[kOffRecordBits];
  const int dup_bits = page[kOffDupBits];
  const int trail_bits = page[kOffTrailBits];
  const int entry_bytes = page[kOffEntryBytes];
  // The three widths must fill the entry exactly. The limits also keep the mask shifts below
  // defined and the record within 32 bits.
  if (entry_bytes < 1 || entry_bytes > kMaxEntryBytes || record_bits > 32 || dup_bits > 8 ||
      trail_bits > 8 || record_bits + dup_bits + trail_bits != 8 * entry_bytes) {
    problem = "leaf bit widths out of range";
    return false;
  }
  if (count * entry_bytes > kCdxLeafSpace) {
    problem = "leaf key count " + std::to_string(count) + " beyond the page";
    return false;
  }
  // Masks are taken from the widths: the stored masks are redundant, and a wrong one must
  // not reach past the widths.
  const uint64_t record_mask = (uint64_t(1) << record_bits) - 1;
  const uint32_t dup_mask = (1u << dup_bits) - 1;
  const uint32_t trail_mask = (1u << trail_bits) - 1;
  int suffix_end = int(kCdxPageSize);
  const int entries_end = kCdxLeafEntriesOffset + count * entry_bytes;
  node.Keys.resize(size_t(count) * size_t(key_length));
  node.Records.resize(size_t(count));
  char* keys = node.Keys.data();
  for (int i = 0; i < count; ++i) {
    const uint8_t* p = page + kCdxLeafEntriesOffset + i * entry_bytes;
    uint64_t v = 0;
    // Bytes are joined from the highest down, as the entry is little-endian. With widths 16, 4 and
    // 4 the bytes E8 03 32 give 0x3203E8: record 1000, 2 shared bytes and 3 pads, which for key
    // length 10 leaves 5 stored bytes.
    for (int b = entry_bytes - 1; b >= 0; --b) v = v << 8 | p[b];
    const int dup = int((v >> record_bits) & dup_mask);
    const int trail = int((v >> (record_bits + dup_bits)) & trail_mask);
    const int stored = key_length - dup - trail;
    // The first entry has no key before it to copy from, so a shared count there is refused.
    if (stored < 0 || (i == 0 && dup != 0)) {
      problem = "leaf entry " + std::to_string(i) + " counts beyond the key length";
      return false;
    }
    // Tested before the suffix is read: it must lie wholly behind the entry area, whose end is
    // already fixed by the count.
    if (suffix_end - stored < entries_end) {
      problem = "leaf keys overlap the entries";
      return false;
    }
    suffix_end -= stored;
    node.Records[size_t(i)] = uint32_t(v & record_mask);
    char* key = keys + size_t(i) * size_t(key_length);
    // The previous slot is already rebuilt in full, so entries have to be decoded in ascending
    // order.
    if (i > 0) std::memcpy(key, key - key_length, size_t(dup));
    std::memcpy(key + dup, page + suffix_end, size_t(stored));
    std::memset(key + dup + stored, pad, size_t(trail));
  }
  return true;
}

// The caller must have made sure that the node fits, by CdxLeafFits or CdxInteriorCapacity, and
// key_length must equal the node's own.
void EncodeCdxNode(const TCdxNode& node, int key_length, uint8_t pad, uint8_t* page) {
  std::memset(page, 0, kCdxPageSize);
  PutLe16(page + kOffAttributes, node.Attributes);
  const size_t count = node.Count();
  PutLe16(page + kOffCount, uint16_t(count));
  PutLe32(page + kOffLeft, node.Left);
  PutLe32(page + kOffRight, node.Right);
  if (!node.IsLeaf()) {
    for (size_t i = 0; i < count; ++i) {
      uint8_t* p = page + kCdxInteriorEntriesOffset + i * size_t(key_length + 8);
      std::memcpy(p, node.Key(i).data(), size_t(key_length));
      PutBe32(p + key_length, node.Records[i]);
      PutBe32(p + key_length + 4, node.Children[i]);
    }
    return;
  }
  uint32_t max_record = 0;
  for (const uint32_t record : node.Records) max_record = std::max(max_record, record);
  const TCdxLeafLayout layout = CdxLeafLayout(key_length, max_record, count == 0);
  // The shift is done in 64 bits because the record field may be 32 bits wide.
  PutLe32(page + kOffRecordMask, uint32_t((uint64_t(1) << layout.RecordBits) - 1));
  page[kOffDupMask] = uint8_t((1u << layout.DupBits) - 1);
  page[kOffTrailMask] = uint8_t((1u << layout.TrailBits) - 1);
  page[kOffRecordBits] = uint8_t(layout.RecordBits);
  page[kOffDupBits] = uint8_t(layout.DupBits);
  page[kOffTrailBits] = uint8_t(layout.TrailBits);
  page[kOffEntryBytes] = uint8_t(layout.EntryBytes);
  int suffix_end = int(kCdxPageSize);
  int prev_trail = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view key = node.Key(i);
    const int trail = TrailCount(key, pad);
    const int dup = i == 0 ? 0 : DupCount(node.Key(i - 1), prev_trail, key, trail, key_length);
    const int stored = key_length - dup - trail;
    // The suffix is placed before its entry is written, so that the space test below already
    // counts it.
    suffix_end -= stored;
    CopyShort(page + suffix_end, key.data() + dup, size_t(stored));
    const uint64_t v = uint64_t(node.Records[i]) | uint64_t(dup) << layout.RecordBits |
                       uint64_t(trail) << (layout.RecordBits + layout.DupBits);
    uint8_t* p = page + kCdxLeafEntriesOffset + i * size_t(layout.EntryBytes);
    // The entry's bytes above its width are zeros: an eight-byte store puts them where the
    // next entry or the free space goes, short of the suffixes already written.
    if (p + 8 <= page + suffix_end) {
      PutLe64(p, v);
    } else {
      // Near a full page an eight-byte store would run into the suffixes, so only the entry's own
      // bytes are written.
      for (int b = 0; b < layout.EntryBytes; ++b) p[b] = uint8_t(v >> (8 * b));
    }
    prev_trail = trail;
  }
  // Free space is what entries and suffixes leave between them. A node that does not fit would
  // make the difference negative and wrap in 16 bits.
  const int used = int(count) * layout.EntryBytes + (int(kCdxPageSize) - suffix_end);
  PutLe16(page + kOffFree, uint16_t(kCdxLeafSpace - used));
}

}  // namespace zorva
