#include "dbflow/locks.h"

#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"

namespace zorva {

namespace {

constexpr uint32_t kAppendLockLength = 1;

std::string UnlockRecContext(int32_t n) { return "[UnlockRec(" + IntToText(n) + ")]"; }

// Releases the record lock held by *link and unlinks it: DbStatus is the release's status.
void ReleaseNode(TLockNode*& link) {
  TLockNode* node = link;
  DbStatus = UnlockRecordRegion(node->Record);
  PopLockNode(link, node);
}

}  // namespace

uint32_t RecordLockOffset(const TDbfTable& table, int32_t n) {
  // Wide arithmetic, then cut to 32 bits: the range every sharer computes, without
  // signed overflow for record numbers far out.
  const int64_t offset =
      int64_t(LockBase) + table.HeaderLength + (int64_t(n) - 1) * table.RecordLength;
  return uint32_t(offset);
}

uint16_t LockRegion(bool unlock, int handle, uint32_t offset, uint32_t length) {
  if (!MultiUser) return 0;
  return unlock ? UnlockFileRange(handle, offset, length) : LockFileRange(handle, offset, length);
}

uint16_t UnlockRecordRegion(int32_t n) {
  const TWorkArea* area = CurrentWorkArea();
  if (area == nullptr) return 0;
  return LockRegion(true, area->Table.File.Handle, RecordLockOffset(area->Table, n),
                    area->Table.RecordLength);
}

void PopLockNode(TLockNode*& next, TLockNode*& node) {
  // Read the successor before freeing: next may be the same variable as node.
  TLockNode* successor = node->Next;
  FreeMem(node, sizeof(TLockNode));
  next = successor;
  TWorkArea* area = CurrentWorkArea();
  if (area == nullptr) return;
  if (area->LockCount > 0) --area->LockCount;
  if (area->LockCount == 0) area->LockState = LockNone;
}

bool UnlockRec(int32_t n) {
  DbStatus = 0;
  if (NoDatabaseInUse("UnlockRec")) return true;
  TWorkArea& area = *CurrentWorkArea();

  if (n > 0) {
    TLockNode** link = &area.LockList;
    while (*link != nullptr && (*link)->Record != n) link = &(*link)->Next;
    if (*link == nullptr) {
      DbStatus = kInvalidParameter;
      ErrorContext = "Record not locked. " + UnlockRecContext(n);
      return false;
    }
    ReleaseNode(*link);
    return DbStatus == 0;
  }
  if (n == UnlockFirst) {
    if (area.LockList == nullptr) return true;
    ReleaseNode(area.LockList);
    return DbStatus == 0;
  }
  if (n == UnlockLast) {
    if (area.LockList == nullptr) return true;
    TLockNode** link = &area.LockList;
    while ((*link)->Next != nullptr) link = &(*link)->Next;
    ReleaseNode(*link);
    return DbStatus == 0;
  }
  if (n == UnlockAll) {
    uint16_t last_failure = 0;
    while (area.LockList != nullptr) {
      ReleaseNode(area.LockList);
      if (DbStatus != 0) last_failure = DbStatus;
    }
    if (last_failure != 0) {
      DbStatus = last_failure;
      return false;
    }
    return true;
  }
  DbStatus = kInvalidParameter;
  ErrorContext = UnlockRecContext(n);
  return false;
}

void Unlock() {
  DbStatus = 0;
  if (NoDatabaseInUse("Unlock")) return;
  TWorkArea& area = *CurrentWorkArea();
  if (area.Table.IsVirtual) return;
  if (area.LockState == LockNone) return;
  if (area.LockState == LockRecords) {
    UnlockRec(UnlockAll);
  } else if (MultiUser && !area.Exclusive) {
    const int handle = area.Table.File.Handle;
    if (area.LockState == LockWholeFile) {
      DbStatus = LockRegion(true, handle, LockBase + 1, FileLockLength);
    } else if (area.LockState == LockAppendByte) {
      DbStatus = LockRegion(true, handle, LockBase + 1, kAppendLockLength);
    }
  }
  area.LockState = LockNone;
}

}  // namespace zorva
