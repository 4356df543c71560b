#include "dbflow/memo_fields.h"

#include <array>
#include <cstring>
#include <vector>

#include "dbf4/fields.h"
#include "dbf4/formats.h"
#include "dbf4/records.h"
#include "dbflow/areas.h"
#include "dbflow/command_steps.h"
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

void CloseAreaMemo() {
  if (CurrentArea >= 1 && CurrentArea <= MaxWorkArea) DropAreaMemo(CurrentArea);
}

void InstallMemoHooks() {
  MemoOpenHook = OpenAreaMemo;
  MemoCloseHook = CloseAreaMemo;
}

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

void CompactAreaMemo(const char* command) {
  TWorkArea* area = CurrentWorkArea();
  if (area == nullptr || !area->Table.HasMemo) return;
  uint16_t status = 0;
  std::string problem;
  TMemoFile* memo = AreaMemoFile(status, problem);
  if (memo == nullptr) {
    ReportError(status, problem + ": " + Where(*area, nullptr, command));
    return;
  }
  TDbfTable& table = area->Table;
  std::vector<int> memo_fields;
  for (int i = 0; i < table.FieldCount; ++i) {
    if (table.Fields[i].FieldType == 'M') memo_fields.push_back(i);
  }
  const int32_t count = table.RecordCount;
  const int32_t current = table.CurrentRecord;
  std::vector<uint32_t> blocks;
  blocks.reserve(size_t(count) * memo_fields.size());
  for (int32_t r = 1; r <= count; ++r) {
    GetDbfRecord(table, r);
    if (DbStatus != 0) return;
    for (const int i : memo_fields) {
      const TFieldDef& field = table.Fields[i];
      const int32_t block = MemoBlockFromField(
          table, field,
          std::string_view(reinterpret_cast<const char*>(table.RecordImage + field.Offset),
                           field.Width));
      blocks.push_back(block < 0 ? 0 : uint32_t(block));
    }
  }
  if (const uint16_t compact_status = CompactMemoFile(*memo, blocks, problem)) {
    ReportError(compact_status, problem + ": " + Where(*area, nullptr, command));
    return;
  }
  // Only now, with the new memo file complete, do the records take the new numbers.
  size_t k = 0;
  for (int32_t r = 1; r <= count; ++r) {
    GetDbfRecord(table, r);
    if (DbStatus != 0) return;
    for (const int i : memo_fields) {
      const TFieldDef& field = table.Fields[i];
      MemoBlockToField(table, field, int32_t(blocks[k++]),
                       reinterpret_cast<char*>(table.RecordImage + field.Offset), field.Width);
    }
    PutDbfRecord(table, r);
    if (DbStatus != 0) return;
  }
  if (current >= 1 && current <= count) {
    GetDbfRecord(table, current);
    if (DbStatus == 0) LoadAreaBuffer();
  }
}

void EmptyAreaMemo(const char* command) {
  TWorkArea* area = CurrentWorkArea();
  if (area == nullptr || !area->Table.HasMemo) return;
  uint16_t status = 0;
  std::string problem;
  TMemoFile* memo = AreaMemoFile(status, problem);
  if (memo == nullptr) {
    ReportError(status, problem + ": " + Where(*area, nullptr, command));
    return;
  }
  if (const uint16_t empty_status = EmptyMemoFile(*memo, problem)) {
    ReportError(empty_status, problem + " (" + memo->File.Name.str() +
                                  "): " + Where(*area, nullptr, command));
  }
}

}  // namespace zorva
