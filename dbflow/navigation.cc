#include "dbflow/navigation.h"

#include <cstring>
#include <limits>

#include "dbf4/fields.h"
#include "dbf4/formats.h"
#include "dbf4/records.h"
#include "dbflow/command_steps.h"
#include "dbflow/areas.h"
#include "dbflow/hooks.h"
#include "support/error_codes.h"
#include "support/errors.h"

namespace zorva {

namespace {

// RecordCount + 1, held at the largest record number for a count read from a hostile header.
int32_t PastLastRecord(const TDbfTable& table) {
  return table.RecordCount < std::numeric_limits<int32_t>::max() ? table.RecordCount + 1
                                                                 : table.RecordCount;
}

// Record n into the image and the buffer; false when the read failed (it was reported)
// or the report's handler closed the area, which the caller must then leave alone.
bool ReadRecord(TDbfTable& table, int32_t n) {
  const TWorkArea* area = CurrentWorkArea();
  GetDbfRecord(table, n);
  if (DbStatus != 0 || !AreaStillCurrent(area)) return false;
  LoadAreaBuffer();
  return true;
}

// RecordVisible, without the call when nothing can hide a record (the usual read loop).
bool Visible(const TDbfTable& table) {
  const TWorkArea& area = *CurrentWorkArea();
  if (!table.SkipDeleted && !area.FilterEvent.Assigned() && area.FilterExpr == nullptr) {
    return true;
  }
  return RecordVisible();
}

// SyncRelations when the area has a relation procedure to run.
void AfterMove() {
  const TWorkArea* area = CurrentWorkArea();
  if (area != nullptr && area->RelationProc != nullptr) SyncRelations();
}

bool InRange(const TDbfTable& table, int32_t n) { return n >= 1 && n <= table.RecordCount; }

// A manager written before a slot existed leaves it empty; the move then goes without it.
void CallStep(TIndexStep step) {
  if (step != nullptr) step();
}
void CallPhase(TIndexPhase phase, bool value) {
  if (phase != nullptr) phase(value);
}

// The record after n in the area's order, or a number outside 1..RecordCount at the end.
int32_t NextInOrder(const TDbfTable& table, int32_t n, bool indexed) {
  if (indexed) {
    const int32_t next = IndexNextRecordSlot()();
    return IndexAtEndSlot()() ? 0 : next;
  }
  return n < table.RecordCount ? n + 1 : 0;
}

// The record before n in the area's order, or a number outside 1..RecordCount before the
// first.
int32_t PreviousInOrder(int32_t n, bool indexed) {
  if (indexed) {
    const int32_t previous = IndexPreviousRecordSlot()();
    return IndexAtStartSlot()() ? 0 : previous;
  }
  return n - 1;
}

void ParkAtEnd(bool indexed) {
  GoEofRecord();
  if (indexed) CallStep(IndexPastLastSlot());
}

// From the current record to the next visible one, or parked after the last record.
// False when it parked or a read failed: the walk ends.
bool StepForward(TDbfTable& table, bool indexed) {
  const TWorkArea* area = CurrentWorkArea();
  int32_t n = table.CurrentRecord;
  for (;;) {
    n = NextInOrder(table, n, indexed);
    if (!AreaStillCurrent(area)) return false;
    if (!InRange(table, n)) {
      ParkAtEnd(indexed);
      return false;
    }
    if (!ReadRecord(table, n)) return false;
    const bool visible = Visible(table);
    if (!AreaStillCurrent(area)) return false;  // a filter may close it
    if (visible) return true;
  }
}

// From the current record to the previous visible one. When there is none, the area goes
// back to the record the step started on, with Bof set; false then (and after a failed
// read): the walk ends.
bool StepBackward(TDbfTable& table, bool indexed) {
  const TWorkArea* area = CurrentWorkArea();
  const int32_t from = table.CurrentRecord;
  int32_t n = from;
  for (;;) {
    n = PreviousInOrder(n, indexed);
    if (!AreaStillCurrent(area)) return false;
    if (!InRange(table, n)) {
      if (InRange(table, from) && ReadRecord(table, from) && indexed) {
        CallStep(IndexPositionedSlot());
      }
      if (AreaStillCurrent(area)) table.Bof = true;
      return false;
    }
    if (!ReadRecord(table, n)) return false;
    const bool visible = Visible(table);
    if (!AreaStillCurrent(area)) return false;
    if (visible) return true;
  }
}

// To the last visible record, counting back from the last one in the area's order; parked
// after the last record when none is visible.
bool StepBackFromEnd(TDbfTable& table, bool indexed) {
  const TWorkArea* area = CurrentWorkArea();
  int32_t n = indexed ? IndexLastRecordSlot()() : table.RecordCount;
  for (;;) {
    if (!AreaStillCurrent(area)) return false;
    if (!InRange(table, n)) {
      ParkAtEnd(indexed);
      return false;
    }
    if (!ReadRecord(table, n)) return false;
    const bool visible = Visible(table);
    if (!AreaStillCurrent(area)) return false;
    if (visible) return true;
    n = PreviousInOrder(n, indexed);
  }
}

// Whether no record can be hidden from navigation: RecordVisible would say yes to all.
bool NothingHides(const TWorkArea& area) {
  return !area.Table.SkipDeleted && !area.FilterEvent.Assigned() && area.FilterExpr == nullptr;
}

// Skip(1) in natural order when nothing hides a record, the usual read loop: StepForward's
// one step without the order and visibility questions, then the relation step.
void StepToNextRecord(TWorkArea& area) {
  TDbfTable& table = area.Table;
  // NextInOrder in natural order, in range: a record after the current one.
  const int32_t current = table.CurrentRecord;
  if (current >= 0 && current < table.RecordCount) {
    const int32_t next = current + 1;
    // Only a report (then there is no record) or a read hook runs code of the program's
    // during the read; either may have closed the area.
    if (table.ReadHook == nullptr) {
      if (!ReadDbfRecordToBuffer(table, next, area.Buffer) && CurrentWorkArea() != &area) return;
    } else {
      const uint8_t* const record = ReadDbfRecord(table, next);
      if (CurrentWorkArea() != &area) return;
      if (DbStatus == 0 && record != nullptr) RecordBytesToBuffer(table, record, area.Buffer);
    }
  } else {
    ParkAtEnd(false);
    if (CurrentWorkArea() != &area) return;
  }
  if (area.RelationProc != nullptr) SyncRelations();
}

}  // namespace

void GoTo(int32_t n) {
  DbStatus = 0;
  if (NoDatabaseInUse("GoTo")) return;
  TDbfTable& table = CurrentWorkArea()->Table;
  RefreshRecordCount();
  if (!InRange(table, n)) {
    ReportError(kInvalidRecordNumber, "Invalid record number = " + IntToText(n) + " (" +
                                          table.FileName.str() + ")  [GoTo]");
    return;
  }
  if (!ReadRecord(table, n)) return;
  if (IndexManagerActive()) CallStep(IndexPositionedSlot());
  SyncRelations();
}

void GoBottom() {
  DbStatus = 0;
  if (NoDatabaseInUse("GoBottom")) return;
  TDbfTable& table = CurrentWorkArea()->Table;
  RefreshRecordCount();
  if (table.RecordCount == 0) return;
  const bool indexed = IndexManagerActive();
  const TWorkArea* const area = CurrentWorkArea();
  if (indexed) CallPhase(IndexNavigatingSlot(), true);
  StepBackFromEnd(table, indexed);
  if (!AreaStillCurrent(area)) return;  // an error handler closed it
  if (indexed) {
    CallStep(IndexMoveDoneSlot());
    CallPhase(IndexNavigatingSlot(), false);
  }
  SyncRelations();
}

void Skip(int32_t n) {
  DbStatus = 0;
  if (NoDatabaseInUse("Skip")) return;
  TWorkArea& area = *CurrentWorkArea();
  TDbfTable& table = area.Table;
  if (!area.Exclusive) RefreshRecordCount();
  if (table.RecordCount == 0) return;
  if (n == 0) {
    if (!table.Eof && InRange(table, table.CurrentRecord)) {
      if (!ReadRecord(table, table.CurrentRecord)) return;
    }
    AfterMove();
    return;
  }
  const bool indexed = IndexManagerActiveIn(area);
  if (n == 1 && !indexed && !table.Eof && NothingHides(area)) {
    StepToNextRecord(area);
    return;
  }
  if (indexed) CallPhase(IndexNavigatingSlot(), true);
  if (n > 0) {
    if (table.Eof) {
      ParkAtEnd(indexed);  // stays parked, behind a count another process may have grown
    } else {
      for (int32_t i = 0; i < n && StepForward(table, indexed); ++i) {
      }
    }
  } else {
    int64_t steps = -int64_t(n);
    bool moving = true;
    if (table.Eof) {
      moving = StepBackFromEnd(table, indexed);
      --steps;
    }
    for (; moving && steps > 0; --steps) moving = StepBackward(table, indexed);
  }
  if (!AreaStillCurrent(&area)) return;  // an error handler closed it
  if (indexed) {
    CallStep(IndexMoveDoneSlot());
    CallPhase(IndexNavigatingSlot(), false);
  }
  AfterMove();
}

bool Eof() {
  if (NoDatabaseInUse("Eof")) return true;
  return CurrentWorkArea()->Table.Eof;
}

bool Bof() {
  if (NoDatabaseInUse("Bof")) return true;
  return CurrentWorkArea()->Table.Bof;
}

int32_t RecCount() {
  if (NoDatabaseInUse("RecCount")) return 0;
  RefreshRecordCount();
  return CurrentWorkArea()->Table.RecordCount;
}

void SetDeleted(bool hide) {
  DbStatus = 0;
  if (NoDatabaseInUse("SetDeleted")) return;
  CurrentWorkArea()->Table.SkipDeleted = hide;
}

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
