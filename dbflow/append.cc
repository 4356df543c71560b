#include "dbflow/append.h"

#include <cstdint>

#include "dbf4/fields.h"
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

namespace zorva {

namespace {

// Whether the index manager must hear of an append in this area: one is linked, and it
// marks no areas or has marked this one.
bool IndexManagerConcerned(const TWorkArea& area) {
  return IndexManagerLinked &&
         (area.IndexStateTaken || MarkingIndexManagerSlot == nullptr ||
          IndexActiveSlot() != MarkingIndexManagerSlot);
}

void AppendInGeneral(TWorkArea* area);

}  // namespace

void Append() {
  DbStatus = 0;
  TWorkArea* const area = CurrentWorkArea();
  if (area == nullptr) {
    ReportNoDatabaseInUse("Append");
    return;
  }
  // The common case, an exclusive area whose record needs nothing but its own bytes: no
  // index, no FieldPut marks, no relation, nothing that runs code in between.
  // The three tested as one word (a branch each costs more than an or).
  const uint64_t other = uint64_t(!area->Exclusive) | uint64_t(unsigned(FieldPutMarkedAreas)) |
                         reinterpret_cast<uintptr_t>(area->RelationProc);
  if (other == 0 && !IndexManagerConcerned(*area)) {
    bool reversible = false;
    if (AppendPlainRecord(area->Table, area->Buffer, reversible)) {
      if (!reversible) RecordToBuffer(area->Table, area->Buffer);
      return;
    }
  }
  AppendInGeneral(area);
}

namespace {

// Tells the index manager that the append has ended, on every way out of it.
struct TAppendingTold {
  explicit TAppendingTold(bool told) : told(told) {}
  ~TAppendingTold() { End(); }
  void End() {
    if (told && IndexAppendingSlot() != nullptr) IndexAppendingSlot()(false);
    told = false;
  }
  TAppendingTold(const TAppendingTold&) = delete;
  TAppendingTold& operator=(const TAppendingTold&) = delete;
  bool told;
};

// Every other append: shared areas, indexes, FieldPut marks, hooks, translation, memo.
// Out of line, so that the common case above keeps its registers to itself.
[[gnu::noinline]] void AppendInGeneral(TWorkArea* const area) {
  if (!area->Exclusive && MultiUser &&
      (area->LockState == LockNone || area->LockState == LockRecords)) {
    ReportError(kFileMustBeLocked,
                "File must be locked to append: " + area->Table.FileName.str() + " [APPEND]");
    return;
  }
  // Fields FieldPut changed since the last move keep the image's bytes: their slots may
  // not hold them.
  bool reversible = false;
  if (FieldPutMarkedAreas == 0) [[likely]] {
    reversible = StoreAreaBuffer();
  } else {
    reversible = StoreBufferKeepingFieldPuts(*area);
  }
  // A value the record cannot hold (a date that is no date) was refused: nothing is written.
  if (DbStatus != 0) return;
  // Shared: the count is learnt from the file size under the lock (once per lock), and
  // the header is written before Append returns. An exclusive area trusts its count.
  if (!area->Exclusive && !SharedAppendStart(*area)) return;
  const bool indexed = IndexManagerConcerned(*area) && IndexManagerActive();
  // A manager with nothing to do when an append begins leaves that slot empty.
  const bool told_appending = indexed && IndexAppendingSlot() != nullptr;
  // The manager hears the append's end however it ends (a reported error may raise).
  TAppendingTold told(told_appending);
  // The manager only locks and marks its files when told; an error handler it made run may
  // have been at the image.
  const uint32_t reports_before = ReportsMade;
  if (told_appending) {
    IndexAppendingSlot()(true);
    // An index that cannot be marked (or locked) first would miss the record's keys unseen.
    if (DbStatus != 0) {
      if (!area->Exclusive) SharedAppendDone(*area);
      return;
    }
  }
  const int32_t count_before = area->Table.RecordCount;
  const bool image_kept = AppendDbfRecordKeepingImage(area->Table);
  // An error handler that returned may have closed the area meanwhile.
  if (!AreaStillCurrent(area)) return;
  if (!area->Exclusive) SharedAppendDone(*area);
  // The buffer already holds the stored values when each of them survived its text and
  // nothing (a translation, an error handler) has been at the image since. The keys of the
  // appended record are taken from the image, below.
  if (!(reversible && image_kept && ReportsMade == reports_before)) {
    // Marks that kept their fields' bytes (the buffer was not reversible then) were the
    // old position's.
    if (FieldPutMarkedAreas != 0 && DbStatus == 0) ForgetFieldPuts(*area);
    LoadAreaBuffer();
  }
  if (indexed) {
    // A record that was not written has no keys to add.
    const bool written = AreaStillCurrent(area) && area->Table.RecordCount > count_before;
    if (written) {
      if (const TIndexStep appended = IndexRecordAppendedSlot()) appended();
    }
    told.End();
  }
  // A failed append counted nothing and leaves the position where it was.
  if (DbStatus == 0) {
    area->Table.Eof = false;
    area->Table.Bof = false;
  }
  if (DbStatus != 0 && AutoReport) ApplyErrorPolicy();
  if (!AreaStillCurrent(area)) return;
  if (area->RelationProc != nullptr) SyncRelations();
}

}  // namespace

}  // namespace zorva
