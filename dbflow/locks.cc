#include "dbflow/locks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "dbf4/formats.h"
#include "dbf4/table.h"
#include "dbflow/command_steps.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/settings.h"

namespace zorva {

namespace {

constexpr uint32_t kAppendLockLength = 1;

constexpr int64_t kClipperLockBase = 1000000000;
constexpr int64_t kClipperFileLockLength = 1000000000;
constexpr int64_t kFoxProLockBase = 0x40000000;
constexpr int64_t kFoxProFileLockLength = 0x3FFFFFFD;
constexpr int64_t kFoxProCdxAppendByte = 0x7FFFFFFE;
constexpr int64_t kFoxProCdxFileLockLength = 0x07FFFFFF;
constexpr int64_t kLargeLockBase = 0x7FFFFFFF00000001;
constexpr int64_t kLargeFileLockLength = 0xFFFFFFFE;

bool Inside(TLockRange inner, TLockRange outer) {
  // By last bytes: a range may end at the largest offset, one past it does not fit.
  return inner.Offset >= outer.Offset &&
         inner.Offset + (inner.Length - 1) <= outer.Offset + (outer.Length - 1);
}

bool AppendByteInsideFileRange(uint8_t layout) {
  return Inside(AppendLockRange(layout), FileLockRange(layout));
}

std::string UnlockRecContext(int32_t n) { return "[UnlockRec(" + IntToText(n) + ")]"; }

// Ends the growth through a mapping that shared Appends under the held lock started: the
// file is cut back to its records. 0 or the cut's status.
uint16_t StopGrowthUnderLock(TWorkArea& area) {
  if (!HeldGrowthOn(area.Table.File)) return 0;
  return StopHeldGrowth(area.Table.File);
}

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

TLockRange RecordLockRange(const TWorkArea& area, int32_t n) {
  const TDbfTable& table = area.Table;
  switch (area.AreaLockLayout) {
    case LockLayoutClipper:
      return {kClipperLockBase + n, 1};
    case LockLayoutFoxPro:
      return {kFoxProLockBase + RecordPosition(table, n), 1};
    case LockLayoutFoxProCdx:
      return {kFoxProCdxAppendByte - n, 1};
    case LockLayoutLarge:
      return {kLargeLockBase + n, 1};
    default:
      return {RecordLockOffset(table, n), table.RecordLength};
  }
}

TLockRange FileLockRange(uint8_t layout) {
  switch (layout) {
    case LockLayoutClipper:
      return {kClipperLockBase + 1, kClipperFileLockLength};
    case LockLayoutFoxPro:
      return {kFoxProLockBase + 1, kFoxProFileLockLength};
    case LockLayoutFoxProCdx:
      return {kFoxProCdxAppendByte - kFoxProCdxFileLockLength, kFoxProCdxFileLockLength};
    case LockLayoutLarge:
      return {kLargeLockBase + 1, kLargeFileLockLength};
    default:
      return {int64_t(LockBase) + 1, FileLockLength};
  }
}

TLockRange AppendLockRange(uint8_t layout) {
  switch (layout) {
    case LockLayoutClipper:
      return {kClipperLockBase, kAppendLockLength};
    case LockLayoutFoxPro:
      return {kFoxProLockBase, kAppendLockLength};
    case LockLayoutFoxProCdx:
      return {kFoxProCdxAppendByte, kAppendLockLength};
    case LockLayoutLarge:
      return {kLargeLockBase, kAppendLockLength};
    default:
      return {int64_t(LockBase) + 1, kAppendLockLength};
  }
}

int64_t LockAreaStart(uint8_t layout) {
  const TLockRange file = FileLockRange(layout);
  const TLockRange append = AppendLockRange(layout);
  return std::min(file.Offset, append.Offset);
}

uint16_t LockRegion(bool unlock, int handle, uint32_t offset, uint32_t length) {
  if (!MultiUser) return 0;
  return unlock ? UnlockFileRange(handle, offset, length) : LockFileRange(handle, offset, length);
}

uint16_t LockRegion64(bool unlock, int handle, TLockRange range) {
  if (!MultiUser) return 0;
  return unlock ? UnlockFileRange64(handle, range.Offset, range.Length)
                : LockFileRange64(handle, range.Offset, range.Length);
}

uint16_t UnlockRecordRegion(int32_t n) {
  const TWorkArea* area = CurrentWorkArea();
  if (area == nullptr) return 0;
  return LockRegion64(true, area->Table.File.Handle, RecordLockRange(*area, n));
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
  area.CountKnownUnderLock = false;
  // An Append left before it could give the new record's lock back (an error handler
  // that closed nothing but returned early).
  if (area.AppendingRecordLocked != 0) {
    LockRegion64(true, area.Table.File.Handle, RecordLockRange(area, area.AppendingRecordLocked));
    area.AppendingRecordLocked = 0;
  }
  // Before the lock goes: the next holder learns the count from a file without a tail.
  const uint16_t cut_status = StopGrowthUnderLock(area);
  if (area.LockState == LockRecords) {
    UnlockRec(UnlockAll);
  } else if (MultiUser && !area.Exclusive) {
    const int handle = area.Table.File.Handle;
    const uint8_t layout = area.AreaLockLayout;
    if (area.LockState == LockWholeFile) {
      DbStatus = LockRegion64(true, handle, FileLockRange(layout));
      // Where the append byte lies outside the file range, FLock took it too.
      if (!AppendByteInsideFileRange(layout)) {
        const uint16_t status = LockRegion64(true, handle, AppendLockRange(layout));
        if (DbStatus == 0) DbStatus = status;
      }
    } else if (area.LockState == LockAppendByte) {
      DbStatus = LockRegion64(true, handle, AppendLockRange(layout));
    }
  }
  if (DbStatus == 0) DbStatus = cut_status;
  area.LockState = LockNone;
}

// --- Taking locks ---------------------------------------------------------------------

namespace {

constexpr uint32_t kRetryPauseMilliseconds = 2;
constexpr uint32_t kCloseLockWaitMilliseconds = 1000;
constexpr int kYearBase = 1900;
// The header bytes after the version byte that hold the date and the record count.
constexpr uint32_t kDateAndCountLength = 7;
constexpr uint32_t kDbase2CountAndDateLength = 5;
// The room a growing shared file reserves ahead stays below the lock area.
constexpr int64_t kHeldGrowthHeadroom = 4 * 1024 * 1024;

bool LocksReachSystem(const TWorkArea& area) { return MultiUser && !area.Exclusive; }

// Takes every range or none: 0, or the status of the first refusal.
uint16_t TakeRanges(int handle, const TLockRange* ranges, int count) {
  for (int i = 0; i < count; ++i) {
    const uint16_t status = LockRegion64(false, handle, ranges[i]);
    if (status == 0) continue;
    for (int j = 0; j < i; ++j) LockRegion64(true, handle, ranges[j]);
    return status;
  }
  return 0;
}

// TakeRanges, tried again while another program holds a range and LockTimeout allows.
uint16_t TakeRangesWaiting(int handle, const TLockRange* ranges, int count, uint32_t timeout) {
  const uint32_t start = TickCount();
  for (;;) {
    const uint16_t status = TakeRanges(handle, ranges, count);
    if (status != kLockViolation) return status;
    const uint32_t waited = TickCount() - start;
    if (waited >= timeout) return status;
    SleepMilliseconds(std::min(kRetryPauseMilliseconds, timeout - waited));
  }
}

// The quiet answer of a refused lock.
bool Refused(uint16_t status, const TWorkArea& area, const std::string& what) {
  DbStatus = status;
  ErrorContext = "Lock refused: " + area.Table.FileName.str() + what;
  return false;
}

// Data at or past the layout's lock area would be locked as if it were a lock byte.
bool DataReachesLockArea(const TWorkArea& area, int64_t data_end) {
  return data_end > LockAreaStart(area.AreaLockLayout);
}

void ReportLockAreaReached(const TWorkArea& area, const std::string& command) {
  ReportError(kInvalidRecordNumber, "Table data reaches the lock area of its layout: " +
                                        area.Table.FileName.str() + " [" + command + "]");
}

void StampHeaderDate(TDbfTable& table) {
  uint16_t year = 0, month = 0, day = 0, day_of_week = 0;
  GetDate(year, month, day, day_of_week);
  if (IsDbase2Table(table)) {
    table.Header[3] = uint8_t(month);
    table.Header[4] = uint8_t(day);
    table.Header[5] = uint8_t(year - kYearBase);
  } else {
    table.Header[1] = uint8_t(year - kYearBase);
    table.Header[2] = uint8_t(month);
    table.Header[3] = uint8_t(day);
  }
}

// The date and the record count (bytes 1 to 7, or 1 to 5 of a dBASE II header); the rest
// of the header is the file's own. Stored into the area's mapping of the header when it can
// be had: in the page cache at once like a write, without the system call. 0 or the I/O
// status.
uint16_t WriteHeaderCount(TWorkArea& area) {
  TDbfTable& table = area.Table;
  uint32_t length = kDateAndCountLength;
  if (IsDbase2Table(table)) {
    PutLe16(table.Header + 1, uint16_t(uint32_t(table.RecordCount)));
    length = kDbase2CountAndDateLength;
  } else {
    PutLe32(table.Header + 4, uint32_t(table.RecordCount));
  }
  if (area.MappedHeader == nullptr && LocksReachSystem(area)) {
    area.MappedHeader = MapFileHead(table.File.Handle, kMappedHeaderLength);
  }
  if (area.MappedHeader != nullptr) {
    // A reader of the header never sees the count before the record it counts.
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(area.MappedHeader + 1, table.Header + 1, length);
    return 0;
  }
  SeekFile(table.File, 1);
  uint16_t status = IOResult();
  if (status == 0) {
    BlockWrite(table.File, table.Header + 1, length);
    status = IOResult();
  }
  return status;
}

// Where the table's records end (the data that must stay below the lock area).
int64_t RecordsEnd(const TDbfTable& table) {
  return RecordPosition(table, int64_t(table.RecordCount) + 1);
}

// Under a newly taken file or append lock: the count from the file size, once for the
// whole time the lock is held, and the date the header will carry.
void LearnCountUnderLock(TWorkArea& area) {
  area.Table.RecordCount = RecordCountFromFileSize(area.Table);
  StampHeaderDate(area.Table);
  area.CountKnownUnderLock = true;
  area.AppendsUnderLock = 0;
}

// Whether no other program can append while the area's lock is held: the file lock, or an
// append byte inside the file range (elsewhere other programs append under a record lock).
bool LockExcludesEveryAppender(const TWorkArea& area) {
  return area.LockState == LockWholeFile ||
         (area.LockState == LockAppendByte && AppendByteInsideFileRange(area.AreaLockLayout));
}

// After a few shared Appends under one held lock the file grows through a mapping of space
// reserved ahead: a record is then stored into the page cache by a copy, without a write
// call (a kill loses none, and every reader sees it at once), and the header count through
// the header's mapping as before. A lock that covers one append or a few keeps writing
// through the system, so it makes no call more. Not started when the file ends otherwise
// than after its records (a tail a killed writer left: the appends write over it) or when
// every write is flushed anyway.
void StartGrowthUnderLock(TWorkArea& area) {
  TDbfTable& table = area.Table;
  const int64_t records_end = RecordsEnd(table);
  if (FlushEveryWrite || table.RecordLength == 0 || !area.CountKnownUnderLock ||
      !LockExcludesEveryAppender(area) ||
      DataReachesLockArea(area, records_end + kHeldGrowthHeadroom)) {
    return;
  }
  // One byte past the records may be the end marker; the start cuts it.
  StartHeldGrowth(table.File, records_end, 1);
}

bool AddNode(TWorkArea& area, int32_t n) {
  TLockNode* node = nullptr;
  GetMem(node, sizeof(TLockNode));
  if (node == nullptr) return false;
  node->Record = n;
  node->Reserved = 0;
  node->Next = nullptr;
  // In the order taken, so UnlockFirst releases the oldest lock.
  TLockNode** link = &area.LockList;
  while (*link != nullptr) link = &(*link)->Next;
  *link = node;
  ++area.LockCount;
  area.LockState = LockRecords;
  return true;
}

// Drops the nodes of record locks whose ranges the file lock now covers: the system holds
// them as part of the file range, and releasing them one by one would cut holes into it.
void DropCoveredNodes(TWorkArea& area) {
  while (area.LockList != nullptr) {
    TLockNode* next = area.LockList->Next;
    FreeMem(area.LockList, sizeof(TLockNode));
    area.LockList = next;
  }
  area.LockCount = 0;
}

}  // namespace

bool RLock(int32_t n) {
  DbStatus = 0;
  if (NoDatabaseInUse("RLock")) return false;
  TWorkArea& area = *CurrentWorkArea();
  if (area.Table.IsVirtual) return true;
  const std::string command = "RLock(" + IntToText(n) + ")";
  const int32_t record = n == 0 ? area.Table.CurrentRecord : n;
  const bool system = LocksReachSystem(area);
  // Another program may have appended the record asked for.
  if (system) RefreshRecordCount();
  if (record < 1 || record > area.Table.RecordCount) {
    ReportError(kInvalidRecordNumber, "Record " + IntToText(record) + " out of range: " +
                                          area.Table.FileName.str() + " [" + command + "]");
    return false;
  }
  if (area.LockState == LockWholeFile) return true;
  if (area.LockState == LockRecords) {
    for (const TLockNode* node = area.LockList; node != nullptr; node = node->Next) {
      if (node->Record == record) return true;
    }
  }
  const int handle = area.Table.File.Handle;
  if (system) {
    const TLockRange range = RecordLockRange(area, record);
    if (DataReachesLockArea(area, RecordsEnd(area.Table)) ||
        !Inside(range, FileLockRange(area.AreaLockLayout))) {
      ReportLockAreaReached(area, command);
      return false;
    }
    const uint16_t status = TakeRangesWaiting(handle, &range, 1, LockTimeout);
    if (status != 0) {
      return Refused(status, area, ", record " + IntToText(record) + " [" + command + "]");
    }
  }
  const uint8_t before = area.LockState;
  if (!AddNode(area, record)) {
    if (system) LockRegion64(true, handle, RecordLockRange(area, record));
    return false;
  }
  // Only now that the record is locked: a refusal above left the append lock in place.
  if (before == LockAppendByte && system) {
    const uint16_t cut_status = StopGrowthUnderLock(area);
    DbStatus = LockRegion64(true, handle, AppendLockRange(area.AreaLockLayout));
    if (DbStatus == 0) DbStatus = cut_status;
  }
  area.CountKnownUnderLock = false;
  return DbStatus == 0;
}

bool FLock() {
  DbStatus = 0;
  if (NoDatabaseInUse("FLock")) return false;
  TWorkArea& area = *CurrentWorkArea();
  if (area.Table.IsVirtual || area.LockState == LockWholeFile) return true;
  const uint8_t layout = area.AreaLockLayout;
  if (LocksReachSystem(area)) {
    // Checked before the lock is taken: giving back a file range would release the record
    // locks inside it too.
    RefreshRecordCount();
    if (DataReachesLockArea(area, RecordsEnd(area.Table))) {
      ReportLockAreaReached(area, "FLock");
      return false;
    }
    // The append byte first: giving it back after a refused file range leaves the record
    // ranges alone, while giving back the file range would release them too.
    const bool with_append_byte =
        !AppendByteInsideFileRange(layout) && area.LockState != LockAppendByte;
    const TLockRange both[2] = {AppendLockRange(layout), FileLockRange(layout)};
    const TLockRange* ranges = with_append_byte ? both : both + 1;
    const uint16_t status = TakeRangesWaiting(area.Table.File.Handle, ranges,
                                              with_append_byte ? 2 : 1, LockTimeout);
    if (status != 0) return Refused(status, area, " [FLock]");
    LearnCountUnderLock(area);
  }
  DropCoveredNodes(area);
  area.LockState = LockWholeFile;
  return true;
}

bool AppendLock() {
  DbStatus = 0;
  if (NoDatabaseInUse("AppendLock")) return false;
  TWorkArea& area = *CurrentWorkArea();
  if (area.Table.IsVirtual) return true;
  if (area.LockState == LockWholeFile || area.LockState == LockAppendByte) return true;
  if (LocksReachSystem(area)) {
    const int handle = area.Table.File.Handle;
    const TLockRange range = AppendLockRange(area.AreaLockLayout);
    const uint16_t status = TakeRangesWaiting(handle, &range, 1, LockTimeout);
    if (status != 0) return Refused(status, area, " [AppendLock]");
    // One size query under the lock serves the count and the check.
    LearnCountUnderLock(area);
    if (DataReachesLockArea(area, RecordsEnd(area.Table))) {
      LockRegion64(true, handle, range);
      area.CountKnownUnderLock = false;
      ReportLockAreaReached(area, "AppendLock");
      return false;
    }
  }
  // The record locks go once the append lock is had; a failed release stays in DbStatus.
  if (area.LockState == LockRecords) UnlockRec(UnlockAll);
  area.LockState = LockAppendByte;
  return true;
}

bool SharedAppendStart(TWorkArea& area) {
  // Every write flushed commits the header and the end marker after each record, and a
  // record stored over a marker in a window shows the marker until its last store.
  if (FlushEveryWrite && HeldGrowthOn(area.Table.File)) StopGrowthUnderLock(area);
  // Only a lock command that took the lock knows the count stays; a LockState set by hand
  // proves nothing, so the count is learnt for every record then.
  if (!area.CountKnownUnderLock || !LocksReachSystem(area)) {
    RefreshRecordCount();
    StampHeaderDate(area.Table);
  }
  const int64_t new_end = RecordPosition(area.Table, int64_t(area.Table.RecordCount) + 2) + 1;
  if (LocksReachSystem(area) && DataReachesLockArea(area, new_end)) {
    ReportLockAreaReached(area, "APPEND");
    return false;
  }
  // Where the append byte lies outside the file range, another program's file lock does not
  // cover it; those programs lock the new record while they append, and so does this one.
  area.AppendingRecordLocked = 0;
  if (LocksReachSystem(area) && area.LockState == LockAppendByte &&
      !AppendByteInsideFileRange(area.AreaLockLayout)) {
    const int32_t record = area.Table.RecordCount + 1;
    const TLockRange range = RecordLockRange(area, record);
    const uint16_t status = TakeRangesWaiting(area.Table.File.Handle, &range, 1, LockTimeout);
    if (status != 0) {
      ReportError(status, "Lock refused: " + area.Table.FileName.str() + ", record " +
                              IntToText(record) + " [APPEND]");
      return false;
    }
    area.AppendingRecordLocked = record;
  }
  return true;
}

void SharedAppendDone(TWorkArea& area) {
  if (area.AppendingRecordLocked != 0) {
    const uint16_t status = DbStatus;
    LockRegion64(true, area.Table.File.Handle, RecordLockRange(area, area.AppendingRecordLocked));
    area.AppendingRecordLocked = 0;
    DbStatus = status;
  }
  if (DbStatus != 0) {
    // The record may be missing or half written: the next Append learns the count from
    // the file again, and the header keeps the count of the records that are there.
    area.CountKnownUnderLock = false;
    return;
  }
  DbStatus = WriteHeaderCount(area);
  if (DbStatus != 0) {
    ReportError(DbStatus, "File:  " + area.Table.FileName.str() + " [APPEND]");
    return;
  }
  if (++area.AppendsUnderLock == kAppendsBeforeHeldGrowth && LocksReachSystem(area)) {
    StartGrowthUnderLock(area);
  }
}

uint16_t WriteSharedHeaderForClose(TWorkArea& area) {
  TDbfTable& table = area.Table;
  if (table.IsVirtual || area.Exclusive || !MultiUser) return 0;
  if (table.HeaderState != kHeaderDateDue && table.HeaderState != kHeaderAppendsDue) return 0;
  const bool appended = table.HeaderState == kHeaderAppendsDue;
  // Whatever happens below, CloseDbf must not write the header again without the lock.
  table.HeaderState = kHeaderInStep;
  const int handle = table.File.Handle;
  const TLockRange append = AppendLockRange(area.AreaLockLayout);
  const bool held = area.LockState == LockWholeFile || area.LockState == LockAppendByte;
  // The size below is the file's own, and the marker is written through the system.
  const uint16_t cut_status = StopGrowthUnderLock(area);
  if (!held) {
    const uint16_t status = TakeRangesWaiting(handle, &append, 1,
                                              std::max(LockTimeout, kCloseLockWaitMilliseconds));
    // Every shared Append has written its count already; only the date stays unwritten.
    // The program holding the lock writes the header itself.
    if (status != 0) return 0;
  }
  const int64_t size = FileSizeOf(table.File);
  uint16_t status = IOResult();
  if (status == 0 && size >= 0 && table.RecordLength > 0) {
    table.RecordCount = RecordCountFromFileSize(table);
    const int64_t records_end = RecordPosition(table, int64_t(table.RecordCount) + 1);
    const bool auto_report = AutoReport;
    AutoReport = false;  // the close reports, once the file is closed
    WriteDbfHeader(table);
    AutoReport = auto_report;
    status = DbStatus;
    // The marker goes only where the file ends right after the last record: bytes beyond
    // may be the start of another program's record (or a marker already).
    if (status == 0 && appended && size == records_end && EofMarker != 0) {
      SeekFile(table.File, records_end);
      status = IOResult();
      if (status == 0) {
        BlockWrite(table.File, &EofMarker, 1);
        status = IOResult();
      }
    }
  }
  if (!held) LockRegion64(true, handle, append);
  DbStatus = 0;
  return status != 0 ? status : cut_status;
}

}  // namespace zorva
