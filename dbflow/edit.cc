#include "dbflow/edit.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbf4/field_types.h"
#include "dbf4/fields.h"
#include "dbf4/formats.h"
#include "dbf4/pack.h"
#include "dbf4/records.h"
#include "dbflow/areas.h"
#include "dbflow/command_steps.h"
#include "dbflow/field_access.h"
#include "dbflow/hooks.h"
#include "dbflow/locks.h"
#include "dbflow/navigation.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/settings.h"

namespace zorva {

namespace {

void CallStep(TIndexStep step) {
  if (step != nullptr) step();
}
void CallPhase(TIndexPhase phase, bool value) {
  if (phase != nullptr) phase(value);
}

std::string Tagged(const TDbfTable& table, const char* separator, const char* tag) {
  return "File:  " + table.FileName.str() + separator + "[" + tag + "]";
}

// Reports 212 unless the area stands on one of the table's records.
bool NotOnRecord(const TDbfTable& table, const char* command) {
  if (!table.Eof && table.CurrentRecord >= 1 && table.CurrentRecord <= table.RecordCount) {
    return false;
  }
  ReportError(kInvalidRecordNumber, "Invalid record number = " +
                                        IntToText(table.CurrentRecord) + " (" +
                                        table.FileName.str() + ")  [" + command + "]");
  return true;
}

// In a shared area a record may only be changed under the whole-file lock or its own lock.
bool RecordLockMissing(const TWorkArea& area, const char* tag) {
  if (area.Exclusive || !MultiUser || area.Table.IsVirtual) return false;
  if (area.LockState == LockWholeFile) return false;
  if (area.LockState == LockRecords) {
    for (const TLockNode* node = area.LockList; node != nullptr; node = node->Next) {
      if (node->Record == area.Table.CurrentRecord) return false;
    }
  }
  ReportError(kFileMustBeLocked,
              "Record must be locked: " + area.Table.FileName.str() + " [" + tag + "]");
  return true;
}

bool ExclusiveMissing(const TWorkArea& area, const char* tag) {
  if (area.Exclusive) return false;
  ReportError(kExclusiveUseRequired, area.Table.FileName.str() + " [" + tag + "]");
  return true;
}

// Record n as the file holds it, untranslated. A shared file is read from the system, so
// this is the record as it stands now. False after a reported failure.
bool ReadStoredRecord(TDbfTable& table, int32_t n, uint8_t* bytes, const char* tag) {
  SeekFile(table.File, RecordPosition(table, n));
  uint16_t status = IOResult();
  if (status == 0) {
    uint32_t transferred = 0;
    BlockRead(table.File, bytes, table.RecordLength, transferred);
    status = IOResult();
    if (status == 0 && transferred < table.RecordLength) status = kUnexpectedEnd;
  }
  if (status == 0) return true;
  ReportError(status, Tagged(table, "  ", tag));
  return false;
}

// Writes `count` records of file bytes at record n: no translation, the header date due.
// Returns the status.
uint16_t WriteStoredRecords(TDbfTable& table, int32_t n, const uint8_t* bytes, int32_t count) {
  SeekFile(table.File, RecordPosition(table, n));
  uint16_t status = IOResult();
  if (status == 0) {
    BlockWrite(table.File, bytes, uint32_t(count) * table.RecordLength);
    status = IOResult();
  }
  if (table.HeaderState == kHeaderInStep) table.HeaderState = kHeaderDateDue;
  return status;
}

// Writes the file bytes `stored` over the current record, the index manager told before
// (the file still holds the old record, the image the new one) and after. False after a
// reported failure.
bool RewriteCurrentRecord(TWorkArea& area, const uint8_t* stored, const char* tag) {
  TDbfTable& table = area.Table;
  const bool indexed = IndexManagerActive();
  if (indexed) CallPhase(IndexRewritingSlot(), true);
  uint16_t status = WriteStoredRecords(table, table.CurrentRecord, stored, 1);
  if (status == 0) {
    // An exclusive file keeps writes in its block; a change acknowledged here must not
    // die with the process.
    PushPendingWrites(table.File);
    status = IOResult();
  }
  if (status == 0 && FlushEveryWrite) FlushFile(table.File);
  if (!AreaStillCurrent(&area)) return false;  // the flush's error handler closed it
  if (indexed) {
    CallPhase(IndexRewritingSlot(), false);
    CallStep(IndexPositionedSlot());
  }
  if (status == 0) return DbStatus == 0;
  ReportError(status, Tagged(table, " ", tag));
  return false;
}

// Whether a slot of the caller's buffer says something else than the same slot read from
// the image. A date slot holds its text and then bytes that mean nothing.
bool SlotDiffers(const TBufferSlot& slot, const uint8_t* caller, const uint8_t* image) {
  if (slot.Kind == TSlotKind::Date) {
    return caller[0] != image[0] || std::memcmp(caller + 1, image + 1, image[0]) != 0;
  }
  return std::memcmp(caller, image, slot.Size) != 0;
}

// The field's bytes inside a record of `length` bytes: [first, end).
void FieldSpan(const TFieldDef& field, size_t length, size_t& first, size_t& end) {
  first = std::min<size_t>(field.Offset, length);
  end = std::min<size_t>(size_t(field.Offset) + field.Width, length);
}

void SetDeletionMark(const char* command, const char* tag, uint8_t mark) {
  DbStatus = 0;
  if (NoDatabaseInUse(command)) return;
  TWorkArea& area = *CurrentWorkArea();
  TDbfTable& table = area.Table;
  if (NotOnRecord(table, command) || RecordLockMissing(area, tag)) return;
  if (table.IsVirtual) {
    // A virtual image marks a deleted record with any byte but 0.
    table.RecordImage[0] = mark == kRecordDeleted ? 1 : 0;
    PutDbfRecord(table, table.CurrentRecord);
    return;
  }
  // The file's own bytes with only the mark changed: fields this area has not written
  // yet stay as they are in the file, in the image and in the buffer.
  std::vector<uint8_t> stored(table.RecordLength);
  if (!ReadStoredRecord(table, table.CurrentRecord, stored.data(), tag)) return;
  stored[0] = mark;
  table.RecordImage[0] = mark;
  if (!RewriteCurrentRecord(area, stored.data(), tag)) return;
  if (area.Buffer != nullptr) static_cast<uint8_t*>(area.Buffer)[0] = mark == kRecordDeleted;
}

// Sets the smaller count and writes it with the end marker, cutting the file behind it
// (a pack's journal goes once that is done); then the index manager rebuilds and the area
// goes to the top.
void FinishShrinking(TWorkArea& area, int32_t count, const char* tag, bool journaled) {
  TDbfTable& table = area.Table;
  if (PackMemoStep != nullptr) {
    PackMemoStep(table, count);
    if (DbStatus != 0 || !AreaStillCurrent(&area)) return;
  }
  const int32_t old_count = table.RecordCount;
  table.RecordCount = count;
  table.HeaderState = kHeaderCountShrunk;
  // The header write would apply the error policy on its own; the command reports once.
  const bool auto_report = AutoReport;
  AutoReport = false;
  CommitDbf(table);
  AutoReport = auto_report;
  if (DbStatus != 0) {
    // The file may still hold the old count and records not yet moved: the area keeps
    // counting them, so nothing is written over them. Surplus copies are no loss. A file
    // cut already holds the packed records only: its header is due again at the close.
    table.RecordCount = std::min(old_count, RecordCountFromFileSize(table));
    if (table.RecordCount < old_count) table.HeaderState = kHeaderCountShrunk;
    ReportError(DbStatus, Tagged(table, " ", tag));
    return;
  }
  if (journaled) DropPackJournal(table);
  if (IndexManagerActive()) CallStep(IndexRecordsRenumberedSlot());
  if (count == 0) {
    GoEofRecord();
  } else {
    GoTop();
  }
}

}  // namespace

void Replace() {
  DbStatus = 0;
  if (NoDatabaseInUse("Replace")) return;
  TWorkArea& area = *CurrentWorkArea();
  TDbfTable& table = area.Table;
  if (NotOnRecord(table, "Replace") || RecordLockMissing(area, "REPLACE")) return;
  if (table.IsVirtual) {
    PutDbfRecord(table, table.CurrentRecord);
    return;
  }
  const size_t length = table.RecordLength;
  // stored: the record as the file holds it; as_text: the same translated for the host;
  // changed: the image with the slots the caller changed converted into it.
  std::vector<uint8_t> stored(length), as_text(length), changed(length);
  if (!ReadStoredRecord(table, table.CurrentRecord, stored.data(), "REPLACE")) return;
  as_text = stored;
  TranslateRecords(false, table.OemTranslate, table.ReadHook, as_text.data(), table.RecordLength,
                   table.RecordLength);

  std::vector<uint8_t> image_slots(area.BufferSize > 0 ? area.BufferSize : 1);
  RecordToBuffer(table, image_slots.data());
  const auto* caller = area.Buffer != nullptr ? static_cast<const uint8_t*>(area.Buffer)
                                              : image_slots.data();
  const uint8_t caller_flag = caller[0];

  // The slots the caller changed, and only those, go through the conversion: a field
  // nobody touched is never refused, whatever it holds (a date that is no date).
  std::vector<bool> from_buffer(table.FieldCount, false);
  std::vector<uint8_t> changed_slots = image_slots;
  size_t slot = 1;
  for (int i = 0; i < table.FieldCount; ++i) {
    const TBufferSlot buffer_slot = FieldSlot(table, i);
    if (buffer_slot.Size > 0 && slot + buffer_slot.Size <= image_slots.size()) {
      if (SlotDiffers(buffer_slot, caller + slot, image_slots.data() + slot)) {
        from_buffer[size_t(i)] = true;
        std::memcpy(changed_slots.data() + slot, caller + slot, buffer_slot.Size);
      } else if (buffer_slot.Kind == TSlotKind::Date) {
        changed_slots[slot] = 0;  // blank, and not used
      }
    }
    slot += buffer_slot.Size;
  }
  std::memcpy(changed.data(), table.RecordImage, length);
  TDbfTable changed_view = TDbfTable::ViewOf(table);  // another image; never closed
  changed_view.RecordImage = changed.data();
  BufferToRecord(changed_view, changed_slots.data());
  // Refused (reported): nothing is written; the handler may even have closed the area.
  if (DbStatus != 0 || !AreaStillCurrent(&area)) return;

  // A field is written when the caller changed its slot, or FieldPut changed its text in
  // the image; every other field keeps the file's bytes.
  std::vector<uint8_t> text = as_text;
  std::vector<bool> write(table.FieldCount, false);
  for (int i = 0; i < table.FieldCount; ++i) {
    size_t first = 0, end = 0;
    FieldSpan(table.Fields[i], length, first, end);
    if (from_buffer[size_t(i)]) {
      std::memcpy(text.data() + first, changed.data() + first, end - first);
      write[size_t(i)] = true;
    } else if (FieldPutInImage(area, i) &&
               std::memcmp(table.RecordImage + first, as_text.data() + first, end - first) != 0) {
      std::memcpy(text.data() + first, table.RecordImage + first, end - first);
      write[size_t(i)] = true;
    }
  }
  // A field written with a value is no longer NULL: its bit in the hidden _NullFlags field
  // is cleared, and that field is written with it.
  if (table.NullFlagsField >= 0 && table.NullFlagsField < table.FieldCount) {
    TDbfTable text_view = TDbfTable::ViewOf(table);  // the record being built; never closed
    text_view.RecordImage = text.data();
    for (int i = 0; i < table.FieldCount; ++i) {
      if (!write[size_t(i)] || !FieldValueIsNull(text_view, i)) continue;
      SetFieldValueNull(text_view, i, false);
      write[size_t(table.NullFlagsField)] = true;
    }
  }
  text[0] = caller_flag != image_slots[0] ? (caller_flag != 0 ? kRecordDeleted : kRecordLive)
                                          : stored[0];

  std::vector<uint8_t> record = text;
  TranslateRecords(true, table.OemTranslate, table.WriteHook, record.data(), table.RecordLength,
                   table.RecordLength);
  // Record hooks may work on the record as a whole; then it is written as a whole. Else
  // the fields nobody changed keep the file's bytes exactly.
  if (table.WriteHook == nullptr && table.ReadHook == nullptr) {
    for (int i = 0; i < table.FieldCount; ++i) {
      if (write[i]) continue;
      size_t first = 0, end = 0;
      FieldSpan(table.Fields[i], length, first, end);
      std::memcpy(record.data() + first, stored.data() + first, end - first);
    }
  }
  // The image shows the record as it will be read back.
  std::memcpy(table.RecordImage, record.data(), length);
  TranslateRecords(false, table.OemTranslate, table.ReadHook, table.RecordImage,
                   table.RecordLength, table.RecordLength);
  ForgetFieldPuts(area);
  if (!RewriteCurrentRecord(area, record.data(), "REPLACE")) return;
  LoadAreaBuffer();
}

void Delete() { SetDeletionMark("Delete", "DELETE", kRecordDeleted); }

void Recall() { SetDeletionMark("Recall", "RECALL", kRecordLive); }

bool Deleted() {
  if (NoDatabaseInUse("Deleted")) return false;
  const TDbfTable& table = CurrentWorkArea()->Table;
  if (table.RecordImage == nullptr || table.RecordLength == 0) return false;
  return table.IsVirtual ? table.RecordImage[0] != 0 : table.RecordImage[0] == kRecordDeleted;
}

void Pack() {
  DbStatus = 0;
  if (NoDatabaseInUse("Pack")) return;
  TWorkArea& area = *CurrentWorkArea();
  if (ExclusiveMissing(area, "PACK")) return;
  if (area.Table.IsVirtual) {
    ReportError(kInvalidParameter, "Virtual table: " + area.Table.FileName.str() + " [PACK]");
    return;
  }
  // The index files are marked first: a pack that does not end leaves them rebuilt from
  // the records at the next exclusive open, which finishes the pack from its journal.
  if (IndexManagerActive()) {
    CallPhase(IndexAppendingSlot(), true);
    CallPhase(IndexAppendingSlot(), false);
    if (DbStatus != 0 || !AreaStillCurrent(&area)) return;
  }
  const int32_t live = PackRecords(area.Table, "PACK");
  if (live < 0) return;
  FinishShrinking(area, live, "PACK", true);
}

void Zap() {
  DbStatus = 0;
  if (NoDatabaseInUse("Zap")) return;
  TWorkArea& area = *CurrentWorkArea();
  if (ExclusiveMissing(area, "ZAP")) return;
  if (area.Table.IsVirtual) {
    ReportError(kInvalidParameter, "Virtual table: " + area.Table.FileName.str() + " [ZAP]");
    return;
  }
  FinishShrinking(area, 0, "ZAP", false);
}

}  // namespace zorva
