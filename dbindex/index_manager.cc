#include "dbindex/index_manager.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "dbf4/formats.h"
#include "dbf4/records.h"
#include "dbflow/command_steps.h"
#include "dbflow/hooks.h"
#include "dbflow/locks.h"
#include "support/code_pages.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/strings.h"

namespace zorva {

namespace {

constexpr uint16_t kCorruptedIndex = 222;
constexpr uint16_t kIndexVersionMismatch = 223;
constexpr uint8_t kStructuralIndexFlag = 0x01;
constexpr int kTableFlagsOffset = 28;
// The byte whose lock says a process is changing the index file: past the last byte any
// page can reach, so it never meets a lock another program takes on the file's contents.
constexpr uint32_t kIndexWriterLockByte = 0xFFFFFFFF;

std::array<std::unique_ptr<TAreaIndexes>, MaxWorkArea + 1> area_indexes;

// The writer lock of an index file, waited for at most IndexLockWaitMilliseconds; 0 or the
// status of the last attempt.
uint16_t TakeWriterLock(TCdxFile& file) {
  const uint32_t start = TickCount();
  for (;;) {
    const uint16_t status = LockFileRange(file.File.Handle, kIndexWriterLockByte, 1);
    if (status == 0) return 0;
    if (status != kLockViolation || TickCount() - start >= IndexLockWaitMilliseconds) {
      return status;
    }
    SleepMilliseconds(1);
  }
}

void ReleaseWriterLock(TCdxFile& file) {
  UnlockFileRange(file.File.Handle, kIndexWriterLockByte, 1);
}

int32_t PastLast(const TDbfTable& table) {
  return table.RecordCount < std::numeric_limits<int32_t>::max() ? table.RecordCount + 1
                                                                 : table.RecordCount;
}

TCdxKeyType KeyTypeFor(TValueKind kind, int key_length, bool null_prefix) {
  const int value_length = key_length - (null_prefix ? 1 : 0);
  switch (kind) {
    case TValueKind::Character:
      return TCdxKeyType::Character;
    case TValueKind::Numeric:
      return value_length == 4 ? TCdxKeyType::Integer : TCdxKeyType::Double;
    case TValueKind::Date:
      return TCdxKeyType::Date;
    case TValueKind::Logical:
      return TCdxKeyType::Logical;
  }
  return TCdxKeyType::Character;
}

// Reads record n as the file holds it (record hooks undone, no code-page translation).
bool ReadFileRecord(TDbfTable& table, int32_t n, std::vector<uint8_t>& record) {
  record.resize(table.RecordLength);
  SeekFile(table.File, RecordPosition(table, n));
  uint32_t transferred = 0;
  BlockReadAhead(table.File, record.data(), table.RecordLength, transferred);
  if (IOResult() != 0 || transferred != table.RecordLength) return false;
  if (table.ReadHook != nullptr && table.RecordLength > 1) {
    table.ReadHook(record.data() + 1, table.RecordLength - 1);
  }
  return true;
}

// Every usable tag of every file, for upkeep: calls f(index, tag number).
template <typename F>
void ForEachUsableTag(TAreaIndexes& state, F&& f) {
  for (auto& index : state.Files) {
    for (size_t t = 0; t < index->Cdx.Tags.size(); ++t) {
      if (index->Keys[t].Usable) f(*index, t);
    }
  }
}

// A change to the table reaches a tag this engine cannot keep up to date: said once per
// change, so that the stale tag is never silent.
void ReportUnkeptTags(TAreaIndexes& state, const TDbfTable& table) {
  for (auto& index : state.Files) {
    for (size_t t = 0; t < index->Cdx.Tags.size(); ++t) {
      if (index->Keys[t].Usable) continue;
      ReportError(kIndexVersionMismatch, "Tag " + index->Cdx.Tags[t].Name + " of " +
                                             index->Cdx.Name + " cannot be kept up to date (" +
                                             index->Keys[t].Why + "): " + table.FileName.str());
      return;
    }
  }
}


TCdxTag* OrderTagOf(TAreaIndexes& state, TOpenIndex*& index) {
  if (state.OrderFile < 0) return nullptr;
  index = state.Files[size_t(state.OrderFile)].get();
  return &index->Cdx.Tags[size_t(state.OrderTag)];
}

// A failed walk of the controlling tag: reported, and the area falls back to natural order
// so that the table stays usable.
void WalkFailed(TAreaIndexes& state, TOpenIndex& index, const TCdxTag& tag) {
  ReportIndexProblem(index, tag.Name);
  state.OrderFile = state.OrderTag = -1;
}

// --- the slots -------------------------------------------------------------------------

bool SlotActive() {
  const TAreaIndexes* state = CurrentIndexes();
  return state != nullptr && !state->Files.empty();
}

void SlotPastLast() {
  if (TAreaIndexes* state = CurrentIndexes()) {
    state->Cursor.Valid = false;
    state->AtEnd = true;
    state->AtStart = false;
  }
}

int32_t Answer(TAreaIndexes& state, TDbfTable& table, bool forward) {
  if (state.Cursor.Valid) {
    state.AtEnd = state.AtStart = false;
    return int32_t(state.Cursor.Record);
  }
  (forward ? state.AtEnd : state.AtStart) = true;
  return PastLast(table);
}

int32_t Edge(bool last) {
  TAreaIndexes* state = CurrentIndexes();
  if (state == nullptr) return 1;
  TDbfTable& table = CurrentWorkArea()->Table;
  state->AtEnd = state->AtStart = false;
  TOpenIndex* index = nullptr;
  TCdxTag* tag = OrderTagOf(*state, index);
  if (tag == nullptr) {
    if (table.RecordCount == 0) return PastLast(table);
    return last ? table.RecordCount : 1;
  }
  const bool walked = BeginCdxOperation(index->Cdx) &&
                      (last ? CdxLast(index->Cdx, *tag, state->Cursor)
                            : CdxFirst(index->Cdx, *tag, state->Cursor));
  if (!walked) {
    WalkFailed(*state, *index, *tag);
    return Edge(last);
  }
  return Answer(*state, table, !last);
}

int32_t SlotFirstRecord() { return Edge(false); }
int32_t SlotLastRecord() { return Edge(true); }

int32_t Step(bool forward) {
  TAreaIndexes* state = CurrentIndexes();
  TDbfTable& table = CurrentWorkArea()->Table;
  if (state == nullptr) return PastLast(table);
  TOpenIndex* index = nullptr;
  TCdxTag* tag = OrderTagOf(*state, index);
  if (tag == nullptr) {
    const int64_t n = int64_t(table.CurrentRecord) + (forward ? 1 : -1);
    state->AtEnd = forward && n > table.RecordCount;
    state->AtStart = !forward && n < 1;
    return state->AtEnd || state->AtStart ? PastLast(table) : int32_t(n);
  }
  bool walked = BeginCdxOperation(index->Cdx);
  if (walked) {
    if (state->Cursor.Valid || (forward ? state->AtStart : state->AtEnd)) {
      if (!state->Cursor.Valid) {
        walked = forward ? CdxFirst(index->Cdx, *tag, state->Cursor)
                         : CdxLast(index->Cdx, *tag, state->Cursor);
      } else {
        walked = forward ? CdxNext(index->Cdx, *tag, state->Cursor)
                         : CdxPrevious(index->Cdx, *tag, state->Cursor);
      }
    } else if (!forward && state->AtEnd) {
      walked = CdxLast(index->Cdx, *tag, state->Cursor);
    }
  }
  if (!walked) {
    WalkFailed(*state, *index, *tag);
    return Step(forward);
  }
  return Answer(*state, table, forward);
}

int32_t SlotNextRecord() { return Step(true); }
int32_t SlotPreviousRecord() { return Step(false); }

bool SlotAtEnd() {
  const TAreaIndexes* state = CurrentIndexes();
  return state != nullptr && state->AtEnd;
}
bool SlotAtStart() {
  const TAreaIndexes* state = CurrentIndexes();
  return state != nullptr && state->AtStart;
}

// An append begins: every index file it changes is marked before the record is written, so
// that a kill between the record and its keys leaves a file the next exclusive open
// rebuilds. A shared file's writer lock is taken first and kept until the keys are in:
// another process then neither changes the file in between nor takes the mark for the
// trace of an ended process. A file that cannot be marked stops the append (reported).
void SlotAppending(bool begins) {
  TAreaIndexes* state = CurrentIndexes();
  if (state == nullptr) return;
  if (!begins) {
    for (auto& index : state->Files) {
      if (!index->HeldForAppend) continue;
      // No record was written: the file is as it was, and its mark goes again. (This runs
      // while an error unwinds: a mark that cannot be cleared stays, which is safe.)
      if (!index->AppendedUnderHold && index->Cdx.MarkSet && !CdxFileDirty(index->Cdx)) {
        FlushCdxFile(index->Cdx);
      }
      ReleaseWriterLock(index->Cdx);
      index->HeldForAppend = index->AppendedUnderHold = false;
    }
    return;
  }
  for (auto& index : state->Files) {
    TCdxFile& cdx = index->Cdx;
    if (!cdx.Writable) continue;
    if (!cdx.DeferWrites) {
      if (const uint16_t status = TakeWriterLock(cdx)) {
        ReportError(status, "Index file " + cdx.Name +
                                " is being changed by another process [APPEND]");
        return;
      }
      index->HeldForAppend = true;
      if (!BeginCdxOperation(cdx)) {
        ReportIndexProblem(*index, "");
        return;
      }
    }
    if (!MarkCdxChanging(cdx)) {
      ReportIndexProblem(*index, "");
      return;
    }
  }
}

void SlotRecordAppended() {
  TAreaIndexes* state = CurrentIndexes();
  if (state == nullptr) return;
  TDbfTable& table = CurrentWorkArea()->Table;
  const int32_t n = table.CurrentRecord;
  std::vector<uint8_t> scratch;
  const uint8_t* record = FileFormImage(table, scratch);
  // Whether a tag may have been left out (one not kept, or a file not changed): only then
  // is every tag looked at again for the report.
  bool unkept = false;
  for (auto& index : state->Files) {
    TIndexChange change(*index);
    if (!change.Begun()) {
      unkept = true;
      continue;
    }
    bool ok = true;
    for (size_t t = 0; t < index->Cdx.Tags.size() && ok; ++t) {
      if (!index->Keys[t].Usable) {
        unkept = true;
        continue;
      }
      TCdxTag& tag = index->Cdx.Tags[t];
      std::string& key = index->Keys[t].AppendedKey;
      if (!RecordKey(*index, t, table, record, n, key)) continue;
      if ((tag.Header.Options & kCdxUnique) != 0) {
        TCdxCursor probe;
        bool found = false;
        ok = CdxSeek(index->Cdx, tag, key, probe, found);
        if (!ok || found) continue;
      }
      ok = CdxInsert(index->Cdx, tag, key, uint32_t(n));
    }
    if (!ok) {
      ReportIndexProblem(*index, "");
      unkept = true;
      continue;
    }
    change.Finish();
  }
  SyncCursorToRecord(*state);
  if (unkept) ReportUnkeptTags(*state, table);
}

void SlotPositioned() {
  if (TAreaIndexes* state = CurrentIndexes()) SyncCursorToRecord(*state);
}

void SlotMoveDone() {
  TAreaIndexes* state = CurrentIndexes();
  if (state == nullptr || state->OrderFile < 0) return;
  const TDbfTable& table = CurrentWorkArea()->Table;
  if (table.Eof) {
    state->Cursor.Valid = false;
    state->AtEnd = true;
    return;
  }
  if (state->Cursor.Valid && state->Cursor.Record == uint32_t(table.CurrentRecord)) return;
  SyncCursorToRecord(*state);
}

// Finds the first record (lowest number) whose key in a unique tag is `key`, by scanning the
// table: the record that takes over the key when the one holding it leaves.
int32_t FirstRecordWithKey(TOpenIndex& index, size_t t, TDbfTable& table,
                           const std::string& key) {
  std::vector<uint8_t> record;
  for (int32_t n = 1; n <= table.RecordCount; ++n) {
    std::string other;
    if (ReadFileRecord(table, n, record) && RecordKey(index, t, table, record.data(), n, other) &&
        other == key) {
      return n;
    }
  }
  return 0;
}

bool MoveKey(TOpenIndex& index, size_t t, TDbfTable& table, bool had_old, const std::string& old_key,
             bool has_new, const std::string& new_key, uint32_t n) {
  TCdxTag& tag = index.Cdx.Tags[t];
  if (had_old && has_new && old_key == new_key) return true;
  const bool unique = (tag.Header.Options & kCdxUnique) != 0;
  if (had_old) {
    bool removed = false;
    if (!CdxRemove(index.Cdx, tag, old_key, n, removed)) return false;
    if (unique && removed) {
      const int32_t heir = FirstRecordWithKey(index, t, table, old_key);
      // The file already holds the record's new image, so the scan finds only others.
      if (heir != 0 && heir != int32_t(n) &&
          !CdxInsert(index.Cdx, tag, old_key, uint32_t(heir))) {
        return false;
      }
    }
  }
  if (has_new) {
    if (unique) {
      TCdxCursor probe;
      bool found = false;
      if (!CdxSeek(index.Cdx, tag, new_key, probe, found)) return false;
      if (found && std::string_view(probe.Key) == new_key) {
        // The lower record number holds a unique key.
        if (probe.Record < n) return true;
        bool removed = false;
        if (!CdxRemove(index.Cdx, tag, probe.Key, probe.Record, removed)) return false;
      }
    }
    return CdxInsert(index.Cdx, tag, new_key, n);
  }
  return true;
}

void SlotRewriting(bool before) {
  TAreaIndexes* state = CurrentIndexes();
  if (state == nullptr) return;
  TDbfTable& table = CurrentWorkArea()->Table;
  const int32_t n = table.CurrentRecord;
  if (n < 1 || n > table.RecordCount) return;
  if (before) {
    state->OldKeys.assign(state->Files.size(), {});
    state->OldPresent.assign(state->Files.size(), {});
    std::vector<uint8_t> record;
    const bool read = ReadFileRecord(table, n, record);
    for (size_t f = 0; f < state->Files.size(); ++f) {
      TOpenIndex& index = *state->Files[f];
      state->OldKeys[f].assign(index.Cdx.Tags.size(), std::string());
      state->OldPresent[f].assign(index.Cdx.Tags.size(), false);
      for (size_t t = 0; t < index.Cdx.Tags.size() && read; ++t) {
        if (!index.Keys[t].Usable) continue;
        state->OldPresent[f][t] =
            RecordKey(index, t, table, record.data(), n, state->OldKeys[f][t]);
      }
    }
    return;
  }
  if (state->OldKeys.size() != state->Files.size()) return;  // no "before" call
  std::vector<uint8_t> scratch;
  const uint8_t* record = FileFormImage(table, scratch);
  bool changed = false;
  for (size_t f = 0; f < state->Files.size(); ++f) {
    TOpenIndex& index = *state->Files[f];
    TIndexChange change(index);
    if (!change.Begun()) continue;
    bool ok = true;
    for (size_t t = 0; t < index.Cdx.Tags.size() && ok; ++t) {
      if (!index.Keys[t].Usable || t >= state->OldKeys[f].size()) continue;
      std::string key;
      const bool present = RecordKey(index, t, table, record, n, key);
      if (present != state->OldPresent[f][t] || key != state->OldKeys[f][t]) changed = true;
      ok = MoveKey(index, t, table, state->OldPresent[f][t], state->OldKeys[f][t], present, key,
                   uint32_t(n));
    }
    if (!ok) {
      ReportIndexProblem(index, "");
      continue;
    }
    change.Finish();
  }
  state->OldKeys.clear();
  state->OldPresent.clear();
  SyncCursorToRecord(*state);
  if (changed) ReportUnkeptTags(*state, table);
}

void SlotRecordsRenumbered() {
  TAreaIndexes* state = CurrentIndexes();
  if (state == nullptr) return;
  TDbfTable& table = CurrentWorkArea()->Table;
  for (auto& index : state->Files) {
    TIndexChange change(*index);
    if (!change.Begun()) continue;
    bool ok = true;
    for (size_t t = 0; t < index->Cdx.Tags.size() && ok; ++t) {
      if (index->Keys[t].Usable) ok = RebuildTag(*index, t, table);
    }
    if (!ok) {
      ReportIndexProblem(*index, "");
      continue;
    }
    change.Finish();
  }
  state->Cursor.Valid = false;
  ReportUnkeptTags(*state, table);
}

void SlotCloseArea() { DropCurrentIndexes(); }

void SlotNavigating(bool) {}
void OpenProductionIndex() {
  DropCurrentIndexes();
  TWorkArea* area = CurrentWorkArea();
  if (area == nullptr || area->Table.IsVirtual) return;
  if ((area->Table.Header[kTableFlagsOffset] & kStructuralIndexFlag) == 0) return;
  const std::string table_name = area->Table.FileName.str();
  OpenIndexForArea(ReplaceExt(ResolveFileName(table_name, table_name), "CDX").str(), true);
}

}  // namespace

namespace {

// State left behind by an area closed without the manager (the hooks were unlinked): its
// files are written and closed, nothing reported to an area that is not theirs. Out of
// line, so that the question every move asks stays a few instructions.
[[gnu::noinline, gnu::cold]] void DropStrayIndexes(std::unique_ptr<TAreaIndexes>& state) {
  for (auto& index : state->Files) CloseCdxFile(index->Cdx);
  state.reset();
}

}  // namespace

TAreaIndexes* CurrentIndexes() {
  TWorkArea* area = CurrentWorkArea();
  if (area == nullptr) return nullptr;
  std::unique_ptr<TAreaIndexes>& state = area_indexes[CurrentArea];
  if (state != nullptr && state->Owner != area) [[unlikely]] DropStrayIndexes(state);
  return state.get();
}

TAreaIndexes& CurrentIndexesMade() {
  // Every index file of an area comes through here: Append then asks about this area only.
  if (TWorkArea* area = CurrentWorkArea()) area->IndexStateTaken = true;
  if (TAreaIndexes* state = CurrentIndexes()) return *state;
  auto& state = area_indexes[CurrentArea];
  state = std::make_unique<TAreaIndexes>();
  state->Owner = CurrentWorkArea();
  return *state;
}

void DropCurrentIndexes() {
  if (CurrentArea < 1 || CurrentArea > MaxWorkArea) return;
  std::unique_ptr<TAreaIndexes>& state = area_indexes[CurrentArea];
  if (state == nullptr) return;
  std::unique_ptr<TAreaIndexes> dropped = std::move(state);
  for (auto& index : dropped->Files) {
    if (!CloseCdxFile(index->Cdx) && dropped->Owner == CurrentWorkArea()) {
      ReportIndexProblem(*index, "");
    }
  }
}

void ReportIndexProblem(const TOpenIndex& index, const std::string& tag) {
  ReportError(kCorruptedIndex, index.Cdx.Name + (tag.empty() ? "" : " tag " + tag) + ": " +
                                   index.Cdx.Problem);
}

TIndexChange::TIndexChange(TOpenIndex& index) : index_(index) {
  // The append that holds the lock began the operation and set the mark before its record.
  if (index.HeldForAppend) {
    index.AppendedUnderHold = true;
    begun_ = true;
    return;
  }
  if (!index.Cdx.DeferWrites && index.Cdx.Writable) {
    if (const uint16_t status = TakeWriterLock(index.Cdx)) {
      ReportError(status, "Index file " + index.Cdx.Name +
                              " is being changed by another process [index update]");
      return;
    }
    locked_ = true;
  }
  if (!BeginCdxOperation(index.Cdx) || !MarkCdxChanging(index.Cdx)) {
    ReportIndexProblem(index, "");
    return;
  }
  begun_ = true;
}

TIndexChange::~TIndexChange() {
  if (locked_) ReleaseWriterLock(index_.Cdx);
}

bool TIndexChange::Finish() {
  if (index_.Cdx.DeferWrites || FlushCdxFile(index_.Cdx)) return true;
  ReportIndexProblem(index_, "");
  return false;
}

namespace {

// The key type of a tag whose expression does not compile, so that its pages decode with
// the right pad: a bare field name gives the field's type, else the key length decides
// (8 bytes: a number or date, else text).
TCdxKeyType GuessedKeyType(const TCdxTag& tag, const TDbfTable& table) {
  const int value_length = tag.KeyLength() - (tag.NullPrefix() ? 1 : 0);
  const std::string name = UpperText(TrimBoth(tag.Header.KeyExpression));
  for (int i = 0; table.Fields != nullptr && i < table.FieldCount; ++i) {
    if (table.Fields[i].Name.str() != name) continue;
    switch (table.Fields[i].FieldType) {
      case 'C':
      case 'V':
        return TCdxKeyType::Character;
      case 'L':
        return TCdxKeyType::Logical;
      case 'I':
        return TCdxKeyType::Integer;
      default:
        return value_length == 4 ? TCdxKeyType::Integer : TCdxKeyType::Double;
    }
  }
  return value_length == 8 ? TCdxKeyType::Double : TCdxKeyType::Character;
}

}  // namespace

void CompileTagKeys(TOpenIndex& index, size_t t, const TDbfTable& table) {
  TCdxTag& tag = index.Cdx.Tags[t];
  TIndexTagKeys& keys = index.Keys[t];
  keys = TIndexTagKeys();
  // The evaluator reports what it cannot compile; here that only makes the tag read-only.
  const bool saved_auto_report = AutoReport;
  const uint16_t saved_status = DbStatus;
  AutoReport = false;
  keys.Key = CompileExpression(tag.Header.KeyExpression, table);
  if (keys.Key != nullptr && !tag.Header.ForExpression.empty()) {
    keys.For = CompileExpression(tag.Header.ForExpression, table);
    if (keys.For == nullptr) keys.Why = "FOR expression " + tag.Header.ForExpression;
  }
  AutoReport = saved_auto_report;
  DbStatus = saved_status;
  TakeErrorContext();
  if (keys.Key == nullptr) {
    keys.Why = "key expression " + tag.Header.KeyExpression;
    tag.Type = GuessedKeyType(tag, table);
    return;
  }
  tag.Type = KeyTypeFor(ExpressionKind(*keys.Key), tag.KeyLength(), tag.NullPrefix());
  if (const TFieldDef* field = SingleFieldOf(*keys.Key); field != nullptr) {
    keys.Direct =
        FieldKeyMakerFor(*field, tag.Type, tag.KeyLength(), tag.NullPrefix(), keys.Maker);
  }
  if (!keys.Why.empty()) return;
  if (!tag.MachineOrder) {
    keys.Why = tag.Header.Descending != 0 ? "descending" : "collation " + tag.Header.Collation;
    return;
  }
  keys.Usable = true;
}

bool RecordKey(TOpenIndex& index, size_t t, const TDbfTable& table, const uint8_t* record,
               int32_t record_number, std::string& key) {
  const TIndexTagKeys& keys = index.Keys[t];
  if (keys.For != nullptr) {
    const TValue pass = EvaluateExpression(*keys.For, table, record, record_number);
    if (!pass.Logical) return false;
  }
  if (keys.Direct) {
    MakeFieldKey(keys.Maker, record, table.RecordLength, key);
    return true;
  }
  TValue value = EvaluateExpression(*keys.Key, table, record, record_number);
  const TCdxTag& tag = index.Cdx.Tags[t];
  TCdxKeyValue parts;
  parts.Text = std::move(value.Text);
  parts.Number = value.Number;
  parts.Logical = value.Logical;
  key = CdxKeyOf(parts, tag.Type, tag.KeyLength(), tag.NullPrefix());
  return true;
}

const uint8_t* FileFormImage(const TDbfTable& table, std::vector<uint8_t>& scratch) {
  const uint8_t* image = table.RecordImage;
  if (!table.OemTranslate || table.RecordLength < 2 ||
      !HasHighByte(image + 1, size_t(table.RecordLength) - 1)) {
    return image;
  }
  scratch.assign(image, image + table.RecordLength);
  AnsiToOem(scratch.data() + 1, scratch.size() - 1);
  return scratch.data();
}

bool RebuildTag(TOpenIndex& index, size_t t, TDbfTable& table) {
  TCdxTag& tag = index.Cdx.Tags[t];
  std::vector<TCdxEntry> entries;
  std::vector<uint8_t> record;
  for (int32_t n = 1; n <= table.RecordCount; ++n) {
    if (!ReadFileRecord(table, n, record)) {
      index.Cdx.Problem = "record " + std::to_string(n) + " of the table cannot be read";
      return false;
    }
    TCdxEntry entry;
    if (!RecordKey(index, t, table, record.data(), n, entry.Key)) continue;
    entry.Record = uint32_t(n);
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const TCdxEntry& a, const TCdxEntry& b) {
    return a.Key < b.Key;
  });
  if ((tag.Header.Options & kCdxUnique) != 0) {
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const TCdxEntry& a, const TCdxEntry& b) { return a.Key == b.Key; }),
                  entries.end());
  }
  return CdxBuildTag(index.Cdx, tag, entries);
}

namespace {

// A file whose update mark is set was being changed when its process ended: its trees may
// lack what the table holds. Held exclusively it is rebuilt from the records; otherwise,
// or with a tag that cannot be rebuilt, it is refused (222) and the table opens without it.
bool RepairInterrupted(TOpenIndex& index, TWorkArea& area, std::string& problem) {
  problem = index.Cdx.Name + ": was being changed when a process ended";
  if (!area.Exclusive || !index.Cdx.Writable) {
    problem += "; open the table exclusively to rebuild it";
    return false;
  }
  for (size_t t = 0; t < index.Cdx.Tags.size(); ++t) {
    if (!index.Keys[t].Usable) {
      problem += "; tag " + index.Cdx.Tags[t].Name + " cannot be rebuilt (" +
                 index.Keys[t].Why + ")";
      return false;
    }
  }
  bool ok = true;
  for (size_t t = 0; t < index.Cdx.Tags.size() && ok; ++t) {
    ok = RebuildTag(index, t, area.Table);
  }
  if (!ok || !FlushCdxFile(index.Cdx)) {
    problem += "; rebuilding failed: " + index.Cdx.Problem;
    return false;
  }
  index.Cdx.Interrupted = false;
  return true;
}

}  // namespace

bool OpenIndexForArea(const std::string& name, bool production) {
  // Spelled as on disk, in messages too.
  const std::string path = ResolveFileName(name, name);
  TWorkArea* area = CurrentWorkArea();
  if (area == nullptr) return false;
  TAreaIndexes& state = CurrentIndexesMade();
  auto index = std::make_unique<TOpenIndex>();
  index->Production = production;
  const uint8_t saved_mode = FileOpenMode;
  FileOpenMode = area->Table.File.Mode;
  const bool writable = (area->Table.File.Mode & 0x03) != 0;
  const bool opened = OpenCdxFile(index->Cdx, path, writable, area->Exclusive);
  FileOpenMode = saved_mode;
  if (!opened) {
    CloseCdxFile(index->Cdx);
    const bool missing = index->Cdx.Problem.rfind("cannot open (2)", 0) == 0;
    // Tables travel without their production index and keep the flag: they open without
    // one. An index asked for by name must be there.
    if (missing && production) return false;
    const bool not_an_index = index->Cdx.Problem.find("is no index") != std::string::npos ||
                              index->Cdx.Problem.rfind("directory", 0) == 0;
    ReportError(missing ? kFileNotFound : not_an_index ? kIndexVersionMismatch : kCorruptedIndex,
                path + ": " + index->Cdx.Problem);
    return false;
  }
  index->Keys.resize(index->Cdx.Tags.size());
  for (size_t t = 0; t < index->Cdx.Tags.size(); ++t) CompileTagKeys(*index, t, area->Table);
  if (index->Cdx.Interrupted && !area->Exclusive) {
    // In a shared file the mark may be a live process's change in progress: once its
    // writer lock is ours, a mark still set was left by a process that ended.
    if (TakeWriterLock(index->Cdx) == 0) {
      bool still_set = true;
      if (CdxReadMark(index->Cdx, still_set) && !still_set) {
        index->Cdx.Interrupted = index->Cdx.MarkSet = false;
      }
      ReleaseWriterLock(index->Cdx);
    }
  }
  std::string problem;
  if (index->Cdx.Interrupted && !RepairInterrupted(*index, *area, problem)) {
    // Closed without writing, so the mark stays for an exclusive open to repair.
    CloseFile(index->Cdx.File);
    IOResult();
    ReportError(kCorruptedIndex, problem);
    return false;
  }
  state.Files.push_back(std::move(index));
  return true;
}

void SyncCursorToRecord(TAreaIndexes& state) {
  TOpenIndex* index = nullptr;
  TCdxTag* tag = OrderTagOf(state, index);
  if (tag == nullptr) return;
  const TDbfTable& table = CurrentWorkArea()->Table;
  state.AtEnd = state.AtStart = false;
  if (table.Eof || table.CurrentRecord < 1 || table.CurrentRecord > table.RecordCount) {
    state.Cursor.Valid = false;
    state.AtEnd = true;
    return;
  }
  const size_t t = size_t(state.OrderTag);
  std::string key;
  if (!index->Keys[t].Key) {
    // Without the key expression the place is found by walking to the record.
    bool walked = BeginCdxOperation(index->Cdx) && CdxFirst(index->Cdx, *tag, state.Cursor);
    while (walked && state.Cursor.Valid && state.Cursor.Record != uint32_t(table.CurrentRecord)) {
      walked = CdxNext(index->Cdx, *tag, state.Cursor);
    }
    if (!walked) WalkFailed(state, *index, *tag);
    return;
  }
  std::vector<uint8_t> scratch;
  const bool present =
      RecordKey(*index, t, table, FileFormImage(table, scratch), table.CurrentRecord, key);
  if (!present) key.clear();
  if (!BeginCdxOperation(index->Cdx) ||
      !CdxLowerBound(index->Cdx, *tag, key, uint32_t(present ? table.CurrentRecord : 0),
                     state.Cursor)) {
    WalkFailed(state, *index, *tag);
  }
}

void StartIndexLayer() {
  for (auto& state : area_indexes) state.reset();
  auto set = [](int slot, auto function) {
    IndexManagerHooks[size_t(slot - 1)] = reinterpret_cast<THookSlot>(function);
  };
  set(kIndexSlotActive, &SlotActive);
  set(kIndexSlotPastLast, &SlotPastLast);
  set(kIndexSlotNextRecord, &SlotNextRecord);
  set(kIndexSlotPreviousRecord, &SlotPreviousRecord);
  set(kIndexSlotFirstRecord, &SlotFirstRecord);
  set(kIndexSlotLastRecord, &SlotLastRecord);
  set(kIndexSlotAtEnd, &SlotAtEnd);
  set(kIndexSlotAtStart, &SlotAtStart);
  set(kIndexSlotRecordAppended, &SlotRecordAppended);
  set(kIndexSlotAppending, &SlotAppending);
  set(kIndexSlotMoveDone, &SlotMoveDone);
  set(kIndexSlotPositioned, &SlotPositioned);
  set(kIndexSlotRewriting, &SlotRewriting);
  set(kIndexSlotRecordsRenumbered, &SlotRecordsRenumbered);
  set(kIndexSlotCloseArea, &SlotCloseArea);
  set(kIndexSlotNavigating, &SlotNavigating);
  MarkingIndexManagerSlot = &SlotActive;
  IndexOpenHook = &OpenProductionIndex;
  IndexManagerLinked = true;
}

}  // namespace zorva
