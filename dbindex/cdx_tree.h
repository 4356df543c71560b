// One compound index file and the B+trees of its tags: opening and creating the file, the
// tag directory, walking and searching a tag, inserting and removing keys with page splits,
// merges and the free-page list, and rebuilding a tag in bulk.
//
// Pages are decoded once into a cache. A file held exclusively keeps changed pages there
// until FlushCdxFile (the index layer flushes at the end of each command that changed the
// file in a shared area, at close, and when the cache grows large); a shared file re-reads
// the change counter at offset 8 at the start of each operation and drops its cache when
// another process changed the file.
//
// Every function returns false with TCdxFile::Problem set when the file is damaged: a page
// outside the file, a count or length beyond a page, keys out of order, a walk that does not
// end. Nothing is read past a page and every walk is bounded by the file's page count.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "dbindex/cdx_keys.h"
#include "dbindex/cdx_pages.h"
#include "support/files.h"

namespace zorva {

// Pending keys of one tag go into its tree once they take this many bytes (131,072 keys of
// 16 bytes). Each batch of keys in no order touches most leaves, so fewer, larger batches
// cost less (measured: 2 MiB took 0.89 of the time 1 MiB took over 1,000,000 random names,
// 4 and 8 MiB no less), for 2 MiB more memory per tag while an exclusive area appends.
constexpr size_t kCdxPendingBytes = 2 * 1024 * 1024;

struct TCdxTag {
  std::string Name;  // upper case, without the pad
  uint32_t HeaderOffset = 0;
  TCdxHeader Header;
  TCdxKeyType Type = TCdxKeyType::Character;
  // Keys are in unsigned byte order: the tag can be searched and kept up to date. False for
  // a named collation or a descending tag, whose key bytes this engine cannot produce.
  bool MachineOrder = true;
  bool HeaderDirty = false;
  // Keys inserted into a tag of a file that defers its writes wait here (flat, KeyLength
  // bytes each, with their records) until the tag is next read or the file is flushed.
  // Put in then in key order, they walk down neighbouring paths that stay in the
  // processor's caches, where keys arriving in no order would each miss on every level.
  std::string PendingKeys;
  std::vector<uint32_t> PendingRecords;
  uint8_t Pad() const { return CdxKeyPad(Type); }
  int KeyLength() const { return Header.KeyLength; }
  bool NullPrefix() const { return (Header.Options & kCdxNullPrefix) != 0; }
};

// The flags come first: a lookup tests Free and then reads the node's fields, all in the
// object's first cache lines.
struct TCdxCachedNode {
  bool Dirty = false;
  bool Free = false;  // on the free list: written as a free page, Node unused
  uint8_t Pad = 0;    // of the tag the page belongs to: how it is encoded
  int KeyLength = 0;
  uint32_t NextFree = 0;
  TCdxNode Node;
};

// Decoded pages by page number: a lookup is one index, not a hash probe.
class TCdxPageCache {
 public:
  TCdxCachedNode* Find(uint32_t offset) {
    const size_t page = offset / kCdxPageSize;
    return page < pages_.size() ? pages_[page].get() : nullptr;
  }
  // The page's entry, made empty when it is not there.
  TCdxCachedNode& operator[](uint32_t offset) {
    const size_t page = offset / kCdxPageSize;
    if (page >= pages_.size()) pages_.resize(page + 1);
    if (pages_[page] == nullptr) {
      pages_[page] = std::make_unique<TCdxCachedNode>();
      ++count_;
    }
    return *pages_[page];
  }
  void clear() {
    pages_.clear();
    count_ = 0;
  }
  size_t size() const { return count_; }
  template <typename F>
  void ForEach(F&& f) const {
    for (size_t page = 0; page < pages_.size(); ++page) {
      if (pages_[page] != nullptr) f(uint32_t(page * kCdxPageSize), *pages_[page]);
    }
  }

 private:
  std::vector<std::unique_ptr<TCdxCachedNode>> pages_;
  size_t count_ = 0;
};

struct TCdxFile {
  TCdxFile() = default;
  // A file still open when its owner goes (an error raised on the way) is closed without
  // writing: its update mark stays, so the next open rebuilds what was pending.
  ~TCdxFile();
  TCdxFile(const TCdxFile&) = delete;
  TCdxFile& operator=(const TCdxFile&) = delete;

  TFile File;
  std::string Name;
  bool Writable = false;
  bool DeferWrites = false;
  int64_t Size = 0;
  TCdxHeader Directory;
  bool DirectoryDirty = false;
  std::vector<TCdxTag> Tags;  // in directory order (ascending names)
  TCdxPageCache Cache;
  // The file's update mark: set on disk before the first page of a change is written and
  // cleared once every page is, so a process that ended in between leaves it behind.
  bool MarkSet = false;
  bool Interrupted = false;  // found set at open: the trees may miss changes
  // Changes whenever a tree changes shape or content: cursors of an older generation find
  // their place again by key.
  uint32_t Generation = 0;
  std::string Problem;
};

// A place in one tag: the entry Index of leaf page Leaf, and that entry's key and record.
struct TCdxCursor {
  bool Valid = false;
  uint32_t Leaf = 0;
  size_t Index = 0;
  std::string Key;
  uint32_t Record = 0;
  uint32_t Generation = 0;
  int Direction = 0;  // of the page steps counted in Steps
  uint32_t Steps = 0;
};

// Opens an existing file under FileOpenMode and reads its directory and tag headers.
bool OpenCdxFile(TCdxFile& file, const std::string& path, bool writable, bool defer_writes);
// Creates an empty file (no tags).
bool CreateCdxFile(TCdxFile& file, const std::string& path, bool defer_writes);
// Writes what is pending and closes; the file is closed even when writing fails.
bool CloseCdxFile(TCdxFile& file);
// Writes every changed page and header, then the change counter one higher.
bool FlushCdxFile(TCdxFile& file);
// At the start of each operation: drops a cache that has grown large (writing it first) and,
// for a shared file another process changed, re-reads the tag roots.
bool BeginCdxOperation(TCdxFile& file);
// Sets the update mark on disk (once until the next complete flush).
bool MarkCdxChanging(TCdxFile& file);
// Reads whether the update mark is set on disk now.
bool CdxReadMark(TCdxFile& file, bool& set);

// Whether pages or headers wait to be written.
bool CdxFileDirty(const TCdxFile& file);

// Adds an empty tag (its header pages and an empty root leaf) and its directory entry.
bool AddCdxTag(TCdxFile& file, const std::string& name, const TCdxHeader& header,
               TCdxKeyType type, size_t& index);

bool CdxFirst(TCdxFile& file, TCdxTag& tag, TCdxCursor& cursor);
bool CdxLast(TCdxFile& file, TCdxTag& tag, TCdxCursor& cursor);
// Moves on by one entry; Valid false past the end (the cursor keeps its key).
bool CdxNext(TCdxFile& file, TCdxTag& tag, TCdxCursor& cursor);
bool CdxPrevious(TCdxFile& file, TCdxTag& tag, TCdxCursor& cursor);
// The first entry whose key begins with `prefix` or sorts after it; `found` when it begins
// with it.
bool CdxSeek(TCdxFile& file, TCdxTag& tag, std::string_view prefix, TCdxCursor& cursor,
             bool& found);
// The first entry at or after (key, record).
bool CdxLowerBound(TCdxFile& file, TCdxTag& tag, std::string_view key, uint32_t record,
                   TCdxCursor& cursor);

// Inserts (key, record); an entry already present is left as it is. In a file that defers
// its writes the entry may wait in the tag's pending keys: every other function here puts
// them into the tree first.
bool CdxInsert(TCdxFile& file, TCdxTag& tag, const std::string& key, uint32_t record);
// Removes (key, record); `removed` tells whether it was there.
bool CdxRemove(TCdxFile& file, TCdxTag& tag, const std::string& key, uint32_t record,
               bool& removed);
// Every entry in order (bounded walk of the leaf chain).
bool CdxEntries(TCdxFile& file, TCdxTag& tag, std::vector<TCdxEntry>& entries);
// Checks what a reader relies on, page by page: every interior entry is the last key and
// record of its child, all leaves at one depth, each level one sibling chain in key order,
// every leaf within its page, and no page both in the tree and on the free list. False with
// Problem set at the first violation.
bool CdxVerifyTag(TCdxFile& file, TCdxTag& tag);

// Replaces the tag's tree by one built from `entries` (sorted, unique); the old pages go to
// the free list.
bool CdxBuildTag(TCdxFile& file, TCdxTag& tag, const std::vector<TCdxEntry>& entries);

}  // namespace zorva
