#include "dbindex/cdx_tree.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "dbf4/formats.h"

namespace zorva {

namespace {

constexpr uint32_t kDirectoryRoot = kCdxHeaderSize;
// Past this many decoded pages the cache is written and emptied between operations.
constexpr size_t kCacheLimit = 65536;
// A flush writes adjacent changed pages together, up to this many bytes at a time.
constexpr size_t kWriteRunBytes = 256 * 1024;
// No tree of 512-byte pages with at least two entries per node gets deeper on 32-bit offsets.
constexpr int kMaxDepth = 32;
constexpr int kOffFreeList = 4;
constexpr int kOffCounter = 8;
// In the directory header's reserved bytes (zero in the writers' files, read by none).
constexpr int kOffUpdateMark = 488;
constexpr uint8_t kUpdateMark[4] = {'Z', 'U', 'P', 'D'};

struct TPathStep {
  uint32_t Node;
  size_t Index;
};

// The interior nodes a walk passed, root first: as deep as a tree can be, so that a walk
// allocates nothing.
struct TPath {
  std::array<TPathStep, kMaxDepth> Steps;
  size_t Size = 0;
  void clear() { Size = 0; }
  void push_back(const TPathStep& step) { Steps[Size++] = step; }
  bool empty() const { return Size == 0; }
  size_t size() const { return Size; }
  const TPathStep& back() const { return Steps[Size - 1]; }
  const TPathStep& operator[](size_t i) const { return Steps[i]; }
};

bool MergePending(TCdxFile& file, TCdxTag& tag);

bool Fail(TCdxFile& file, const std::string& problem) {
  file.Problem = problem;
  return false;
}

std::string PageText(uint32_t offset) { return "page " + std::to_string(offset); }

bool ReadBytes(TCdxFile& file, int64_t offset, void* bytes, uint32_t count) {
  SeekFile(file.File, offset);
  uint32_t transferred = 0;
  BlockRead(file.File, bytes, count, transferred);
  const uint16_t status = IOResult();
  if (status != 0 || transferred != count) {
    return Fail(file, "read error " + std::to_string(status) + " at " + std::to_string(offset));
  }
  return true;
}

bool WriteBytes(TCdxFile& file, int64_t offset, const void* bytes, uint32_t count) {
  SeekFile(file.File, offset);
  BlockWrite(file.File, bytes, count);
  const uint16_t status = IOResult();
  if (status != 0) {
    return Fail(file, "write error " + std::to_string(status) + " at " + std::to_string(offset));
  }
  return true;
}

bool PageInFile(const TCdxFile& file, uint32_t offset) {
  return offset % kCdxPageSize == 0 && offset >= kCdxHeaderSize &&
         int64_t(offset) + kCdxPageSize <= file.Size;
}

uint32_t PageCount(const TCdxFile& file) { return uint32_t(file.Size / kCdxPageSize) + 1; }

// The directory is a tag of its own: 10-byte blank-padded names whose records are the
// offsets of the tag headers.
TCdxTag DirectoryTag(const TCdxFile& file) {
  TCdxTag tag;
  tag.Name = "";
  tag.HeaderOffset = 0;
  tag.Header = file.Directory;
  tag.Type = TCdxKeyType::Character;
  return tag;
}

void ClearCache(TCdxFile& file) { file.Cache.clear(); }

TCdxNode* LoadNode(TCdxFile& file, const TCdxTag& tag, uint32_t offset) {
  if (offset % kCdxPageSize == 0) {
    if (TCdxCachedNode* hit = file.Cache.Find(offset)) {
      if (hit->Free) {
        Fail(file, PageText(offset) + " is on the free list and in a tree");
        return nullptr;
      }
      // Decoded for a tag of another key length or pad (a damaged file's trees share a
      // page): its keys are not this tag's keys, and using them reads past them.
      if (hit->KeyLength != tag.KeyLength() || hit->Pad != tag.Pad()) {
        Fail(file, PageText(offset) + " is in the trees of two tags");
        return nullptr;
      }
      return &hit->Node;
    }
  }
  if (!PageInFile(file, offset)) {
    Fail(file, PageText(offset) + " outside the file");
    return nullptr;
  }
  std::array<uint8_t, kCdxPageSize> page;
  if (!ReadBytes(file, offset, page.data(), kCdxPageSize)) return nullptr;
  TCdxCachedNode entry;
  entry.KeyLength = tag.KeyLength();
  entry.Pad = tag.Pad();
  std::string problem;
  if (!DecodeCdxNode(page.data(), offset, tag.KeyLength(), tag.Pad(), entry.Node, problem)) {
    Fail(file, PageText(offset) + ": " + problem);
    return nullptr;
  }
  if (tag.MachineOrder) {
    const TCdxNode& node = entry.Node;
    for (size_t i = 1; i < node.Count(); ++i) {
      if (CompareCdxEntry(node.Key(i - 1), node.Records[i - 1], node.Key(i), node.Records[i]) >=
          0) {
        Fail(file, PageText(offset) + ": keys out of order");
        return nullptr;
      }
    }
  }
  TCdxCachedNode& stored = file.Cache[offset];
  stored = std::move(entry);
  return &stored.Node;
}

void MarkDirty(TCdxFile& file, uint32_t offset) { file.Cache[offset].Dirty = true; }

bool AllocatePage(TCdxFile& file, const TCdxTag& tag, uint32_t& offset) {
  const uint32_t head = file.Directory.FreeList;
  if (head != 0 && head != kCdxNoPage) {
    uint32_t next = 0;
    const TCdxCachedNode* cached = file.Cache.Find(head);
    if (cached != nullptr && cached->Free) {
      next = cached->NextFree;
    } else {
      if (!PageInFile(file, head)) return Fail(file, "free list " + PageText(head) + " outside");
      uint8_t bytes[4];
      if (!ReadBytes(file, head, bytes, 4)) return false;
      next = GetLe32(bytes);
    }
    // A broken link only ends the list: the file grows instead.
    if (next != 0 && next != kCdxNoPage && (!PageInFile(file, next) || next == head)) next = 0;
    file.Directory.FreeList = next;
    file.DirectoryDirty = true;
    offset = head;
  } else {
    if (file.Size + kCdxPageSize > int64_t(kCdxNoPage)) return Fail(file, "index file full");
    offset = uint32_t(file.Size);
    file.Size += kCdxPageSize;
  }
  TCdxCachedNode& entry = file.Cache[offset];
  entry = TCdxCachedNode();
  entry.Node.Offset = offset;
  entry.Node.KeyLength = tag.KeyLength();
  entry.Dirty = true;
  entry.KeyLength = tag.KeyLength();
  entry.Pad = tag.Pad();
  return true;
}

// A new empty page of the tag with the given attributes; null when none could be had.
TCdxNode* NewPage(TCdxFile& file, const TCdxTag& tag, uint16_t attributes) {
  uint32_t offset = 0;
  if (!AllocatePage(file, tag, offset)) return nullptr;
  TCdxNode& node = file.Cache[offset].Node;
  node.Offset = offset;
  node.Attributes = attributes;
  CdxNodeClear(node);
  return &node;
}

void FreePage(TCdxFile& file, uint32_t offset) {
  TCdxCachedNode& entry = file.Cache[offset];
  entry = TCdxCachedNode();
  entry.Free = true;
  entry.Dirty = true;
  entry.NextFree = file.Directory.FreeList;
  file.Directory.FreeList = offset;
  file.DirectoryDirty = true;
}

// Unsigned byte order of a and b, eight bytes at a time: keys are short, and a call to
// the library's compare per step of a search costs more than the compare.
int CompareBytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return uint8_t(a[i]) < uint8_t(b[i]) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool AtOrAfter(const TCdxNode& node, size_t i, std::string_view key, uint32_t record,
               bool prefix) {
  const std::string_view entry = node.Key(i);
  if (prefix) return CompareBytes(entry.substr(0, key.size()), key) >= 0;
  const int c = CompareBytes(entry, key);
  return c != 0 ? c > 0 : node.Records[i] >= record;
}

// The first entry of [low, high) at or after (key, record), or high: a binary search.
size_t SearchBetween(const TCdxNode& node, size_t low, size_t high, std::string_view key,
                     uint32_t record, bool prefix) {
  while (low < high) {
    const size_t mid = (low + high) / 2;
    if (AtOrAfter(node, mid, key, record, prefix)) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

// The first entry of `node` from `from` on at or after (key, record).
size_t LowerIndexFrom(const TCdxNode& node, size_t from, std::string_view key, uint32_t record,
                      bool prefix) {
  const size_t high = node.Count();
  // Keys that arrive in order (a counter, a date of entry) go past the last entry: one
  // compare finds that instead of a search through the page.
  if (high > from && !AtOrAfter(node, high - 1, key, record, prefix)) return high;
  return SearchBetween(node, from, high, key, record, prefix);
}

// The same, for keys that fall a few entries apart (the sorted keys of a merge): steps that
// double from `from` bracket the entry, then a search inside the bracket finds it. A key
// that goes in at `from` takes one compare and one that goes an entry or two further about
// three, where a search through the rest of the page takes six or seven.
size_t GallopIndexFrom(const TCdxNode& node, size_t from, std::string_view key,
                       uint32_t record) {
  const size_t count = node.Count();
  // Every entry before `low` sorts before the key.
  size_t low = from, bound = 1;
  while (low + bound - 1 < count && !AtOrAfter(node, low + bound - 1, key, record, false)) {
    low += bound;
    bound *= 2;
  }
  // The entry that ended the steps is at or after the key (or they ran past the end).
  return SearchBetween(node, low, std::min(low + bound - 1, count), key, record, false);
}

size_t LowerIndex(const TCdxNode& node, std::string_view key, uint32_t record, bool prefix) {
  return LowerIndexFrom(node, 0, key, record, prefix);
}

// Asks for every cache line of a node's keys and children at once: a search then waits
// for one round of memory instead of one per step through the page.
void PrefetchEntries(const TCdxNode& node) {
  const char* keys = node.Keys.data();
  for (size_t at = 0; at < node.Keys.size(); at += 64) __builtin_prefetch(keys + at);
  const auto* children = reinterpret_cast<const char*>(node.Children.data());
  const size_t children_size = node.Children.size() * sizeof(uint32_t);
  for (size_t at = 0; at < children_size; at += 64) __builtin_prefetch(children + at);
}

// Walks down to the leaf that holds the first entry at or after the target; with
// `for_insert` the last child is taken when every entry sorts before it. `path` gets the
// interior nodes passed and the child taken in each. Returns the leaf, or null (error, or
// past every entry when not inserting: then Problem is empty).
TCdxNode* Descend(TCdxFile& file, TCdxTag& tag, std::string_view key, uint32_t record,
                  bool prefix, bool for_insert, TPath& path) {
  path.clear();
  file.Problem.clear();
  uint32_t offset = tag.Header.Root;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    TCdxNode* node = LoadNode(file, tag, offset);
    if (node == nullptr) return nullptr;
    PrefetchEntries(*node);
    if (node->IsLeaf()) return node;
    if (node->Empty()) {
      Fail(file, PageText(offset) + ": interior node without keys");
      return nullptr;
    }
    size_t i = LowerIndex(*node, key, record, prefix);
    if (i == node->Count()) {
      if (!for_insert) return nullptr;
      i = node->Count() - 1;
    }
    path.push_back({offset, i});
    offset = node->Children[i];
  }
  Fail(file, "tree deeper than " + std::to_string(kMaxDepth) + " levels");
  return nullptr;
}

void SetCursor(TCdxFile& file, TCdxCursor& cursor, const TCdxNode& leaf, size_t index) {
  cursor.Valid = true;
  cursor.Leaf = leaf.Offset;
  cursor.Index = index;
  cursor.Key.assign(leaf.Key(index));
  cursor.Record = leaf.Records[index];
  cursor.Generation = file.Generation;
}

void ResetSteps(TCdxCursor& cursor) {
  cursor.Direction = 0;
  cursor.Steps = 0;
}

// One page step along the leaf chain, counted: a chain longer than the file has pages
// is a cycle.
bool CountStep(TCdxFile& file, TCdxCursor& cursor, int direction) {
  if (cursor.Direction != direction) {
    cursor.Direction = direction;
    cursor.Steps = 0;
  }
  if (++cursor.Steps > PageCount(file)) return Fail(file, "leaf chain does not end");
  return true;
}

// From leaf `offset`, the first entry at or after `index`, following right siblings.
bool SettleForward(TCdxFile& file, TCdxTag& tag, uint32_t offset, size_t index,
                   TCdxCursor& cursor) {
  const std::string previous_key = cursor.Key;
  const uint32_t previous_record = cursor.Record;
  const bool check = cursor.Valid && tag.MachineOrder;
  for (;;) {
    TCdxNode* leaf = LoadNode(file, tag, offset);
    if (leaf == nullptr) return false;
    if (!leaf->IsLeaf()) return Fail(file, PageText(offset) + ": sibling of a leaf is no leaf");
    if (index < leaf->Count()) {
      if (check && index == 0 &&
          CompareCdxEntry(leaf->Key(index), leaf->Records[index], previous_key,
                          previous_record) <= 0) {
        return Fail(file, PageText(offset) + ": keys out of order across pages");
      }
      SetCursor(file, cursor, *leaf, index);
      return true;
    }
    if (leaf->Right == kCdxNoPage) {
      cursor.Valid = false;
      return true;
    }
    if (!CountStep(file, cursor, 1)) return false;
    offset = leaf->Right;
    index = 0;
  }
}

// From leaf `offset`, the last entry before `index` (SIZE_MAX: the last of the leaf),
// following left siblings.
bool SettleBackward(TCdxFile& file, TCdxTag& tag, uint32_t offset, size_t index,
                    TCdxCursor& cursor) {
  const std::string previous_key = cursor.Key;
  const uint32_t previous_record = cursor.Record;
  const bool check = cursor.Valid && tag.MachineOrder;
  bool stepped = false;
  for (;;) {
    TCdxNode* leaf = LoadNode(file, tag, offset);
    if (leaf == nullptr) return false;
    if (!leaf->IsLeaf()) return Fail(file, PageText(offset) + ": sibling of a leaf is no leaf");
    const size_t end = std::min(index, leaf->Count());
    if (end > 0) {
      if (check && stepped &&
          CompareCdxEntry(leaf->Key(end - 1), leaf->Records[end - 1], previous_key,
                          previous_record) >= 0) {
        return Fail(file, PageText(offset) + ": keys out of order across pages");
      }
      SetCursor(file, cursor, *leaf, end - 1);
      return true;
    }
    if (leaf->Left == kCdxNoPage) {
      cursor.Valid = false;
      return true;
    }
    if (!CountStep(file, cursor, -1)) return false;
    offset = leaf->Left;
    index = SIZE_MAX;
    stepped = true;
  }
}

bool EdgeLeaf(TCdxFile& file, TCdxTag& tag, bool last, uint32_t& leaf_offset) {
  uint32_t offset = tag.Header.Root;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    TCdxNode* node = LoadNode(file, tag, offset);
    if (node == nullptr) return false;
    if (node->IsLeaf()) {
      leaf_offset = offset;
      return true;
    }
    if (node->Empty()) return Fail(file, PageText(offset) + ": interior node without keys");
    offset = last ? node->Children.back() : node->Children.front();
  }
  return Fail(file, "tree deeper than " + std::to_string(kMaxDepth) + " levels");
}

// Entry `at` of `parent` made the last key and record of `child`, pointing at it.
void CopyLast(const TCdxNode& child, TCdxNode& parent, size_t at) {
  CdxNodeSet(parent, at, child.Key(child.Count() - 1), child.Records.back(), child.Offset);
}

// The same as a new entry at `at`.
void InsertLast(const TCdxNode& child, TCdxNode& parent, size_t at) {
  CdxNodeInsert(parent, at, child.Key(child.Count() - 1), child.Records.back(), child.Offset);
}

// The suffix bytes of a leaf, counted when not known.
int LeafStored(TCdxNode& node, const TCdxTag& tag) {
  if (node.Stored >= 0) return node.Stored;
  int stored = 0;
  uint32_t max_record = 0;
  for (size_t i = 0; i < node.Count(); ++i) {
    stored += CdxStoredSuffix(i == 0 ? std::string_view() : node.Key(i - 1), node.Key(i),
                              tag.KeyLength(), tag.Pad());
    max_record = std::max(max_record, node.Records[i]);
  }
  node.Stored = stored;
  node.MaxRecord = max_record;
  return stored;
}

bool Overfull(TCdxNode& node, const TCdxTag& tag) {
  if (node.IsLeaf()) {
    const int stored = LeafStored(node, tag);
    const TCdxLeafLayout layout =
        CdxLeafLayout(tag.KeyLength(), node.MaxRecord, node.Empty());
    return int(node.Count()) * layout.EntryBytes + stored > kCdxLeafSpace;
  }
  return int(node.Count()) > CdxInteriorCapacity(tag.KeyLength());
}

// Where an overfull interior node is cut: `fill` packs every piece but the last (keys
// arriving in order), otherwise the entries spread evenly over the fewest pieces.
void InteriorPieces(size_t count, size_t capacity, bool fill, std::vector<TCdxPiece>& pieces) {
  pieces.clear();
  const size_t parts = (count + capacity - 1) / capacity;
  for (size_t c = 0; c < parts; ++c) {
    TCdxPiece piece;
    piece.First = fill ? c * capacity : c * count / parts;
    pieces.push_back(piece);
  }
}

// Cuts the overfull node at `offset` into pages: it keeps the lowest piece and new right
// siblings take the others, their pages appended to `added` in key order. The node's root
// bit is the caller's to move.
bool SplitNode(TCdxFile& file, TCdxTag& tag, uint32_t offset, bool fill,
               std::vector<TCdxPiece>& pieces, std::vector<uint32_t>& added) {
  TCdxNode* node = LoadNode(file, tag, offset);
  if (node == nullptr) return false;
  const bool pack = fill && node->Right == kCdxNoPage;
  if (node->IsLeaf()) {
    CdxLeafPieces(*node, tag.Pad(), pack, pieces);
  } else {
    InteriorPieces(node->Count(), size_t(CdxInteriorCapacity(tag.KeyLength())), pack, pieces);
  }
  if (pieces.size() < 2) return true;
  const uint32_t old_right = node->Right;
  uint32_t previous = offset;
  for (size_t p = 1; p < pieces.size(); ++p) {
    TCdxNode* const page = NewPage(file, tag, uint16_t(node->Attributes & kCdxNodeLeaf));
    if (page == nullptr) return false;
    TCdxNode& sibling = *page;
    const uint32_t new_offset = sibling.Offset;
    const size_t end = p + 1 < pieces.size() ? pieces[p + 1].First : node->Count();
    CdxNodeAppend(sibling, *node, pieces[p].First, end);
    sibling.Stored = node->IsLeaf() ? pieces[p].Stored : -1;
    sibling.MaxRecord = pieces[p].MaxRecord;
    sibling.Left = previous;
    file.Cache[previous].Node.Right = new_offset;
    previous = new_offset;
    added.push_back(new_offset);
  }
  file.Cache[previous].Node.Right = old_right;
  if (old_right != kCdxNoPage) {
    TCdxNode* next = LoadNode(file, tag, old_right);
    if (next == nullptr) return false;
    next->Left = previous;
    MarkDirty(file, old_right);
  }
  CdxNodeTruncate(*node, pieces[1].First);
  {
    // The node passed entries on: what it keeps need not stay in a block grown for all of
    // them (half of a merged leaf's block would lie unused).
    node->Keys.shrink_to_fit();
    node->Records.shrink_to_fit();
    node->Children.shrink_to_fit();
  }
  node->Stored = node->IsLeaf() ? pieces[0].Stored : -1;
  node->MaxRecord = pieces[0].MaxRecord;
  MarkDirty(file, offset);
  ++file.Generation;
  return true;
}

// Whether entry `at` of `parent` is the last key and record of `child` and points at it.
bool SameLast(const TCdxNode& parent, size_t at, const TCdxNode& child) {
  return parent.Children[at] == child.Offset && parent.Records[at] == child.Records.back() &&
         parent.Key(at) == child.Key(child.Count() - 1);
}

// After the node `offset` below the end of `path` changed and gained the new right
// siblings `added`: brings the entries above up to date level by level while something
// changes, cutting each parent that overflows, and grows a new root above a root that was
// cut. `added` is used up.
bool FixUpwards(TCdxFile& file, TCdxTag& tag, const TPath& path, uint32_t offset, bool fill,
                std::vector<TCdxPiece>& pieces, std::vector<uint32_t>& added) {
  for (size_t level = path.size();;) {
    TCdxNode* node = LoadNode(file, tag, offset);
    if (node == nullptr) return false;
    if (level == 0) {
      if (added.empty()) return true;
      TCdxNode* const new_root = NewPage(file, tag, kCdxNodeRoot);
      if (new_root == nullptr) return false;
      TCdxNode& root = *new_root;
      const uint32_t root_offset = root.Offset;
      InsertLast(*node, root, 0);
      for (const uint32_t right : added) InsertLast(file.Cache[right].Node, root, root.Count());
      node->Attributes = uint16_t(node->Attributes & ~kCdxNodeRoot);
      tag.Header.Root = root_offset;
      tag.HeaderDirty = true;
      offset = root_offset;
    } else {
      --level;
      TCdxNode* parent = LoadNode(file, tag, path[level].Node);
      if (parent == nullptr) return false;
      const size_t index = path[level].Index;
      bool changed = false;
      if (!SameLast(*parent, index, *node)) {
        CopyLast(*node, *parent, index);
        changed = true;
      }
      for (size_t k = 0; k < added.size(); ++k) {
        InsertLast(file.Cache[added[k]].Node, *parent, index + 1 + k);
        changed = true;
      }
      if (!changed) return true;
      offset = path[level].Node;
      MarkDirty(file, offset);
    }
    added.clear();
    node = LoadNode(file, tag, offset);
    if (node == nullptr) return false;
    if (Overfull(*node, tag) && !SplitNode(file, tag, offset, fill, pieces, added)) return false;
  }
}

bool Unlink(TCdxFile& file, TCdxTag& tag, TCdxNode& node) {
  if (node.Left != kCdxNoPage) {
    TCdxNode* left = LoadNode(file, tag, node.Left);
    if (left == nullptr) return false;
    left->Right = node.Right;
    MarkDirty(file, node.Left);
  }
  if (node.Right != kCdxNoPage) {
    TCdxNode* right = LoadNode(file, tag, node.Right);
    if (right == nullptr) return false;
    right->Left = node.Left;
    MarkDirty(file, node.Right);
  }
  return true;
}

// A root interior node with a single child hands the root over to that child.
bool ShrinkRoot(TCdxFile& file, TCdxTag& tag) {
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    TCdxNode* root = LoadNode(file, tag, tag.Header.Root);
    if (root == nullptr) return false;
    if (root->IsLeaf()) return true;
    if (root->Empty()) {
      root->Attributes = kCdxNodeRoot | kCdxNodeLeaf;
      MarkDirty(file, root->Offset);
      return true;
    }
    if (root->Count() > 1) return true;
    const uint32_t child_offset = root->Children[0];
    TCdxNode* child = LoadNode(file, tag, child_offset);
    if (child == nullptr) return false;
    child->Attributes = uint16_t(child->Attributes | kCdxNodeRoot);
    child->Left = child->Right = kCdxNoPage;
    MarkDirty(file, child_offset);
    FreePage(file, root->Offset);
    tag.Header.Root = child_offset;
    tag.HeaderDirty = true;
  }
  return true;
}

// Collects every page of a tag's tree (bounded by depth and by the file's page count).
bool TreePages(TCdxFile& file, TCdxTag& tag, uint32_t offset, int depth,
               std::vector<uint32_t>& pages) {
  if (depth >= kMaxDepth || pages.size() > PageCount(file)) {
    return Fail(file, "tree does not end");
  }
  TCdxNode* node = LoadNode(file, tag, offset);
  if (node == nullptr) return false;
  pages.push_back(offset);
  if (node->IsLeaf()) return true;
  const std::vector<uint32_t> children = node->Children;
  for (const uint32_t child : children) {
    if (!TreePages(file, tag, child, depth + 1, pages)) return false;
  }
  return true;
}

bool ReadTagHeader(TCdxFile& file, TCdxTag& tag) {
  if (tag.HeaderOffset % kCdxPageSize != 0 ||
      int64_t(tag.HeaderOffset) + kCdxHeaderSize > file.Size) {
    return Fail(file, "tag " + tag.Name + ": header outside the file");
  }
  std::array<uint8_t, kCdxHeaderSize> bytes;
  if (!ReadBytes(file, tag.HeaderOffset, bytes.data(), kCdxHeaderSize)) return false;
  std::string problem;
  if (!DecodeCdxHeader(bytes.data(), tag.Header, problem)) {
    return Fail(file, "tag " + tag.Name + ": " + problem);
  }
  tag.MachineOrder = tag.Header.Collation.empty() && tag.Header.Descending == 0;
  return true;
}

bool ReadDirectory(TCdxFile& file) {
  std::array<uint8_t, kCdxHeaderSize> bytes;
  if (!ReadBytes(file, 0, bytes.data(), kCdxHeaderSize)) return false;
  std::string problem;
  if (!DecodeCdxHeader(bytes.data(), file.Directory, problem)) {
    return Fail(file, "directory: " + problem);
  }
  if (file.Directory.KeyLength != kCdxTagNameLength) {
    return Fail(file, "directory key length " + std::to_string(file.Directory.KeyLength));
  }
  file.Interrupted = std::memcmp(bytes.data() + kOffUpdateMark, kUpdateMark, 4) == 0;
  file.MarkSet = file.Interrupted;
  TCdxTag directory = DirectoryTag(file);
  std::vector<TCdxEntry> entries;
  if (!CdxEntries(file, directory, entries)) return false;
  file.Tags.clear();
  for (const TCdxEntry& entry : entries) {
    TCdxTag tag;
    tag.Name = entry.Key.substr(0, entry.Key.find_last_not_of(' ') + 1);
    tag.HeaderOffset = entry.Record;
    if (!ReadTagHeader(file, tag)) return false;
    file.Tags.push_back(std::move(tag));
  }
  return true;
}

}  // namespace

TCdxFile::~TCdxFile() {
  if (File.Handle < 0) return;
  CloseFile(File);
  IOResult();
}

bool OpenCdxFile(TCdxFile& file, const std::string& path, bool writable, bool defer_writes) {
  file.Name = path;
  file.Writable = writable;
  file.DeferWrites = defer_writes;
  ClearCache(file);
  AssignFile(file.File, path);
  ResetFile(file.File);
  if (const uint16_t status = IOResult()) {
    return Fail(file, "cannot open (" + std::to_string(status) + ")");
  }
  file.Size = FileSizeOf(file.File);
  if (IOResult() != 0 || file.Size < 0) return Fail(file, "cannot learn the file size");
  if (file.Size < int64_t(kCdxHeaderSize + kCdxPageSize) || file.Size % kCdxPageSize != 0) {
    return Fail(file, "file size " + std::to_string(file.Size) + " is no index");
  }
  return ReadDirectory(file);
}

bool CreateCdxFile(TCdxFile& file, const std::string& path, bool defer_writes) {
  file.Name = path;
  file.Writable = true;
  file.DeferWrites = defer_writes;
  ClearCache(file);
  file.Tags.clear();
  AssignFile(file.File, path);
  RewriteFile(file.File);
  if (const uint16_t status = IOResult()) {
    return Fail(file, "cannot create (" + std::to_string(status) + ")");
  }
  file.Directory = TCdxHeader();
  file.Directory.Root = kDirectoryRoot;
  file.Directory.KeyLength = kCdxTagNameLength;
  file.Directory.Options = kCdxDirectoryOptions;
  std::array<uint8_t, kCdxHeaderSize> header;
  EncodeCdxHeader(file.Directory, header.data());
  TCdxNode root;
  root.Offset = kDirectoryRoot;
  root.KeyLength = kCdxTagNameLength;
  root.Attributes = kCdxNodeRoot | kCdxNodeLeaf;
  std::array<uint8_t, kCdxPageSize> page;
  EncodeCdxNode(root, kCdxTagNameLength, ' ', page.data());
  if (!WriteBytes(file, 0, header.data(), kCdxHeaderSize) ||
      !WriteBytes(file, kDirectoryRoot, page.data(), kCdxPageSize)) {
    return false;
  }
  file.Size = kDirectoryRoot + kCdxPageSize;
  return true;
}

bool CdxFileDirty(const TCdxFile& file) {
  if (file.DirectoryDirty) return true;
  for (const TCdxTag& tag : file.Tags) {
    if (tag.HeaderDirty || !tag.PendingRecords.empty()) return true;
  }
  bool dirty = false;
  file.Cache.ForEach([&](uint32_t, const TCdxCachedNode& entry) { dirty = dirty || entry.Dirty; });
  return dirty;
}

namespace {

bool ClearMark(TCdxFile& file) {
  if (!file.MarkSet) return true;
  const uint8_t clear[4] = {0, 0, 0, 0};
  if (!WriteBytes(file, kOffUpdateMark, clear, 4)) return false;
  file.MarkSet = false;
  return true;
}

}  // namespace

namespace {

// Writes every changed page and the header, then clears the update mark unless asked to
// keep it (the file is still being changed).
bool WriteChangedPages(TCdxFile& file, bool keep_mark) {
  if (!file.Writable) return true;
  for (TCdxTag& tag : file.Tags) {
    if (!MergePending(file, tag)) return false;
  }
  if (!CdxFileDirty(file)) return keep_mark || ClearMark(file);
  // Pages in file order: a file that grew is written front to back.
  std::vector<uint32_t> offsets;
  file.Cache.ForEach([&](uint32_t offset, const TCdxCachedNode& entry) {
    if (entry.Dirty) offsets.push_back(offset);
  });
  // Adjacent pages go out in one write (a file that grew is mostly one run of new pages):
  // a system call per page would cost more than encoding it.
  std::vector<uint8_t> run;
  size_t run_first = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    const uint32_t offset = offsets[i];
    if (run.empty()) run_first = i;
    run.resize(run.size() + kCdxPageSize);
    uint8_t* page = run.data() + run.size() - kCdxPageSize;
    TCdxCachedNode& entry = file.Cache[offset];
    if (entry.Free) {
      std::memset(page, 0, kCdxPageSize);
      PutLe32(page, entry.NextFree);
    } else {
      EncodeCdxNode(entry.Node, entry.KeyLength, entry.Pad, page);
    }
    const bool last = i + 1 == offsets.size() || offsets[i + 1] != offset + kCdxPageSize ||
                      run.size() >= kWriteRunBytes;
    if (last) {
      if (!WriteBytes(file, offsets[run_first], run.data(), uint32_t(run.size()))) return false;
      for (size_t k = run_first; k <= i; ++k) file.Cache[offsets[k]].Dirty = false;
      run.clear();
    }
  }
  for (TCdxTag& tag : file.Tags) {
    if (!tag.HeaderDirty) continue;
    uint8_t root[4];
    PutLe32(root, tag.Header.Root);
    if (!WriteBytes(file, tag.HeaderOffset, root, 4)) return false;
    tag.HeaderDirty = false;
  }
  ++file.Directory.Counter;
  uint8_t head[12];
  PutLe32(head, file.Directory.Root);
  PutLe32(head + kOffFreeList, file.Directory.FreeList);
  PutBe32(head + kOffCounter, file.Directory.Counter);
  if (!WriteBytes(file, 0, head, sizeof head)) return false;
  file.DirectoryDirty = false;
  return keep_mark || ClearMark(file);
}

}  // namespace

bool FlushCdxFile(TCdxFile& file) { return WriteChangedPages(file, false); }

bool CdxReadMark(TCdxFile& file, bool& set) {
  uint8_t bytes[4];
  if (!ReadBytes(file, kOffUpdateMark, bytes, 4)) return false;
  set = std::memcmp(bytes, kUpdateMark, 4) == 0;
  return true;
}

bool MarkCdxChanging(TCdxFile& file) {
  if (file.MarkSet || !file.Writable) return true;
  if (!WriteBytes(file, kOffUpdateMark, kUpdateMark, 4)) return false;
  file.MarkSet = true;
  return true;
}

bool CloseCdxFile(TCdxFile& file) {
  const bool flushed = FlushCdxFile(file);
  CloseFile(file.File);
  IOResult();
  ClearCache(file);
  return flushed;
}

bool BeginCdxOperation(TCdxFile& file) {
  file.Problem.clear();
  if (file.Cache.size() > kCacheLimit) {
    // The change about to be made may follow a record already written (an append): the
    // mark stays, so that a kill before its keys are in still finds the file marked.
    if (!WriteChangedPages(file, file.MarkSet)) return false;
    ClearCache(file);
    ++file.Generation;
  }
  if (file.DeferWrites) return true;
  uint8_t head[12];
  if (!ReadBytes(file, 0, head, sizeof head)) return false;
  const uint32_t counter = GetBe32(head + kOffCounter);
  if (counter == file.Directory.Counter && GetLe32(head) == file.Directory.Root) return true;
  // Another process changed the file: nothing cached can be trusted.
  ClearCache(file);
  ++file.Generation;
  file.Size = FileSizeOf(file.File);
  if (IOResult() != 0) return Fail(file, "cannot learn the file size");
  file.Directory.Root = GetLe32(head);
  file.Directory.FreeList = GetLe32(head + kOffFreeList);
  file.Directory.Counter = counter;
  for (TCdxTag& tag : file.Tags) {
    uint8_t root[4];
    if (!ReadBytes(file, tag.HeaderOffset, root, 4)) return false;
    tag.Header.Root = GetLe32(root);
  }
  return true;
}

bool AddCdxTag(TCdxFile& file, const std::string& name, const TCdxHeader& header,
               TCdxKeyType type, size_t& index) {
  // Header pages are always new pages at the end: a tag header spans two.
  const uint32_t header_offset = uint32_t(file.Size);
  file.Size += kCdxHeaderSize;
  TCdxTag tag;
  tag.Name = name;
  tag.HeaderOffset = header_offset;
  tag.Header = header;
  tag.Type = type;
  uint32_t root_offset = 0;
  if (!AllocatePage(file, tag, root_offset)) return false;
  TCdxNode& root = file.Cache[root_offset].Node;
  root.Attributes = kCdxNodeRoot | kCdxNodeLeaf;
  tag.Header.Root = root_offset;
  std::array<uint8_t, kCdxHeaderSize> bytes;
  EncodeCdxHeader(tag.Header, bytes.data());
  if (!WriteBytes(file, header_offset, bytes.data(), kCdxHeaderSize)) return false;

  std::string key = name.substr(0, kCdxTagNameLength);
  key.resize(kCdxTagNameLength, ' ');
  TCdxTag directory = DirectoryTag(file);
  if (!CdxInsert(file, directory, key, header_offset)) return false;
  file.Directory.Root = directory.Header.Root;
  if (directory.HeaderDirty) file.DirectoryDirty = true;
  file.Tags.push_back(std::move(tag));
  std::sort(file.Tags.begin(), file.Tags.end(),
            [](const TCdxTag& a, const TCdxTag& b) { return a.Name < b.Name; });
  for (size_t i = 0; i < file.Tags.size(); ++i) {
    if (file.Tags[i].Name == name) index = i;
  }
  ++file.Generation;
  return true;
}

bool CdxFirst(TCdxFile& file, TCdxTag& tag, TCdxCursor& cursor) {
  if (!MergePending(file, tag)) return false;
  uint32_t leaf = 0;
  cursor.Valid = false;
  ResetSteps(cursor);
  if (!EdgeLeaf(file, tag, false, leaf)) return false;
  return SettleForward(file, tag, leaf, 0, cursor);
}

bool CdxLast(TCdxFile& file, TCdxTag& tag, TCdxCursor& cursor) {
  if (!MergePending(file, tag)) return false;
  uint32_t leaf = 0;
  cursor.Valid = false;
  ResetSteps(cursor);
  if (!EdgeLeaf(file, tag, true, leaf)) return false;
  return SettleBackward(file, tag, leaf, SIZE_MAX, cursor);
}

bool CdxLowerBound(TCdxFile& file, TCdxTag& tag, std::string_view key, uint32_t record,
                   TCdxCursor& cursor) {
  if (!MergePending(file, tag)) return false;
  TPath path;
  ResetSteps(cursor);
  TCdxNode* leaf = Descend(file, tag, key, record, false, false, path);
  cursor.Valid = false;
  if (leaf == nullptr) return file.Problem.empty();
  return SettleForward(file, tag, leaf->Offset, LowerIndex(*leaf, key, record, false), cursor);
}

bool CdxSeek(TCdxFile& file, TCdxTag& tag, std::string_view prefix, TCdxCursor& cursor,
             bool& found) {
  found = false;
  if (!MergePending(file, tag)) return false;
  TPath path;
  found = false;
  cursor.Valid = false;
  ResetSteps(cursor);
  TCdxNode* leaf = Descend(file, tag, prefix, 0, true, false, path);
  if (leaf == nullptr) return file.Problem.empty();
  if (!SettleForward(file, tag, leaf->Offset, LowerIndex(*leaf, prefix, 0, true), cursor)) {
    return false;
  }
  found = cursor.Valid && std::string_view(cursor.Key).substr(0, prefix.size()) == prefix;
  return true;
}

bool CdxNext(TCdxFile& file, TCdxTag& tag, TCdxCursor& cursor) {
  if (!MergePending(file, tag)) return false;
  if (cursor.Generation == file.Generation && cursor.Valid) {
    TCdxNode* leaf = LoadNode(file, tag, cursor.Leaf);
    if (leaf == nullptr) return false;
    return SettleForward(file, tag, cursor.Leaf, cursor.Index + 1, cursor);
  }
  // The tree changed since: the place is found again by key.
  if (cursor.Record == UINT32_MAX) {
    cursor.Valid = false;
    return true;
  }
  const std::string key = cursor.Key;
  return CdxLowerBound(file, tag, key, cursor.Record + 1, cursor);
}

bool CdxPrevious(TCdxFile& file, TCdxTag& tag, TCdxCursor& cursor) {
  if (!MergePending(file, tag)) return false;
  if (cursor.Generation == file.Generation && cursor.Valid) {
    return SettleBackward(file, tag, cursor.Leaf, cursor.Index, cursor);
  }
  const std::string key = cursor.Key;
  const uint32_t record = cursor.Record;
  TPath path;
  TCdxNode* leaf = Descend(file, tag, key, record, false, false, path);
  if (leaf == nullptr) {
    if (!file.Problem.empty()) return false;
    return CdxLast(file, tag, cursor);  // every key sorts before the old place
  }
  const size_t index = LowerIndex(*leaf, key, record, false);
  cursor.Valid = false;
  return SettleBackward(file, tag, leaf->Offset, index, cursor);
}

namespace {

// A key to go into a tree; its bytes are the caller's.
struct TNewEntry {
  const char* Key;
  uint32_t Record;
};

// The working lists of a merge, kept from leaf to leaf so that a batch allocates little.
struct TMergeScratch {
  std::vector<TNewEntry> Taken;  // the keys not yet in the leaf, in order
  std::vector<size_t> Where;     // the old entry each goes before
  std::vector<TCdxPiece> Pieces;
  std::vector<uint32_t> Added;
  bool Reshaped = false;  // pages were added: the path to the leaf may have changed
};

// Appends `run` (in order, no two alike, all after its last entry) to the last leaf of a tag,
// packing each page full the way a bulk build does and starting a new right leaf whenever
// the next key no longer fits; the entries above are brought up to date once for all the
// new leaves. Keys arriving in order (a counter) take this path batch after batch.
bool AppendPastEnd(TCdxFile& file, TCdxTag& tag, const TPath& path, TCdxNode& leaf,
                   const TNewEntry* run, size_t run_size, TMergeScratch& scratch) {
  const int key_length = tag.KeyLength();
  const size_t length = size_t(key_length);
  const uint8_t pad = tag.Pad();
  // The largest record a layout's entries hold: the layout changes only past it.
  const auto holds = [](const TCdxLeafLayout& layout) {
    return layout.RecordBits >= 32 ? UINT32_MAX : (1u << layout.RecordBits) - 1;
  };
  TCdxNode* page = &leaf;
  int stored = LeafStored(leaf, tag);
  uint32_t max_record = leaf.MaxRecord;
  TCdxLeafLayout layout = CdxLeafLayout(key_length, max_record, false);
  std::string_view prev = leaf.Empty() ? std::string_view() : leaf.Key(leaf.Count() - 1);
  int prev_trail = prev.empty() ? 0 : CdxTrailCount(prev, pad);
  scratch.Added.clear();
  for (size_t k = 0; k < run_size; ++k) {
    const TNewEntry& entry = run[k];
    const std::string_view key(entry.Key, length);
    const int trail = CdxTrailCount(key, pad);
    const int alone = key_length - trail;
    const int suffix =
        prev.empty() ? alone : alone - CdxDupCount(prev, prev_trail, key, trail, key_length);
    const uint32_t records = std::max(max_record, entry.Record);
    const TCdxLeafLayout wider =
        records > holds(layout) ? CdxLeafLayout(key_length, records, false) : layout;
    if (!page->Empty() &&
        int(page->Count() + 1) * wider.EntryBytes + stored + suffix > kCdxLeafSpace) {
      page->Stored = stored;
      page->MaxRecord = max_record;
      TCdxNode* const new_leaf = NewPage(file, tag, kCdxNodeLeaf);
      if (new_leaf == nullptr) return false;
      TCdxNode& next = *new_leaf;
      const uint32_t offset = next.Offset;
      // Each new page fills like the one before it.
      next.Keys.reserve(page->Keys.size());
      next.Records.reserve(page->Count());
      next.Left = page->Offset;
      next.Right = kCdxNoPage;
      page->Right = offset;
      scratch.Added.push_back(offset);
      page = &next;
      stored = alone;
      max_record = entry.Record;
      layout = CdxLeafLayout(key_length, max_record, false);
    } else {
      stored += suffix;
      max_record = records;
      layout = wider;
    }
    page->Keys.append(entry.Key, length);
    page->Records.push_back(entry.Record);
    prev = key;
    prev_trail = trail;
  }
  page->Stored = stored;
  page->MaxRecord = max_record;
  MarkDirty(file, leaf.Offset);
  ++file.Generation;
  return FixUpwards(file, tag, path, leaf.Offset, true, scratch.Pieces, scratch.Added);
}

// Puts `run` (sorted, `distinct` when no two entries are alike; each entry belongs in
// `leaf`, which `path` leads to: none sorts after its last entry unless it is the last
// leaf) into the leaf in one pass. Entries already
// there are left as they are. The new entries go in between the old ones from the back,
// the stored bytes are counted again only around them, and a leaf that no longer fits is
// cut into as many pages as it takes, the entries above brought up to date once.
bool MergeIntoLeaf(TCdxFile& file, TCdxTag& tag, const TPath& path, TCdxNode& leaf,
                   const TNewEntry* run, size_t run_size, bool distinct,
                   TMergeScratch& scratch) {
  const int key_length = tag.KeyLength();
  const size_t length = size_t(key_length);
  const uint8_t pad = tag.Pad();
  const size_t old_count = leaf.Count();
  scratch.Reshaped = true;
  // Keys in order past the last entry of the last leaf (a counter) are all new: nothing
  // to look up or leave out.
  if (distinct && run_size > 0 && leaf.Right == kCdxNoPage &&
      (old_count == 0 || !AtOrAfter(leaf, old_count - 1, std::string_view(run[0].Key, length),
                                    run[0].Record, false))) {
    return AppendPastEnd(file, tag, path, leaf, run, run_size, scratch);
  }
  scratch.Taken.clear();
  scratch.Where.clear();
  size_t at = 0;
  for (size_t k = 0; k < run_size; ++k) {
    const std::string_view key(run[k].Key, length);
    const uint32_t record = run[k].Record;
    at = GallopIndexFrom(leaf, at, key, record);
    if (at < old_count && leaf.Records[at] == record && leaf.Key(at) == key) continue;
    if (!scratch.Taken.empty() && scratch.Taken.back().Record == record &&
        std::string_view(scratch.Taken.back().Key, length) == key) {
      continue;
    }
    scratch.Taken.push_back(run[k]);
    scratch.Where.push_back(at);
  }
  const size_t added = scratch.Taken.size();
  if (added == 0) {
    scratch.Reshaped = false;
    return true;
  }
  if (leaf.Right == kCdxNoPage && scratch.Where.front() == old_count) {
    return AppendPastEnd(file, tag, path, leaf, scratch.Taken.data(), added, scratch);
  }
  const size_t total = old_count + added;

  // Whether the leaf still fits: by count alone when even the narrowest entries overflow
  // (a long run of keys in order), else from the stored bytes, which change only where
  // new entries meet old ones.
  uint32_t max_record = leaf.MaxRecord;
  int stored = 0;
  bool overfull = int(total) * CdxLeafLayout(key_length, 0, false).EntryBytes > kCdxLeafSpace;
  if (!overfull) {
    stored = LeafStored(leaf, tag);
    max_record = leaf.MaxRecord;
    // Each key's trailing count is taken once: an entry stores its key less that count
    // and the bytes it shares with the entry before it.
    for (size_t t = 0; t < added;) {
      const size_t where = scratch.Where[t];
      const std::string_view before = where == 0 ? std::string_view() : leaf.Key(where - 1);
      const int before_trail = where == 0 ? 0 : CdxTrailCount(before, pad);
      std::string_view prev = before;
      int prev_trail = before_trail;
      for (; t < added && scratch.Where[t] == where; ++t) {
        const std::string_view key(scratch.Taken[t].Key, length);
        const int trail = CdxTrailCount(key, pad);
        stored += key_length - trail -
                  (prev.empty() ? 0 : CdxDupCount(prev, prev_trail, key, trail, key_length));
        max_record = std::max(max_record, scratch.Taken[t].Record);
        prev = key;
        prev_trail = trail;
      }
      if (where < old_count) {
        // The old entry after the new ones now shares bytes with the last of them.
        const std::string_view next = leaf.Key(where);
        const int next_trail = CdxTrailCount(next, pad);
        stored += (before.empty()
                       ? 0
                       : CdxDupCount(before, before_trail, next, next_trail, key_length)) -
                  CdxDupCount(prev, prev_trail, next, next_trail, key_length);
      }
    }
    overfull = int(total) * CdxLeafLayout(key_length, max_record, false).EntryBytes + stored >
               kCdxLeafSpace;
  }

  // From the back, each run of old entries moves up once and the new entries go in below it.
  leaf.Keys.resize(total * length);
  leaf.Records.resize(total);
  char* keys = leaf.Keys.data();
  uint32_t* records = leaf.Records.data();
  size_t source = old_count, target = total;
  for (size_t t = added; t-- > 0;) {
    const size_t where = scratch.Where[t];
    const size_t moved = source - where;
    target -= moved;
    if (moved > 0) {
      std::memmove(keys + target * length, keys + where * length, moved * length);
      std::memmove(records + target, records + where, moved * sizeof(uint32_t));
    }
    source = where;
    --target;
    std::memcpy(keys + target * length, scratch.Taken[t].Key, length);
    records[target] = scratch.Taken[t].Record;
  }
  MarkDirty(file, leaf.Offset);
  ++file.Generation;

  const bool past_end = scratch.Where.back() == old_count;  // a new last entry
  scratch.Added.clear();
  if (overfull) {
    leaf.Stored = -1;
    if (!SplitNode(file, tag, leaf.Offset, past_end, scratch.Pieces, scratch.Added)) return false;
  } else {
    scratch.Reshaped = false;
    leaf.Stored = stored;
    leaf.MaxRecord = max_record;
  }
  if (!past_end && scratch.Added.empty()) return true;
  return FixUpwards(file, tag, path, leaf.Offset, past_end, scratch.Pieces, scratch.Added);
}

bool InsertNow(TCdxFile& file, TCdxTag& tag, std::string_view key, uint32_t record) {
  TPath path;
  TCdxNode* leaf = Descend(file, tag, key, record, false, true, path);
  if (leaf == nullptr) return false;
  TMergeScratch scratch;
  const TNewEntry entry{key.data(), record};
  return MergeIntoLeaf(file, tag, path, *leaf, &entry, 1, true, scratch);
}

// The path to the leaf right of the one `path` leads to, when that leaf is `right`:
// the lowest entry that has one after it moves on, and every level below takes its first
// child. False when the path does not lead there (then a walk from the root finds it).
bool NextLeafPath(TCdxFile& file, TCdxTag& tag, TPath& path, uint32_t right) {
  size_t level = path.size();
  while (level > 0) {
    const TCdxNode* node = LoadNode(file, tag, path.Steps[level - 1].Node);
    if (node == nullptr) return false;
    if (path.Steps[level - 1].Index + 1 < node->Count()) break;
    --level;
  }
  if (level == 0) return false;
  ++path.Steps[level - 1].Index;
  for (; level < path.size(); ++level) {
    const TCdxNode* node = LoadNode(file, tag, path.Steps[level - 1].Node);
    if (node == nullptr || node->IsLeaf()) return false;
    const uint32_t child = node->Children[path.Steps[level - 1].Index];
    path.Steps[level] = {child, 0};
  }
  const TCdxNode* parent = LoadNode(file, tag, path.back().Node);
  return parent != nullptr && !parent->IsLeaf() && parent->Children[path.back().Index] == right;
}

// The pending keys of a tag in (key, record) order.
void SortPending(const TCdxTag& tag, std::vector<TNewEntry>& entries) {
  const std::string& keys = tag.PendingKeys;
  const std::vector<uint32_t>& records = tag.PendingRecords;
  const size_t length = size_t(tag.KeyLength());
  const auto key_of = [&](uint32_t i) {
    return std::string_view(keys.data() + size_t(i) * length, length);
  };
  // Sorted by the first eight key bytes as one number, the rest compared only on a tie:
  // the sort then reads one small array instead of jumping through the key block.
  struct TOrder {
    uint64_t Prefix;
    uint32_t Index;
  };
  std::vector<TOrder> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) {
    uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(bytes, keys.data() + i * length, std::min<size_t>(length, 8));
    order[i] = {GetBe64(bytes), uint32_t(i)};
  }
  // A radix sort of the prefixes, a byte at a time from the last (a byte that is the same
  // in every key takes no pass): random keys would make a comparison sort mispredict
  // every other branch. Runs of one prefix are then sorted by whole key and record.
  // The counts of every byte are taken in one pass over the prefixes.
  std::vector<TOrder> spare(order.size());
  std::vector<std::array<uint32_t, 256>> counts(8);
  for (const TOrder& item : order) {
    for (size_t byte = 0; byte < 8; ++byte) ++counts[byte][(item.Prefix >> (8 * byte)) & 0xFF];
  }
  for (int byte = 0; byte < 8; ++byte) {
    std::array<uint32_t, 256>& count = counts[size_t(byte)];
    const int shift = 8 * byte;
    if (count[(order[0].Prefix >> shift) & 0xFF] == order.size()) continue;
    uint32_t start = 0;
    for (uint32_t& digit : count) {
      const uint32_t here = digit;
      digit = start;
      start += here;
    }
    for (const TOrder& item : order) spare[count[(item.Prefix >> shift) & 0xFF]++] = item;
    order.swap(spare);
  }
  const auto whole = [&](const TOrder& a, const TOrder& b) {
    return CompareCdxEntry(key_of(a.Index), records[a.Index], key_of(b.Index),
                           records[b.Index]) < 0;
  };
  for (size_t start = 0; start < order.size();) {
    size_t end = start + 1;
    while (end < order.size() && order[end].Prefix == order[start].Prefix) ++end;
    if (end - start > 1) std::sort(order.begin() + long(start), order.begin() + long(end), whole);
    start = end;
  }
  for (size_t i = 0; i < order.size(); ++i) {
    entries[i] = {keys.data() + size_t(order[i].Index) * length, records[order[i].Index]};
  }
}

// Puts the tag's pending keys into its tree, in (key, record) order.
bool MergePending(TCdxFile& file, TCdxTag& tag) {
  if (tag.PendingRecords.empty()) return true;
  // Read in place (nothing below adds pending keys) and emptied at the end, so that the
  // buffers keep their room for the next batch.
  const std::string& keys = tag.PendingKeys;
  const std::vector<uint32_t>& records = tag.PendingRecords;
  const size_t length = size_t(tag.KeyLength());
  const auto key_of = [&](uint32_t i) {
    return std::string_view(keys.data() + size_t(i) * length, length);
  };
  // Keys that arrive in order (a counter) need no sort.
  bool sorted = true;
  bool distinct = true;  // in order, and no two alike
  for (size_t i = 1; i < records.size() && sorted; ++i) {
    const int c = CompareCdxEntry(key_of(uint32_t(i - 1)), records[i - 1], key_of(uint32_t(i)),
                                  records[i]);
    sorted = c <= 0;
    distinct = distinct && c < 0;
  }
  std::vector<TNewEntry> entries(records.size());
  if (sorted) {
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = {keys.data() + i * length, records[i]};
  } else {
    distinct = false;
    SortPending(tag, entries);
  }
  // Each run of keys that belongs in one leaf goes in at once: a key belongs in the leaf
  // found for the first one while it sorts no later than that leaf's last entry, or while
  // that leaf is the last one (the leaf before ends below the first key). The walk from
  // the root is paid once per leaf, and a long run past the last leaf (keys in order)
  // fills new pages one after another.
  TMergeScratch scratch;
  TPath path;
  bool ok = true;
  TCdxNode* leaf = nullptr;
  for (size_t i = 0; i < entries.size() && ok;) {
    const std::string_view key(entries[i].Key, length);
    // Keys in no order fall a few to a leaf: the next run mostly goes into the leaf to the
    // right, reached from the path to this one without a walk from the root.
    TCdxNode* next = nullptr;
    if (leaf != nullptr && !scratch.Reshaped && leaf->Right != kCdxNoPage && !path.empty()) {
      const uint32_t right = leaf->Right;
      next = LoadNode(file, tag, right);
      if (next == nullptr) {
        ok = false;
        break;
      }
      const bool belongs = !next->Empty() && (next->Right == kCdxNoPage ||
                                               AtOrAfter(*next, next->Count() - 1, key,
                                                         entries[i].Record, false));
      if (!next->IsLeaf() || !belongs || !NextLeafPath(file, tag, path, right)) next = nullptr;
    }
    leaf = next != nullptr ? next : Descend(file, tag, key, entries[i].Record, false, true, path);
    if (leaf == nullptr) {
      ok = false;
      break;
    }
    size_t end = entries.size();
    if (leaf->Right != kCdxNoPage) {
      end = i + 1;
      if (!leaf->Empty()) {
        while (end < entries.size() &&
               AtOrAfter(*leaf, leaf->Count() - 1, std::string_view(entries[end].Key, length),
                         entries[end].Record, false)) {
          ++end;
        }
      }
    }
    ok = MergeIntoLeaf(file, tag, path, *leaf, entries.data() + i, end - i, distinct, scratch);
    i = end;
  }
  tag.PendingKeys.clear();
  tag.PendingRecords.clear();
  return ok;
}

}  // namespace

bool CdxInsert(TCdxFile& file, TCdxTag& tag, const std::string& key, uint32_t record) {
  if (key.size() != size_t(tag.KeyLength())) {
    return Fail(file, "key of " + std::to_string(key.size()) + " bytes for tag " + tag.Name);
  }
  // The directory is walked through a copy of its tag (no header offset): never pending.
  if (!file.DeferWrites || tag.HeaderOffset == 0) return InsertNow(file, tag, key, record);
  if (tag.PendingKeys.capacity() < file.PendingLimit) {
    // A whole batch's room at once: growing by doubling copies the keys again at every
    // step and leaves each step's old block behind.
    tag.PendingKeys.reserve(file.PendingLimit + key.size());
    tag.PendingRecords.reserve(file.PendingLimit / key.size() + 1);
  }
  tag.PendingKeys.append(key);
  tag.PendingRecords.push_back(record);
  ++file.Generation;
  if (tag.PendingKeys.size() < file.PendingLimit) return true;
  return MergePending(file, tag);
}

bool CdxRemove(TCdxFile& file, TCdxTag& tag, const std::string& key, uint32_t record,
               bool& removed) {
  removed = false;
  if (!MergePending(file, tag)) return false;
  TPath path;
  TCdxNode* leaf = Descend(file, tag, key, record, false, false, path);
  if (leaf == nullptr) return file.Problem.empty();
  const size_t index = LowerIndex(*leaf, key, record, false);
  if (index >= leaf->Count() || leaf->Key(index) != key || leaf->Records[index] != record) {
    return true;
  }
  CdxNodeErase(*leaf, index);
  leaf->Stored = -1;
  MarkDirty(file, leaf->Offset);
  ++file.Generation;
  removed = true;

  // A leaf that fits into its left neighbour under the same parent goes into it.
  if (!path.empty() && path.back().Index > 0 && !leaf->Empty()) {
    TCdxNode* parent = LoadNode(file, tag, path.back().Node);
    if (parent == nullptr) return false;
    const uint32_t left_offset = parent->Children[path.back().Index - 1];
    TCdxNode* left = LoadNode(file, tag, left_offset);
    if (left == nullptr) return false;
    if (left->IsLeaf() && left->Right == leaf->Offset) {
      const size_t left_count = left->Count();
      CdxNodeAppend(*left, *leaf, 0, leaf->Count());
      if (CdxLeafFits(*left, 0, left->Count(), tag.Pad())) {
        CdxNodeClear(*leaf);
        left->Stored = leaf->Stored = -1;
        MarkDirty(file, left_offset);
        CopyLast(*left, *parent, path.back().Index - 1);
        MarkDirty(file, path.back().Node);
      } else {
        CdxNodeTruncate(*left, left_count);
      }
    }
  }

  uint32_t child = leaf->Offset;
  for (size_t level = path.size(); level-- > 0;) {
    TCdxNode* parent = LoadNode(file, tag, path[level].Node);
    TCdxNode* node = LoadNode(file, tag, child);
    if (parent == nullptr || node == nullptr) return false;
    const size_t at = path[level].Index;
    if (node->Empty()) {
      if (!Unlink(file, tag, *node)) return false;
      FreePage(file, child);
      CdxNodeErase(*parent, at);
    } else if (!SameLast(*parent, at, *node)) {
      CopyLast(*node, *parent, at);
    } else {
      break;
    }
    MarkDirty(file, path[level].Node);
    child = path[level].Node;
  }
  return ShrinkRoot(file, tag);
}

bool CdxEntries(TCdxFile& file, TCdxTag& tag, std::vector<TCdxEntry>& entries) {
  entries.clear();
  TCdxCursor cursor;
  if (!CdxFirst(file, tag, cursor)) return false;
  while (cursor.Valid) {
    TCdxEntry entry;
    entry.Key = cursor.Key;
    entry.Record = cursor.Record;
    entries.push_back(std::move(entry));
    if (!CdxNext(file, tag, cursor)) return false;
  }
  return true;
}

bool CdxVerifyTag(TCdxFile& file, TCdxTag& tag) {
  if (!MergePending(file, tag)) return false;
  std::vector<std::vector<uint32_t>> levels;
  // Depth-first, children in entry order: each level's pages come out in key order.
  struct TVisit {
    uint32_t Offset;
    size_t Depth;
  };
  std::vector<TVisit> stack = {{tag.Header.Root, 0}};
  size_t visited = 0;
  while (!stack.empty()) {
    const TVisit visit = stack.back();
    stack.pop_back();
    if (++visited > PageCount(file) || visit.Depth >= size_t(kMaxDepth)) {
      return Fail(file, "tree does not end");
    }
    TCdxNode* node = LoadNode(file, tag, visit.Offset);
    if (node == nullptr) return false;
    if (node->IsRoot() != (visit.Depth == 0)) return Fail(file, PageText(visit.Offset) + ": root bit");
    if (levels.size() <= visit.Depth) levels.resize(visit.Depth + 1);
    levels[visit.Depth].push_back(visit.Offset);
    if (node->IsLeaf()) {
      if (!CdxLeafFits(*node, 0, node->Count(), tag.Pad())) {
        return Fail(file, PageText(visit.Offset) + ": leaf beyond its page");
      }
      continue;
    }
    if (node->Empty() || int(node->Count()) > CdxInteriorCapacity(tag.KeyLength())) {
      return Fail(file, PageText(visit.Offset) + ": interior key count");
    }
    // Cached pages stay where they are while others load: `node` stays valid.
    for (size_t i = 0; i < node->Count(); ++i) {
      TCdxNode* child = LoadNode(file, tag, node->Children[i]);
      if (child == nullptr) return false;
      if (child->Empty() || child->Key(child->Count() - 1) != node->Key(i) ||
          child->Records.back() != node->Records[i]) {
        return Fail(file, PageText(visit.Offset) + ": entry is not the last key of " +
                              PageText(node->Children[i]));
      }
    }
    for (size_t i = node->Count(); i-- > 0;) stack.push_back({node->Children[i], visit.Depth + 1});
  }
  for (size_t depth = 0; depth < levels.size(); ++depth) {
    const std::vector<uint32_t>& pages = levels[depth];
    for (size_t i = 0; i < pages.size(); ++i) {
      TCdxNode* node = LoadNode(file, tag, pages[i]);
      if (node == nullptr) return false;
      if (node->IsLeaf() != (depth + 1 == levels.size())) {
        return Fail(file, PageText(pages[i]) + ": leaf at the wrong depth");
      }
      const uint32_t left = i == 0 ? kCdxNoPage : pages[i - 1];
      const uint32_t right = i + 1 == pages.size() ? kCdxNoPage : pages[i + 1];
      if (node->Left != left || node->Right != right) {
        return Fail(file, PageText(pages[i]) + ": sibling pointers");
      }
    }
  }
  std::vector<TCdxEntry> entries;
  if (!CdxEntries(file, tag, entries)) return false;
  for (size_t i = 1; i < entries.size(); ++i) {
    if (CompareCdxEntry(entries[i - 1].Key, entries[i - 1].Record, entries[i].Key,
                        entries[i].Record) >= 0) {
      return Fail(file, "keys out of order");
    }
  }
  // The free list: bounded, inside the file, and apart from this tree.
  uint32_t free_page = file.Directory.FreeList;
  for (uint32_t steps = 0; free_page != 0 && free_page != kCdxNoPage; ++steps) {
    if (steps > PageCount(file) || !PageInFile(file, free_page)) {
      return Fail(file, "free list does not end inside the file");
    }
    for (const auto& level : levels) {
      if (std::find(level.begin(), level.end(), free_page) != level.end()) {
        return Fail(file, PageText(free_page) + " is free and in the tree");
      }
    }
    const TCdxCachedNode* cached = file.Cache.Find(free_page);
    if (cached != nullptr && cached->Free) {
      free_page = cached->NextFree;
    } else {
      uint8_t bytes[4];
      if (!ReadBytes(file, free_page, bytes, 4)) return false;
      free_page = GetLe32(bytes);
    }
  }
  return true;
}

bool CdxBuildTag(TCdxFile& file, TCdxTag& tag, const std::vector<TCdxEntry>& entries) {
  // The entries replace whatever the tag held, pending keys included.
  tag.PendingKeys.clear();
  tag.PendingRecords.clear();
  if (file.Interrupted) {
    // A change cut short may have left a tree that points at pages never written, and a
    // free list that names pages in use: neither is walked, and their pages stay unused.
    file.Directory.FreeList = 0;
    file.DirectoryDirty = true;
  } else {
    std::vector<uint32_t> old_pages;
    if (!TreePages(file, tag, tag.Header.Root, 0, old_pages)) return false;
    for (const uint32_t page : old_pages) FreePage(file, page);
  }
  ++file.Generation;

  // Leaves filled in order, then each level above from the last keys of the one below.
  std::vector<uint32_t> level;  // the nodes made one level down
  std::vector<uint32_t> made;
  size_t i = 0;
  do {
    uint32_t offset = 0;
    if (!AllocatePage(file, tag, offset)) return false;
    TCdxNode& leaf = file.Cache[offset].Node;
    leaf.Offset = offset;
    leaf.Attributes = kCdxNodeLeaf;
    uint32_t max_record = 0;
    int stored = 0;
    while (i < entries.size()) {
      const std::string_view prev = leaf.Empty() ? std::string_view() : leaf.Key(leaf.Count() - 1);
      const int suffix = CdxStoredSuffix(prev, entries[i].Key, tag.KeyLength(), tag.Pad());
      const uint32_t records = std::max(max_record, entries[i].Record);
      const TCdxLeafLayout layout = CdxLeafLayout(tag.KeyLength(), records, false);
      if (!leaf.Empty() &&
          int(leaf.Count() + 1) * layout.EntryBytes + stored + suffix > kCdxLeafSpace) {
        break;
      }
      CdxNodeInsert(leaf, leaf.Count(), entries[i].Key, entries[i].Record, 0);
      max_record = records;
      stored += suffix;
      ++i;
    }
    made.push_back(offset);
  } while (i < entries.size());

  for (;;) {
    for (size_t n = 0; n < made.size(); ++n) {
      TCdxNode& node = file.Cache[made[n]].Node;
      node.Left = n == 0 ? kCdxNoPage : made[n - 1];
      node.Right = n + 1 == made.size() ? kCdxNoPage : made[n + 1];
    }
    if (made.size() == 1) break;
    level.clear();
    for (const uint32_t offset : made) level.push_back(offset);
    made.clear();
    const size_t capacity = size_t(CdxInteriorCapacity(tag.KeyLength()));
    for (size_t start = 0; start < level.size(); start += capacity) {
      uint32_t offset = 0;
      if (!AllocatePage(file, tag, offset)) return false;
      TCdxNode& node = file.Cache[offset].Node;
      node.Offset = offset;
      node.Attributes = 0;
      for (size_t n = start; n < std::min(level.size(), start + capacity); ++n) {
        InsertLast(file.Cache[level[n]].Node, node, node.Count());
      }
      made.push_back(offset);
    }
  }
  TCdxNode& root = file.Cache[made[0]].Node;
  root.Attributes = uint16_t(root.Attributes | kCdxNodeRoot);
  tag.Header.Root = made[0];
  tag.HeaderDirty = true;
  return true;
}

}  // namespace zorva
