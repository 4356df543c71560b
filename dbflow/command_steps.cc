#include "dbflow/command_steps.h"

#include "dbf4/fields.h"
#include "dbf4/open.h"
#include "dbflow/areas.h"
#include "dbflow/hooks.h"
#include "dbflow/navigation.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"

namespace zorva {

bool AreaStillCurrent(const TWorkArea* area) {
  return area != nullptr && CurrentWorkArea() == area;
}

void SyncRelations() {
  const uint8_t area_number = CurrentArea;
  TWorkArea* area = CurrentWorkArea();
  if (area == nullptr || area->RelationProc == nullptr) return;

  const TRelationProc relation = area->RelationProc;
  area->RelationProc = nullptr;
  const int32_t record = area->Table.CurrentRecord;
  uint8_t* state_byte = IndexStateByteSlot();
  const uint8_t saved_state = state_byte != nullptr ? *state_byte : 0;

  auto restore = [&] {
    CurrentArea = area_number;
    if (state_byte != nullptr) *state_byte = saved_state;
    // The procedure may have closed the area; then there is no slot to give it back to.
    if (TWorkArea* still_open = CurrentWorkArea()) still_open->RelationProc = relation;
  };
  try {
    relation();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  if (DbStatus == 0 && RecNo() != record) DbStatus = kCyclicalRelationship;
  if (DbStatus != 0) ReportError(DbStatus, AreaTableName());
}

void RefreshRecordCount() {
  TWorkArea* area = CurrentWorkArea();
  if (area == nullptr || area->Exclusive) return;
  area->Table.RecordCount = RecordCountFromFileSize(area->Table);
}

int32_t RecordCountFromFileSize(TDbfTable& table) {
  if (table.IsVirtual) return table.RecordCount;
  // A shared writer cuts the tail it reserved ahead when it lets its lock go: a count that
  // found the file shorter than its size said learns the size again.
  constexpr int kTries = 4;
  for (int tries = 0; tries < kTries; ++tries) {
    const int64_t size = FileSizeOf(table.File);
    const uint16_t status = IOResult();  // cleared, not reported
    if (status != 0 || size < 0 || table.RecordLength == 0) return table.RecordCount;
    if (size <= table.HeaderLength) return 0;
    // A reserved zero tail (of a killed writer, or of a shared one appending under its
    // lock) is no records: counted, it would be read as records and the next shared append
    // would land behind it.
    const int32_t count =
        CountBeforeZeroTail(table, (size - table.HeaderLength) / table.RecordLength);
    if (count >= 0) return count;
  }
  return table.RecordCount;
}

std::string AreaTableName() {
  const TWorkArea* area = CurrentWorkArea();
  return area != nullptr ? area->Table.FileName.str() : std::string();
}

bool IndexManagerActive() {
  if (!IndexManagerLinked) return false;
  const auto active = IndexActiveSlot();
  return active != nullptr && active();
}

bool IndexManagerActiveIn(const TWorkArea& area) {
  const auto active = IndexActiveSlot();
  // An area a marking manager has not marked holds no index state; with no manager linked
  // both slots are empty.
  if (!area.IndexStateTaken && active == MarkingIndexManagerSlot) return false;
  if (!IndexManagerLinked || active == nullptr) return false;
  return active();
}

void LoadAreaBuffer() {
  TWorkArea& area = *CurrentWorkArea();
  if (area.Table.IsVirtual) return;
  RecordToBuffer(area.Table, area.Buffer);
}

bool StoreAreaBuffer() {
  TWorkArea& area = *CurrentWorkArea();
  if (area.Table.IsVirtual) return false;
  return BufferToRecordReversible(area.Table, area.Buffer);
}

}  // namespace zorva
