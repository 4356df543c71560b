#include "dbflow/close.h"

#include <array>

#include "dbflow/command_steps.h"
#include "dbflow/areas.h"
#include "dbflow/hooks.h"
#include "dbflow/locks.h"
#include "dbflow/memo_fields.h"
#include "dbflow/navigation.h"
#include "support/errors.h"
#include "support/files.h"

namespace zorva {

namespace {

constexpr uint8_t kFirstExtraArea = 34;
constexpr uint8_t kSecondExtraArea = 35;

// The areas whose close is under way.
std::array<bool, MaxWorkArea + 1> closing = {};

// Gives back what the area owns beyond its table and empties the slot. Unlock removes the
// nodes only in the record-lock state; any the lock-taking side left under another state
// go here, with no release call: the file is closed, and its locks with it.
void FreeArea(uint8_t area_number, TWorkArea* area) {
  while (area->LockList != nullptr) {
    TLockNode* next = area->LockList->Next;
    FreeMem(area->LockList, sizeof(TLockNode));
    area->LockList = next;
  }
  if (area->OwnsBuffer && area->Buffer != nullptr) FreeMem(area->Buffer, area->BufferSize);
  UnmapFileHead(area->MappedHeader, kMappedHeaderLength);
  // A handler run by the close may have opened another table in the slot; that one stays.
  if (WorkAreas[area_number] == area) WorkAreas[area_number] = nullptr;
  delete area;
}

}  // namespace

void CloseArea() {
  TWorkArea* area = CurrentWorkArea();
  if (area == nullptr) return;
  const uint8_t area_number = CurrentArea;
  // A step below may run the error policy; a handler that closes the area again (or whose
  // close fails again) must not start a second close of it.
  if (closing[area_number]) return;
  closing[area_number] = true;
  struct ClosingMark {
    uint8_t number;
    ~ClosingMark() { closing[number] = false; }
  } mark{area_number};
  if (IndexManagerActive()) {
    if (const auto close_index = IndexCloseAreaSlot()) close_index();
  }
  CurrentArea = area_number;  // a hook may have selected another area
  if (!area->Exclusive) RefreshRecordCount();
  // A shared table's header and end marker are written under the append lock, so no other
  // program appends between the count and the marker (which would land on its record).
  const uint16_t shared_header_status = WriteSharedHeaderForClose(*area);
  const std::string table_name = area->Table.FileName.str();
  Unlock();
  if (area->Table.HasMemo && MemoCloseHook != nullptr) MemoCloseHook();
  ForgetAreaMemo(area_number);
  CurrentArea = area_number;
  ReleaseFilterExpr();
  ReleaseRelationExpr();
  // CloseDbf closes the file and gives back its blocks before it reports, so the area is
  // emptied also when the report raises: a slot left holding a closed table would let the
  // next command write through its null record image.
  try {
    CloseDbf(area->Table);
  } catch (...) {
    FreeArea(area_number, area);
    throw;
  }
  FreeArea(area_number, area);
  if (shared_header_status != 0 && DbStatus == 0) {
    ReportError(shared_header_status,
                "File:  " + table_name + " [CloseDbf(" + table_name + ")]");
  }
}

void CloseAllAreas() {
  DbStatus = 0;
  for (uint8_t n = 1; n <= UserAreaCount; ++n) {
    CurrentArea = n;
    CloseArea();
  }
  CurrentArea = 1;
}

void ShutdownAreas() {
  if (!CloseAreasAtExit) return;
  try {
    CurrentArea = kFirstExtraArea;
    CloseArea();
    CurrentArea = kSecondExtraArea;
    CloseArea();
    CloseAllAreas();
  } catch (const EZorvaError&) {
    CloseAreasAtExit = false;
  }
}

}  // namespace zorva
