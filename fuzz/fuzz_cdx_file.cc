// A compound index file made of arbitrary bytes: opening it, walking every tag both ways,
// seeking, checking its pages, and inserting and removing keys must end in a clean result
// or a clean problem, never a read past a page or a walk that does not end.
#include <vector>

#include "dbindex/cdx_tree.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva;
  fuzzing::StartOnce();
  if (!fuzzing::WriteScratch(data, size)) return 0;
  FileOpenMode = 66;
  TCdxFile file;
  if (!OpenCdxFile(file, fuzzing::ScratchPath(), true, true)) {
    CloseCdxFile(file);
    return 0;
  }
  const TCdxKeyType types[] = {TCdxKeyType::Character, TCdxKeyType::Integer,
                               TCdxKeyType::Double, TCdxKeyType::Logical};
  size_t n = 0;
  for (TCdxTag& tag : file.Tags) {
    tag.Type = types[n++ % 4];
    std::vector<TCdxEntry> entries;
    if (!CdxEntries(file, tag, entries)) continue;
    TCdxCursor cursor;
    if (CdxLast(file, tag, cursor)) {
      while (cursor.Valid && CdxPrevious(file, tag, cursor)) {
      }
    }
    bool found = false;
    for (size_t i = 0; i < entries.size() && i < 8; ++i) {
      CdxSeek(file, tag, entries[i].Key, cursor, found);
    }
    if (!CdxVerifyTag(file, tag) || !tag.MachineOrder) continue;
    // Upkeep on a tree that passed the checks: a few keys in, some out again.
    std::string key(size_t(tag.KeyLength()), 'k');
    for (uint32_t r = 1; r <= 40; ++r) {
      key[0] = char('a' + r % 26);
      if (!CdxInsert(file, tag, key, r)) break;
    }
    bool removed = false;
    for (size_t i = 0; i < entries.size() && i < 40; i += 2) {
      if (!CdxRemove(file, tag, entries[i].Key, entries[i].Record, removed)) break;
    }
    CdxVerifyTag(file, tag);
  }
  CloseCdxFile(file);
  return 0;
}
