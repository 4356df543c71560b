#include "dbflow/navigation.h"

#include <cstring>
#include <limits>

#include "dbf4/fields.h"
#include "dbf4/formats.h"
#include "dbf4/records.h"
#include "dbflow/command_steps.h"
#include "dbflow/areas.h"
#include "dbflow/hooks.h"
#include "support/errors.h"

namespace zorva {

namespace {

// RecordCount + 1, held at the largest record number for a count read from a hostile header.
int32_t PastLastRecord(const TDbfTable& table) {
  return table.RecordCount < std::numeric_limits<int32_t>::max() ? table.RecordCount + 1
                                                                 : table.RecordCount;
}

}  // namespace

void GoTop() {
  DbStatus = 0;
  if (NoDatabaseInUse("GoTop")) return;
  // Every step below may run the error policy or a hook, whose handler may close the area.
  TWorkArea* const area = CurrentWorkArea();
  TDbfTable& table = area->Table;
  if (table.RecordCount == 0) return;

  int32_t n = 1;
  const bool indexed = IndexManagerActive();
  if (indexed) {
    IndexNavigatingSlot()(true);
    n = IndexFirstRecordSlot()();
    if (!AreaStillCurrent(area)) return;
    if (n == PastLastRecord(table)) {
      GoEofRecord();
      IndexNavigatingSlot()(false);
      SyncRelations();
      return;
    }
  }
  GetDbfRecord(table, n);
  if (DbStatus != 0 || !AreaStillCurrent(area)) return;
  LoadAreaBuffer();
  for (;;) {
    const bool visible = RecordVisible();
    if (!AreaStillCurrent(area)) return;
    if (visible || table.Eof || DbStatus != 0) break;
    if (indexed) {
      n = IndexNextRecordSlot()();
      if (IndexAtEndSlot()()) n = PastLastRecord(table);
      if (!AreaStillCurrent(area)) return;
    } else {
      ++n;
    }
    if (n > table.RecordCount) {
      GoEofRecord();
      if (indexed) IndexPastLastSlot()();
    } else {
      GetDbfRecord(table, n);
      if (DbStatus == 0 && AreaStillCurrent(area)) LoadAreaBuffer();
    }
    if (!AreaStillCurrent(area)) return;
  }
  if (indexed) {
    IndexMoveDoneSlot()();
    IndexNavigatingSlot()(false);
  }
  SyncRelations();
}

int32_t RecNo() {
  if (NoDatabaseInUse("RecNo")) return 0;
  return CurrentWorkArea()->Table.CurrentRecord;
}

void ClearRecord() {
  if (NoDatabaseInUse("ClearRecord")) return;
  TWorkArea& area = *CurrentWorkArea();
  TDbfTable& table = area.Table;
  if (table.RecordImage == nullptr) return;
  if (table.IsVirtual && table.Fields == nullptr) {
    std::memset(table.RecordImage, 0, table.RecordLength);
    return;
  }
  std::memset(table.RecordImage, kRecordLive, table.RecordLength);
  RecordToBuffer(table, area.Buffer);
}

bool RecordVisible() {
  TWorkArea& area = *CurrentWorkArea();
  const TDbfTable& table = area.Table;
  bool hidden = false;
  if (table.SkipDeleted) {
    hidden = table.IsVirtual ? table.RecordImage[0] != 0 : table.RecordImage[0] == kRecordDeleted;
  }
  if (!hidden) {
    const uint8_t area_number = CurrentArea;
    if (area.FilterEvent.Assigned()) {
      hidden = !area.FilterEvent.Code(area.FilterEvent.Object, area_number);
    } else if (area.FilterExpr != nullptr) {
      const auto evaluate = ExpressionEvaluateSlot();
      const bool* result = evaluate != nullptr ? evaluate(&area.FilterExpr) : nullptr;
      hidden = result != nullptr && !*result;
    }
    CurrentArea = area_number;
  }
  return !hidden;
}

void GoEofRecord() {
  ClearRecord();
  TDbfTable& table = CurrentWorkArea()->Table;
  table.CurrentRecord = PastLastRecord(table);
  table.Bof = true;
  table.Eof = true;
}

namespace {

void ReleaseExpression(void*& handle) {
  if (handle == nullptr) return;
  const auto release = ExpressionReleaseSlot();
  if (release != nullptr) release(&handle, CurrentArea);
}

}  // namespace

void ReleaseFilterExpr() {
  if (TWorkArea* area = CurrentWorkArea()) ReleaseExpression(area->FilterExpr);
}

void ReleaseRelationExpr() {
  if (TWorkArea* area = CurrentWorkArea()) ReleaseExpression(area->RelationExpr);
}

}  // namespace zorva
