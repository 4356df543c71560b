#include "dbflow/memo_fields.h"

#include <array>
#include <cstring>
#include <vector>

#include "dbf4/field_types.h"
#include "dbf4/fields.h"
#include "dbf4/formats.h"
#include "dbf4/pack.h"
#include "dbf4/records.h"
#include "dbflow/areas.h"
#include "dbflow/command_steps.h"
#include "dbflow/edit.h"
#include "dbflow/field_access.h"
#include "support/code_pages.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"

namespace zorva {
namespace {

// The memo file of one area, and the table it belongs to: an area closed without the close
// hook and filled again is recognised as another table.
struct TAreaMemo {
  TMemoFile Memo;
  uint16_t OpenStatus = 0;  // why the memo file could not be opened; 0 when it is open
  std::string OpenProblem;
  std::string MemoName;
  const TWorkArea* Owner = nullptr;
  int TableHandle = -1;
  std::string TableName;
  std::vector<char> Kinds;  // the descriptor's type letter of each field ('B', 'G', 'M', 'P')
};

std::array<TAreaMemo*, MaxWorkArea + 1> area_memos = {};

void DropAreaMemo(uint8_t area_number) {
  TAreaMemo*& entry = area_memos[area_number];
  if (entry == nullptr) return;
  CloseMemoFile(entry->Memo);
  delete entry;
  entry = nullptr;
}

bool BelongsTo(const TAreaMemo& entry, const TWorkArea& area) {
  return entry.Owner == &area && entry.TableHandle == area.Table.File.Handle &&
         entry.TableName == area.Table.FileName.str();
}

TAreaMemo* OpenEntry(TWorkArea& area, uint8_t area_number) {
  DropAreaMemo(area_number);
  auto* entry = new TAreaMemo();
  entry->Owner = &area;
  entry->TableHandle = area.Table.File.Handle;
  entry->TableName = area.Table.FileName.str();
  entry->MemoName = MemoFileNameOf(area.Table);
  entry->Kinds = MemoFieldKinds(area.Table);
  // The memo file is shared exactly as the table is.
  entry->OpenStatus = OpenMemoFile(entry->Memo, entry->MemoName, area.Table.Header[0],
                                   area.Table.File.Mode, entry->OpenProblem);
  area_memos[area_number] = entry;
  return entry;
}

// The current area's entry, opened when the hooks did not open it.
TAreaMemo* CurrentEntry() {
  TWorkArea* area = CurrentWorkArea();
  if (area == nullptr || !area->Table.HasMemo || area->Table.IsVirtual) return nullptr;
  TAreaMemo* entry = area_memos[CurrentArea];
  if (entry != nullptr && BelongsTo(*entry, *area)) return entry;
  return OpenEntry(*area, CurrentArea);
}

std::string RecordText(const TDbfTable& table) {
  return table.Eof ? std::string("Eof") : IntToText(table.CurrentRecord);
}

// What a memo command works on once its checks passed.
struct TMemoTarget {
  TWorkArea* Area = nullptr;
  TAreaMemo* Entry = nullptr;
  const TFieldDef* Field = nullptr;
  char Kind = 'M';
  int32_t Block = 0;
};

std::string Where(const TWorkArea& area, const TFieldDef* field, const char* command) {
  return (field != nullptr ? "field " + field->Name.str() + " of " : std::string()) +
         area.Table.FileName.str() + ", record " + RecordText(area.Table) + " [" + command + "]";
}

// The checks every memo command makes; false when one of them reported.
bool FindTarget(int n, const char* command, TMemoTarget& target) {
  DbStatus = 0;
  if (NoDatabaseInUse(command)) return false;
  TWorkArea& area = *CurrentWorkArea();
  TDbfTable& table = area.Table;
  target.Area = &area;
  if (n < 1 || n > table.FieldCount || table.Fields == nullptr) {
    ReportError(kInvalidParameter, "Invalid field number " + IntToText(n) + " (1 to " +
                                       IntToText(table.FieldCount) + "): " +
                                       Where(area, nullptr, command));
    return false;
  }
  const TFieldDef& field = table.Fields[n - 1];
  target.Field = &field;
  if (field.FieldType != 'M') {
    ReportError(kInvalidParameter, "Not a memo field: " + Where(area, &field, command));
    return false;
  }
  if (!table.HasMemo || table.IsVirtual) {
    ReportError(kInvalidParameter, "Table has no memo file: " + Where(area, &field, command));
    return false;
  }
  if (table.Eof || table.CurrentRecord < 1 || table.RecordImage == nullptr) {
    ReportError(kInvalidRecordNumber, "No current record: " + Where(area, &field, command));
    return false;
  }
  TAreaMemo* entry = CurrentEntry();
  const char kind = size_t(n - 1) < entry->Kinds.size() ? entry->Kinds[size_t(n - 1)] : 'M';
  // A Visual FoxPro B field holds a double in the record, whatever opening made of it.
  if (kind == 'B' && IsVisualFoxProVersion(table.Header[0])) {
    ReportError(kInvalidParameter, "Not a memo field: " + Where(area, &field, command));
    return false;
  }
  if (entry->OpenStatus != 0) {
    ReportError(entry->OpenStatus, entry->OpenProblem + " (" + entry->MemoName +
                                       "): " + Where(area, &field, command));
    return false;
  }
  target.Entry = entry;
  target.Kind = kind;
  const std::string_view bytes(reinterpret_cast<const char*>(table.RecordImage + field.Offset),
                               field.Width);
  target.Block = MemoBlockFromField(table, field, bytes);
  return true;
}

void ReportMemoFailure(const TMemoTarget& target, uint16_t status, const std::string& problem,
                       const char* command) {
  ReportError(status, problem + " (" + target.Entry->MemoName + "): " +
                          Where(*target.Area, target.Field, command));
}

bool ReadTarget(int n, const char* command, TMemoTarget& target, TMemoData& data) {
  if (!FindTarget(n, command, target)) return false;
  std::string problem;
  const uint32_t block = target.Block < 0 ? 0 : uint32_t(target.Block);
  if (const uint16_t status = ReadMemo(target.Entry->Memo, block, data, problem)) {
    ReportMemoFailure(target, status, problem, command);
    return false;
  }
  // DBT memos carry no type; the field's kind stands for it.
  if (target.Entry->Memo.Format != TMemoFormat::FoxPro || block == 0) {
    data.Type = MemoTypeOfKind(target.Kind);
  }
  return true;
}

// The offset of field n's slot in the typed buffer.
uint32_t BufferSlotOffset(const TDbfTable& table, int n) {
  uint32_t offset = kFlagSlotSize;
  for (int i = 0; i < n - 1; ++i) offset += FieldSlot(table, i).Size;
  return offset;
}

}  // namespace

std::string MemoGet(int n) {
  TMemoTarget target;
  TMemoData data;
  if (!ReadTarget(n, "MemoGet", target, data)) return {};
  const TDbfTable& table = target.Area->Table;
  if (data.Type == kMemoTypeText && table.OemTranslate && !data.Bytes.empty()) {
    OemToAnsi(reinterpret_cast<uint8_t*>(data.Bytes.data()), data.Bytes.size());
  }
  // Text memos in the host's text (UTF-8 by default), from the table's code page.
  if (data.Type == kMemoTypeText && !data.Bytes.empty()) {
    return TableTextToHost(table, n - 1, reinterpret_cast<const uint8_t*>(data.Bytes.data()),
                           data.Bytes.size());
  }
  return std::move(data.Bytes);
}

uint32_t MemoType(int n) {
  TMemoTarget target;
  TMemoData data;
  if (!ReadTarget(n, "MemoType", target, data)) return kMemoTypeText;
  return data.Type;
}

void MemoPut(int n, std::string_view data) {
  TMemoTarget target;
  if (!FindTarget(n, "MemoPut", target)) return;
  TDbfTable& table = target.Area->Table;
  const uint32_t type = MemoTypeOfKind(target.Kind);
  std::string translated;
  // Host text into the table's code page; a character the page cannot hold is refused by
  // name (13), nothing is written.
  std::string table_text;
  if (type == kMemoTypeText &&
      !HostTextToTable(table, n - 1, data, table_text, "[MemoPut]")) {
    return;
  }
  if (type == kMemoTypeText) data = table_text;
  if (type == kMemoTypeText && table.OemTranslate &&
      HasHighByte(reinterpret_cast<const uint8_t*>(data.data()), data.size())) {
    translated.assign(data);
    AnsiToOem(reinterpret_cast<uint8_t*>(translated.data()), translated.size());
    data = translated;
  }
  // Always new blocks, never the old memo's: the record that takes the number may be a new
  // one (Append), or none at all, and the memo stored with the current record must stay
  // as it is until that record is rewritten.
  std::string problem;
  uint32_t block = 0;
  if (const uint16_t status = WriteMemo(target.Entry->Memo, 0, data, type, block, problem)) {
    ReportMemoFailure(target, status, problem, "MemoPut");
    return;
  }
  // Through FieldPut, so that Replace takes the field from the image; a binary pointer
  // is then put in its own form.
  FieldPut(n, IntToText(int32_t(block)));
  if (DbStatus != 0) return;
  const TFieldDef& field = *target.Field;
  MemoBlockToField(table, field, int32_t(block),
                   reinterpret_cast<char*>(table.RecordImage + field.Offset), field.Width);
  const uint32_t slot = BufferSlotOffset(table, n);
  TWorkArea& area = *target.Area;
  if (area.Buffer != nullptr && slot + 4 <= area.BufferSize) {
    const int32_t value = int32_t(block);
    std::memcpy(static_cast<uint8_t*>(area.Buffer) + slot, &value, sizeof value);
  }
}

void OpenAreaMemo(const ShortString<255>& /*name*/) {
  // The name comes without its extension; the area's table gives the whole one.
  TWorkArea* area = CurrentWorkArea();
  if (area == nullptr || !area->Table.HasMemo || area->Table.IsVirtual) return;
  const uint16_t saved = DbStatus;
  OpenEntry(*area, CurrentArea);
  DbStatus = saved;
}

void ForgetAreaMemo(uint8_t area_number) {
  if (area_number >= 1 && area_number <= MaxWorkArea) DropAreaMemo(area_number);
}

void CloseAreaMemo() { ForgetAreaMemo(CurrentArea); }

TMemoFile* AreaMemoFile(uint16_t& status, std::string& problem) {
  status = 0;
  TAreaMemo* entry = CurrentEntry();
  if (entry == nullptr) return nullptr;
  if (entry->OpenStatus != 0) {
    status = entry->OpenStatus;
    problem = entry->OpenProblem + " (" + entry->MemoName + ")";
    return nullptr;
  }
  return &entry->Memo;
}

namespace {

// Records as the file holds them: the pointers are digits or binary numbers, which no
// translation touches, and the other fields keep their bytes exactly.
uint16_t ReadRawRecord(TDbfTable& table, int32_t n, uint8_t* bytes) {
  SeekFile(table.File, RecordPosition(table, n));
  uint32_t transferred = 0;
  if (IOResult() == 0) BlockRead(table.File, bytes, table.RecordLength, transferred);
  const uint16_t status = IOResult();
  if (status != 0) return status;
  return transferred < table.RecordLength ? kUnexpectedEnd : 0;
}

// Compacts the memo file over records 1 to `count`. A memo file that cannot be opened is
// left alone (there is nothing to copy from, and the records keep their numbers); a memo
// that cannot be read stops the compaction with nothing changed.
void CompactRecordsMemo(TWorkArea& area, int32_t count, const char* command) {
  uint16_t status = 0;
  std::string problem;
  TMemoFile* memo = AreaMemoFile(status, problem);
  if (memo == nullptr) return;
  TDbfTable& table = area.Table;
  std::vector<int> memo_fields;
  for (int i = 0; i < table.FieldCount; ++i) {
    if (table.Fields[i].FieldType == 'M') memo_fields.push_back(i);
  }
  auto field_bytes = [&](std::vector<uint8_t>& record, int i) {
    return reinterpret_cast<char*>(record.data() + table.Fields[i].Offset);
  };
  std::vector<uint8_t> record(table.RecordLength);
  std::vector<uint32_t> blocks;
  blocks.reserve(size_t(count) * memo_fields.size());
  for (int32_t r = 1; r <= count; ++r) {
    if ((status = ReadRawRecord(table, r, record.data())) != 0) {
      ReportError(status, "Reading record " + IntToText(r) + ": " + Where(area, nullptr, command));
      return;
    }
    for (const int i : memo_fields) {
      const TFieldDef& field = table.Fields[i];
      const int32_t block =
          MemoBlockFromField(table, field, std::string_view(field_bytes(record, i), field.Width));
      blocks.push_back(block < 0 ? 0 : uint32_t(block));
    }
  }
  TMemoFile fresh;
  if ((status = BuildCompactedMemo(*memo, blocks, fresh, problem)) != 0) {
    ReportError(status, problem + ": " + Where(area, nullptr, command));
    return;
  }
  // The new numbers go into the pack's journal before the new file takes the memo file's
  // name: a process that ends after the rename leaves records the next exclusive open
  // renumbers (the old numbers mean nothing in the new file).
  const bool own_journal = !PackJournalPresent(table);
  status = JournalMemoRenumbering(table, count, fresh.File.Name.str(), memo->File.Name.str(),
                                  blocks);
  if (status != 0) {
    DropCompactedMemo(fresh);
    if (own_journal) DropPackJournal(table);
    ReportError(status, "Noting the new memo numbers: " + Where(area, nullptr, command));
    return;
  }
  if ((status = InstallCompactedMemo(*memo, fresh, problem)) != 0) {
    // The records keep their numbers, the old file its name. A journal that still named
    // the step would have the next open renumber them against the old file.
    if (own_journal) DropPackJournal(table);
    if (own_journal || ForgetMemoRenumbering(table) == 0) {
      DropCompactedMemo(fresh);
    } else {
      // Kept, so that the step the journal still names can be finished.
      CloseFile(fresh.File);
      IOResult();
    }
    ReportError(status, problem + ": " + Where(area, nullptr, command));
    return;
  }
  if ((status = RenumberMemoFields(table, count, blocks)) != 0) {
    ReportError(status, "Renumbering the memos: " + Where(area, nullptr, command));
    return;
  }
  if (own_journal) DropPackJournal(table);
  // The image and the buffer show the current record's new numbers.
  const int32_t current = table.CurrentRecord;
  if (current >= 1 && current <= count && ReadRawRecord(table, current, record.data()) == 0) {
    for (const int i : memo_fields) {
      const TFieldDef& field = table.Fields[i];
      std::memcpy(table.RecordImage + field.Offset, field_bytes(record, i), field.Width);
    }
    LoadAreaBuffer();
  }
}

void EmptyMemoOf(TWorkArea& area, const char* command) {
  uint16_t status = 0;
  std::string problem;
  TMemoFile* memo = AreaMemoFile(status, problem);
  if (memo == nullptr) return;
  if ((status = EmptyMemoFile(*memo, problem)) != 0) {
    ReportError(status,
                problem + " (" + memo->File.Name.str() + "): " + Where(area, nullptr, command));
  }
}

// Pack's and Zap's step, with the records already moved (the new count not yet written).
void PackAreaMemoStep(TDbfTable& table, int32_t new_count) {
  TWorkArea* area = CurrentWorkArea();
  if (area == nullptr || &area->Table != &table || !table.HasMemo || table.IsVirtual) return;
  if (new_count == 0) {
    EmptyMemoOf(*area, "ZAP");
  } else {
    CompactRecordsMemo(*area, new_count, "PACK");
  }
}

}  // namespace

void CompactAreaMemo(const char* command) {
  TWorkArea* area = CurrentWorkArea();
  if (area == nullptr || !area->Table.HasMemo || area->Table.IsVirtual) return;
  CompactRecordsMemo(*area, area->Table.RecordCount, command);
}

void EmptyAreaMemo(const char* command) {
  TWorkArea* area = CurrentWorkArea();
  if (area == nullptr || !area->Table.HasMemo || area->Table.IsVirtual) return;
  EmptyMemoOf(*area, command);
}

void InstallMemoHooks() {
  MemoOpenHook = OpenAreaMemo;
  MemoCloseHook = CloseAreaMemo;
  PackMemoStep = PackAreaMemoStep;
}

}  // namespace zorva
