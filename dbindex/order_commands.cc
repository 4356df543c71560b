/*
 * Carries out the index commands on the current work area: choosing the controlling tag, seeking a
 * key, opening and closing index files, reporting the order in use, and building tags. They share
 * the area's TAreaIndexes, where OrderFile and OrderTag are positions in the file and tag lists,
 * so code that inserts or erases in those lists must shift them too. Seek places the cursor first
 * and then brings the record buffer to it, while SetOrder, Reindex and IndexOn keep the record and
 * move the cursor to it. Building needs exclusive use, single-user mode or a whole-file lock.
 */
#include "dbindex/order_commands.h"

#include <algorithm>

#include "dbf4/records.h"
#include "dbflow/areas.h"
#include "dbflow/command_steps.h"
#include "dbflow/locks.h"
#include "dbflow/navigation.h"
#include "dbindex/index_manager.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/strings.h"

namespace zorva {

namespace {

constexpr uint16_t kIndexNotOpen = 221;
constexpr uint16_t kCorruptedIndex = 222;
constexpr uint8_t kStructuralIndexFlag = 0x01;
// Used both as the index into the header held in memory and as the seek position in the table
// file, so the two copies of the flag byte stay in step.
constexpr int kTableFlagsOffset = 28;

// Upper case and trimmed, so that tag names given in different case or with outer blanks compare
// equal.
std::string TagNameOf(std::string_view name) { return UpperText(TrimBoth(name)); }

// The controlling tag, or null after reporting 221 naming the command.
TCdxTag* ControllingTag(TAreaIndexes*& state, TOpenIndex*& index, std::string_view command) {
  // The pointers handed back lead into the area's own lists; they go stale once a file or tag is
  // added or removed.
  state = CurrentIndexes();
  if (state == nullptr || state->OrderFile < 0) {
    ReportError(kIndexNotOpen, "No index order is set: " + AreaTableName() + " [" +
                                   std::string(command) + "]");
    return nullptr;
  }
  index = state->Files[size_t(state->OrderFile)].get();
  return &index->Cdx.Tags[size_t(state->OrderTag)];
}

// Index changes of a shared table need the whole file: other processes' keys move too.
bool MayRebuild(std::string_view command) {
  const TWorkArea* area = CurrentWorkArea();
  // LockState is looked at last: an exclusive area or single-user mode needs no lock. The area is
  // not tested for null, so callers check for a table first.
  if (area->Exclusive || !MultiUser || area->LockState == LockWholeFile) return true;
  ReportError(kFileMustBeLocked, "File must be locked to " + std::string(command) + ": " +
                                     area->Table.FileName.str() + " [" +
                                     UpperText(command) + "]");
  return false;
}

// Moves the area to record n of the controlling tag's cursor, on to the first visible one.
void PositionOnCursor(TAreaIndexes& state, TOpenIndex& index, TCdxTag& tag) {
  TDbfTable& table = CurrentWorkArea()->Table;
  for (;;) {
    // This is also how the walk ends. An invalid cursor, or a key naming record 12 in a table of
    // 10, puts the area at end of file and marks the cursor invalid.
    if (!state.Cursor.Valid || state.Cursor.Record < 1 ||
        state.Cursor.Record > uint32_t(table.RecordCount)) {
      GoEofRecord();
      state.Cursor.Valid = false;
      state.AtEnd = true;
      return;
    }
    GetDbfRecord(table, int32_t(state.Cursor.Record));
    if (DbStatus != 0) return;
    LoadAreaBuffer();
    // Visibility is tested after the load, since the record has to be in the buffer to be judged.
    if (RecordVisible()) return;
    // A false result is taken as damage, not as the end of the keys; the end shows as an invalid
    // cursor at the top of the loop.
    if (!CdxNext(index.Cdx, tag, state.Cursor)) {
      ReportIndexProblem(index, tag.Name);
      return;
    }
  }
}

}  // namespace

void SetOrder(std::string_view name) {
  DbStatus = 0;
  if (NoDatabaseInUse("SetOrder")) return;
  const std::string wanted = TagNameOf(name);
  TAreaIndexes* state = CurrentIndexes();
  if (wanted.empty()) {
    // Back to natural order; the files stay open and their tags are still kept up.
    if (state != nullptr) state->OrderFile = state->OrderTag = -1;
    return;
  }
  if (state != nullptr) {
    // When two open files hold a tag of the same name, the one earlier in the list wins.
    for (size_t f = 0; f < state->Files.size(); ++f) {
      const auto& tags = state->Files[f]->Cdx.Tags;
      for (size_t t = 0; t < tags.size(); ++t) {
        if (UpperText(tags[t].Name) != wanted) continue;
        state->OrderFile = int(f);
        state->OrderTag = int(t);
        SyncCursorToRecord(*state);
        return;
      }
    }
  }
  ReportError(kIndexNotOpen, "Tag " + wanted + " not found: " + AreaTableName() + " [SetOrder]");
}

void Seek(std::string_view text) {
  DbStatus = 0;
  if (NoDatabaseInUse("Seek")) return;
  TAreaIndexes* state = nullptr;
  TOpenIndex* index = nullptr;
  TCdxTag* tag = ControllingTag(state, index, "Seek");
  if (tag == nullptr) return;
  // Cleared before the steps that can fail, so a rejected value or a damaged file does not leave
  // an earlier hit standing.
  state->Found = false;
  std::string key;
  if (!CdxSeekKey(text, tag->Type, tag->KeyLength(), tag->NullPrefix(), key)) {
    ReportError(kInvalidParameter, "Seek value \"" + std::string(text) + "\" does not suit tag " +
                                       tag->Name + ": " + AreaTableName() + " [Seek]");
    return;
  }
  bool found = false;
  if (!BeginCdxOperation(index->Cdx) || !CdxSeek(index->Cdx, *tag, key, state->Cursor, found)) {
    ReportIndexProblem(*index, tag->Name);
    return;
  }
  // Without SoftSeek a miss drops the cursor, which makes PositionOnCursor go to end of file; with
  // it, the place the search reached is kept.
  if (!found && !SoftSeek) state->Cursor.Valid = false;
  PositionOnCursor(*state, *index, *tag);
  if (DbStatus != 0) return;
  // Tested again because PositionOnCursor may have stepped over hidden records to a different key.
  // The comparison covers just the length of the sought key, so "SMI" matches a stored "SMITH" but
  // not "SNOW".
  state->Found = state->Cursor.Valid &&
                 std::string_view(state->Cursor.Key).substr(0, key.size()) == key;
  // Reached when the key was in the tag but its records were hidden and the walk stopped on a
  // later key: without SoftSeek that counts as a miss and ends at end of file.
  if (!state->Found && !SoftSeek && state->Cursor.Valid) {
    GoEofRecord();
    state->Cursor.Valid = false;
    state->AtEnd = true;
  }
  SyncRelations();
}

bool Found() {
  const TAreaIndexes* state = CurrentIndexes();
  return state != nullptr && state->Found;
}

void SetIndex(std::string_view name) {
  DbStatus = 0;
  if (NoDatabaseInUse("SetIndex")) return;
  const std::string text = TrimBoth(name);
  if (text.empty()) {
    TAreaIndexes* state = CurrentIndexes();
    if (state == nullptr) return;
    // The order is dropped before its file is closed, or OrderFile would point at a removed or
    // different file.
    if (state->OrderFile >= 0 && !state->Files[size_t(state->OrderFile)]->Production) {
      state->OrderFile = state->OrderTag = -1;
    }
    // Runs from the back, so an erase does not move the entries still to be visited.
    for (size_t f = state->Files.size(); f-- > 0;) {
      if (state->Files[f]->Production) continue;
      CloseCdxFile(state->Files[f]->Cdx);
      state->Files.erase(state->Files.begin() + long(f));
      // Files behind the erased one move down by one: with the order in file 1, closing file 0
      // makes it file 0.
      if (state->OrderFile > int(f)) --state->OrderFile;
    }
    return;
  }
  const std::string path = AddDefaultExt(ExpandPath(text).str(), "CDX").str();
  if (TAreaIndexes* state = CurrentIndexes()) {
    for (const auto& index : state->Files) {
      if (index->Cdx.Name == path) return;  // already open
    }
  }
  OpenIndexForArea(path, false);
}

int32_t OrdKeyCount() {
  if (NoDatabaseInUse("OrdKeyCount")) return 0;
  TAreaIndexes* state = CurrentIndexes();
  // In natural order the answer is the record count. With a tag it is the number of keys, which
  // leaves out records its FOR clause excludes, and 0 also stands for an index that could not be
  // read.
  if (state == nullptr || state->OrderFile < 0) return CurrentWorkArea()->Table.RecordCount;
  TOpenIndex& index = *state->Files[size_t(state->OrderFile)];
  TCdxTag& tag = index.Cdx.Tags[size_t(state->OrderTag)];
  std::vector<TCdxEntry> entries;
  if (!BeginCdxOperation(index.Cdx) || !CdxEntries(index.Cdx, tag, entries)) {
    ReportIndexProblem(index, tag.Name);
    return 0;
  }
  return int32_t(entries.size());
}

std::string OrdName() {
  if (NoDatabaseInUse("OrdName")) return {};
  TAreaIndexes* state = CurrentIndexes();
  if (state == nullptr || state->OrderFile < 0) return {};
  return state->Files[size_t(state->OrderFile)]->Cdx.Tags[size_t(state->OrderTag)].Name;
}

std::string OrdKey() {
  if (NoDatabaseInUse("OrdKey")) return {};
  TAreaIndexes* state = CurrentIndexes();
  if (state == nullptr || state->OrderFile < 0) return {};
  return state->Files[size_t(state->OrderFile)]
      ->Cdx.Tags[size_t(state->OrderTag)]
      .Header.KeyExpression;
}

std::string OrdKeyVal() {
  if (NoDatabaseInUse("OrdKeyVal")) return {};
  TAreaIndexes* state = CurrentIndexes();
  if (state == nullptr || state->OrderFile < 0) return {};
  const TDbfTable& table = CurrentWorkArea()->Table;
  if (table.Eof || table.CurrentRecord < 1 || table.CurrentRecord > table.RecordCount) return {};
  TOpenIndex& index = *state->Files[size_t(state->OrderFile)];
  const size_t t = size_t(state->OrderTag);
  const TCdxTag& tag = index.Cdx.Tags[t];
  std::string key;
  if (index.Keys[t].Key != nullptr) {
    std::vector<uint8_t> scratch;
    // The key is computed from the record as it now stands in memory, not read from the index.
    // FileFormImage may place its result in scratch, which therefore has to live through this
    // call.
    if (!RecordKey(index, t, table, FileFormImage(table, scratch), table.CurrentRecord, key)) {
      return {};
    }
  } else if (state->Cursor.Valid && state->Cursor.Record == uint32_t(table.CurrentRecord)) {
    // With no compiled key the stored one serves, provided the cursor stands on this very record.
    key = state->Cursor.Key;
  } else {
    return {};
  }
  return CdxKeyText(key, tag.Type, tag.NullPrefix());
}

void Reindex() {
  DbStatus = 0;
  if (NoDatabaseInUse("Reindex")) return;
  TAreaIndexes* state = CurrentIndexes();
  if (state == nullptr || !MayRebuild("reindex")) return;
  TDbfTable& table = CurrentWorkArea()->Table;
  // Taken before the rebuild so that records appended by other processes get keys as well.
  RefreshRecordCount();
  for (auto& index : state->Files) {
    // Declared inside the loop, so a file's writer lock is given back before the next file is
    // taken.
    TIndexChange change(*index);
    if (!change.Begun()) return;
    bool ok = true;
    for (size_t t = 0; t < index->Cdx.Tags.size() && ok; ++t) {
      // Tags that cannot be computed are passed over and keep the keys they have.
      if (index->Keys[t].Usable) ok = RebuildTag(*index, t, table);
    }
    // Written now, exclusive or not: a rebuild is worth keeping at once.
    if (!ok || !FlushCdxFile(index->Cdx)) {
      ReportIndexProblem(*index, "");
      return;
    }
  }
  SyncCursorToRecord(*state);
}

void IndexOn(std::string_view expression, std::string_view tag_name,
             std::string_view for_expression, bool unique, bool descending) {
  DbStatus = 0;
  if (NoDatabaseInUse("IndexOn")) return;
  TWorkArea* area = CurrentWorkArea();
  TDbfTable& table = area->Table;
  const std::string name = TagNameOf(tag_name);
  const std::string context = " [IndexOn(" + name + ")] " + table.FileName.str();
  if (name.empty() || name.size() > size_t(kCdxTagNameLength) ||
      name.find(' ') != std::string::npos) {
    ReportError(kInvalidParameter, "Tag name \"" + name + "\" is not 1 to 10 characters" + context);
    return;
  }
  if (descending) {
    ReportError(kInvalidParameter, "Descending tags are not supported" + context);
    return;
  }
  const std::string key_text = TrimBoth(expression);
  const std::string for_text = TrimBoth(for_expression);
  if (!CdxExpressionsFit(key_text, for_text)) {
    ReportError(kInvalidParameter, "Key and FOR expressions are too long" + context);
    return;
  }
  if (!MayRebuild("index")) return;
  // Compiled here to check the text and learn the key's kind and width; CompileTagKeys compiles it
  // again for the tag itself.
  TExpressionPtr key = CompileExpression(key_text, table);
  if (key == nullptr) return;
  if (!for_text.empty()) {
    TExpressionPtr filter = CompileExpression(for_text, table);
    if (filter == nullptr) return;
    if (ExpressionKind(*filter) != TValueKind::Logical) {
      ReportError(kInvalidParameter, "FOR expression is not logical: " + for_text + context);
      return;
    }
  }
  int key_length = ExpressionWidth(*key);
  const TValueKind kind = ExpressionKind(*key);
  // Numbers and dates are stored as 8 bytes whatever their display width, so a numeric expression
  // 12 wide still gives a key length of 8.
  if (kind == TValueKind::Numeric || kind == TValueKind::Date) key_length = 8;
  if (kind == TValueKind::Logical) key_length = 1;
  if (key_length < 1 || key_length > kCdxMaxKeyLength) {
    ReportError(kInvalidParameter, "Key length " + std::to_string(key_length) +
                                       " is outside 1 to 240: " + key_text + context);
    return;
  }

  TAreaIndexes& state = CurrentIndexesMade();
  auto production = std::find_if(state.Files.begin(), state.Files.end(),
                                 [](const auto& index) { return index->Production; });
  if (production == state.Files.end()) {
    auto index = std::make_unique<TOpenIndex>();
    index->Production = true;
    const std::string path = ReplaceExt(ResolveFileName(table.FileName.str(), table.FileName.str()), "CDX").str();
    const uint8_t saved_mode = FileOpenMode;
    // FileOpenMode is a global, borrowed so that the index opens in the table's mode and put back
    // before the result is looked at.
    FileOpenMode = table.File.Mode;
    const bool created = CreateCdxFile(index->Cdx, path, area->Exclusive);
    FileOpenMode = saved_mode;
    if (!created) {
      CloseCdxFile(index->Cdx);
      ReportError(kCorruptedIndex, path + ": " + index->Cdx.Problem + context);
      return;
    }
    // The table says it has a production index only once that index exists.
    table.Header[kTableFlagsOffset] |= kStructuralIndexFlag;
    SeekFile(table.File, kTableFlagsOffset);
    BlockWrite(table.File, &table.Header[kTableFlagsOffset], 1);
    if (const uint16_t status = IOResult()) {
      CloseCdxFile(index->Cdx);
      ReportError(status, "File:  " + table.FileName.str() + context);
      return;
    }
    state.Files.insert(state.Files.begin(), std::move(index));
    // The production index goes in at the front, so an order in file 0 is now in file 1.
    if (state.OrderFile >= 0) ++state.OrderFile;
    // The insert made the old iterator invalid.
    production = state.Files.begin();
  }
  TOpenIndex& index = **production;
  for (const TCdxTag& tag : index.Cdx.Tags) {
    if (tag.Name == name) {
      ReportError(kInvalidParameter, "Tag " + name + " already exists" + context);
      return;
    }
  }
  TCdxHeader header;
  header.KeyLength = uint16_t(key_length);
  header.Options = uint8_t(kCdxCompact | kCdxCompound | (unique ? kCdxUnique : 0) |
                           (for_text.empty() ? 0 : kCdxHasFor));
  header.KeyExpression = key_text;
  header.ForExpression = for_text;
  size_t t = 0;
  const TCdxKeyType type = kind == TValueKind::Character ? TCdxKeyType::Character
                           : kind == TValueKind::Date    ? TCdxKeyType::Date
                           : kind == TValueKind::Logical ? TCdxKeyType::Logical
                                                         : TCdxKeyType::Double;
  RefreshRecordCount();
  // Lives to the end of the function, so in a shared area no other process writes between adding
  // the tag and filling it.
  TIndexChange change(index);
  if (!change.Begun()) return;
  if (!AddCdxTag(index.Cdx, name, header, type, t)) {
    ReportIndexProblem(index, name);
    return;
  }
  // AddCdxTag keeps the tags in name order: the compiled keys follow.
  index.Keys.insert(index.Keys.begin() + long(t), TIndexTagKeys());
  CompileTagKeys(index, t, table);
  // A tag added at or before the controlling one pushes it along: order tag 2 with the new tag at
  // 1 becomes 3. This matters when the rebuild below fails and the old order stays in force.
  if (state.OrderFile >= 0 && state.Files[size_t(state.OrderFile)].get() == &index &&
      state.OrderTag >= int(t)) {
    ++state.OrderTag;
  }
  if (!RebuildTag(index, t, table) || !FlushCdxFile(index.Cdx)) {
    ReportIndexProblem(index, name);
    return;
  }
  // The new tag takes control once its keys are written.
  state.OrderFile = int(production - state.Files.begin());
  state.OrderTag = int(t);
  SyncCursorToRecord(state);
}

}  // namespace zorva
