#include "dbflow/append.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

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

// The image bytes of the fields FieldPut has put into the current record whose slot the
// caller has left as FieldPut set it: Append keeps their text, since a slot cannot hold
// every value such a field can (a blank, a whole number beyond 32 bits).
struct TPutFields {
  std::vector<uint8_t> image;
  std::vector<bool> keep;
};

std::unique_ptr<TPutFields> FieldPutTexts(const TWorkArea& area) {
  const TDbfTable& table = area.Table;
  if (table.IsVirtual || table.RecordImage == nullptr || area.Buffer == nullptr) return nullptr;
  auto puts = std::make_unique<TPutFields>();
  std::vector<uint8_t> image_slots(area.BufferSize);
  RecordToBuffer(table, image_slots.data());
  const uint8_t* caller = static_cast<const uint8_t*>(area.Buffer);
  puts->keep.assign(table.FieldCount, false);
  size_t slot = kFlagSlotSize;
  for (int i = 0; i < table.FieldCount; ++i) {
    const uint16_t size = FieldSlot(table, i).Size;
    puts->keep[size_t(i)] = FieldPutInImage(area, i) && slot + size <= area.BufferSize &&
                            std::memcmp(caller + slot, image_slots.data() + slot, size) == 0;
    slot += size;
  }
  puts->image.assign(table.RecordImage, table.RecordImage + table.RecordLength);
  return puts;
}

void RestoreFieldPutTexts(TDbfTable& table, const TPutFields& puts) {
  for (size_t i = 0; i < puts.keep.size(); ++i) {
    if (!puts.keep[i]) continue;
    const TFieldDef& field = table.Fields[i];
    const size_t first = std::min<size_t>(field.Offset, table.RecordLength);
    const size_t end = std::min<size_t>(size_t(field.Offset) + field.Width, table.RecordLength);
    if (end > first) std::memcpy(table.RecordImage + first, puts.image.data() + first, end - first);
  }
}

}  // namespace

void Append() {
  DbStatus = 0;
  if (NoDatabaseInUse("Append")) return;
  TWorkArea* area = CurrentWorkArea();
  if (!area->Exclusive && MultiUser &&
      (area->LockState == LockNone || area->LockState == LockRecords)) {
    ReportError(kFileMustBeLocked,
                "File must be locked to append: " + area->Table.FileName.str() + " [APPEND]");
    return;
  }
  std::unique_ptr<TPutFields> puts;
  if (FieldPutUsed && AnyFieldPutInImage(*area)) [[unlikely]] puts = FieldPutTexts(*area);
  bool reversible = StoreAreaBuffer();
  // A value the record cannot hold (a date that is no date) was refused: nothing is written.
  if (DbStatus != 0) return;
  if (puts != nullptr) {
    RestoreFieldPutTexts(area->Table, *puts);
    ForgetFieldPuts(*area);
    reversible = false;
  }
  // Shared: the count is learnt from the file size under the lock (once per lock), and
  // the header is written before Append returns. An exclusive area trusts its count.
  if (!area->Exclusive && !SharedAppendStart(*area)) return;
  const bool indexed = IndexManagerActive();
  if (indexed) IndexAppendingSlot()(true);
  const bool image_kept = AppendDbfRecordKeepingImage(area->Table);
  // An error handler that returned may have closed the area meanwhile.
  if (!AreaStillCurrent(area)) return;
  if (!area->Exclusive) SharedAppendDone(*area);
  // The buffer already holds the stored values when each of them survived its text and
  // nothing (an index hook, a translation, an error handler) has been at the image since.
  if (!(reversible && image_kept && !indexed)) LoadAreaBuffer();
  if (indexed) {
    IndexRecordAppendedSlot()();
    IndexAppendingSlot()(false);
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

}  // namespace zorva
