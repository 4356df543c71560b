// Record and file locks of shared tables: taking them, releasing them, and the lock layouts
// that let a table be shared with other xBase programs.
//
// Locks are operating-system byte-range locks on a range beyond any data, so they never
// block reading or writing; they only exclude other openers asking for an overlapping lock.
// Every program sharing a table must lock the same bytes. The layout is chosen per table by
// the setting LockLayout before Use (n = record number, H = HeaderLength, R = RecordLength):
//
//   LockLayout           record n                      whole file                  append
//   LockLayoutDefault    LockBase + H + (n-1)R, R     LockBase + 1, 0x3FFFFFFF     LockBase + 1, 1
//   LockLayoutClipper    1000000000 + n, 1            1000000001, 1000000000       1000000000, 1
//   LockLayoutFoxPro     0x40000000 + H + (n-1)R, 1   0x40000001, 0x3FFFFFFD       0x40000000, 1
//   LockLayoutFoxProCdx  0x7FFFFFFE - n, 1            0x77FFFFFF, 0x07FFFFFF       0x7FFFFFFE, 1
//   LockLayoutLarge      0x7FFFFFFF00000001 + n, 1    0x7FFFFFFF00000002, 0xFFFFFFFE
//                                                                                  0x7FFFFFFF00000001, 1
// (offset, length in bytes). LockLayoutFoxPro is for tables without a structural index,
// LockLayoutFoxProCdx for tables with one; LockLayoutLarge uses 64-bit offsets that no data
// reaches. A layout serves while the table's data stays below its lock area (the lowest
// byte it locks: 1 GiB for the default and FoxPro layouts, 1,000,000,000 bytes for Clipper,
// 0x77FFFFFF for FoxPro with CDX) and every record's range lies inside the whole-file
// range; a lock command on a table beyond that is refused with 212 instead of locking
// bytes that are data or that the file lock does not cover.
//
// In the default layout the append byte is the first byte of the whole-file range; in the
// others it lies outside, so FLock takes the append byte as well: a file lock and an append
// lock then exclude each other in every layout. Other programs using those layouts take only
// the file range for a file lock and lock the new record while they append; so a shared
// Append under the append lock there locks the new record's range too while it writes
// (refused: 33, reported, nothing written).
//
// Lock state of an area (LockState, LockCount, LockList) and the operating system's locks
// always agree: the list holds nodes only in LockRecords, one per locked record, and the
// system holds exactly the ranges the state names. Transitions (a refused lock changes
// nothing; "take" means the system lock is had before anything is released):
//
//   from \ command   RLock(n)                      FLock                  AppendLock
//   LockNone         take n: LockRecords, 1 node   take: LockWholeFile    take: LockAppendByte
//   LockRecords      n listed: true, no change;    take; the record       take; the record locks
//                    else take n, one more node    ranges lie inside it,  are released:
//                                                  nodes dropped:         LockAppendByte
//                                                  LockWholeFile
//   LockWholeFile    true, no node (the file       true, no change        true, no change (the
//                    lock covers every record)                            file lock excludes
//                                                                         every appender)
//   LockAppendByte   take n, then the append byte  take: LockWholeFile    true, no change
//                    is released: LockRecords
//
// UnlockRec removes nodes (LockNone after the last); Unlock releases whatever the state
// names and always ends in LockNone. Use of an area, CloseArea and the shutdown close the
// area through CloseArea, which unlocks. In an exclusive area or with MultiUser off every
// lock command succeeds at once without calling the operating system (the state moves as
// above, so a program's UnlockRec still finds its nodes).
#pragma once

#include <cstdint>

#include "dbflow/areas.h"

namespace zorva {

constexpr uint32_t LockBase = 0x40000000;
constexpr uint32_t FileLockLength = 0x3FFFFFFF;

// TWorkArea::LockState values.
constexpr uint8_t LockNone = 0;
constexpr uint8_t LockWholeFile = 1;
constexpr uint8_t LockAppendByte = 2;
constexpr uint8_t LockRecords = 3;

// LockLayout values (the setting is declared in dbflow/areas.h: inline uint8_t LockLayout).
constexpr uint8_t LockLayoutDefault = 0;
constexpr uint8_t LockLayoutClipper = 1;
constexpr uint8_t LockLayoutFoxPro = 2;
constexpr uint8_t LockLayoutFoxProCdx = 3;
constexpr uint8_t LockLayoutLarge = 4;

// Milliseconds a refused lock is tried again (short sleeps in between); 0: one try.
inline uint32_t LockTimeout = 0;

// The list codes of UnlockRec.
constexpr int32_t UnlockLast = -1;
constexpr int32_t UnlockFirst = -2;
constexpr int32_t UnlockAll = -3;

// One record lock. Taken with GetMem(node, sizeof(TLockNode)) and freed with FreeMem of the
// same size. Reserved belongs to the lock-taking side; the release routines never read it.
struct TLockNode {
  int32_t Record;
  uint16_t Reserved;
  TLockNode* Next;
};

struct TLockRange {
  int64_t Offset = 0;
  int64_t Length = 0;
};

// The default layout's range of record n (32-bit, as every sharer computes it).
uint32_t RecordLockOffset(const TDbfTable& table, int32_t n);
// The ranges of the area's layout.
TLockRange RecordLockRange(const TWorkArea& area, int32_t n);
TLockRange FileLockRange(uint8_t layout);
TLockRange AppendLockRange(uint8_t layout);
// The lowest byte the layout locks: the table's data must end below it.
int64_t LockAreaStart(uint8_t layout);

// Locks (unlock false) or releases a byte range of the open file `handle`: 0 or the
// system's error code. With MultiUser off it calls nothing and returns 0.
uint16_t LockRegion(bool unlock, int handle, uint32_t offset, uint32_t length);
// The same for a range of any layout (64-bit offsets).
uint16_t LockRegion64(bool unlock, int handle, TLockRange range);
// Releases the range of record n of the current area's table.
uint16_t UnlockRecordRegion(int32_t n);
// next := node's successor, node is freed, the current area's LockCount counts down and
// LockState becomes LockNone at zero. next may be the very link that holds node.
void PopLockNode(TLockNode*& next, TLockNode*& node);

// Lock commands on the current area, with the transitions above. True when the area holds
// the lock afterwards. A lock another program holds is an answer, not a fault: false with
// DbStatus 33 and ErrorContext naming the command, the table and the record, and no
// report (after LockTimeout milliseconds of retries when it is set). Reported through the
// error policy: 215 (no table), 212 (record outside 1..RecordCount, or a table whose data
// reaches the lock area of its layout). FLock and AppendLock learn the record count from
// the file size under the new lock, once: shared Appends under it need no size query.
bool RLock(int32_t n = 0);  // n = 0: the current record
bool FLock();
bool AppendLock();

// Releases the lock of record n > 0, or the last (UnlockLast), first (UnlockFirst) or every
// (UnlockAll) node. False on failure, which is quiet: DbStatus and ErrorContext are set and
// the error policy does not run. An empty list has nothing to release: UnlockFirst and
// UnlockLast then return true.
bool UnlockRec(int32_t n);
// Releases every lock of the current area; LockState is LockNone afterwards. Failures stay
// in DbStatus without a report.
void Unlock();

// The two steps of a shared Append (the area must be shared and hold the file or the
// append lock). SharedAppendStart learns the record count from the file size unless it is
// known under the held lock, and refuses (212, reported) a record that would reach the
// layout's lock area. SharedAppendDone writes the new count and the date into the header
// at once, so other programs see the record before Append returns; after a failed write
// the header is left alone and the next Append learns the count from the file again.
// Bytes of the header a shared area maps (the prolog's date and count lie inside).
constexpr uint32_t kMappedHeaderLength = 8;
// After this many shared Appends under one held file lock (or an append byte that excludes
// every appender) the table's file grows through a mapping of space reserved ahead, as an
// exclusive table's does: the record is stored into the page cache by a copy, without a
// write call, and the reserved zero tail (which no count takes for records) is cut off
// again before the lock goes: by Unlock, by RLock giving up the append byte, and by the
// close. A lock that covers fewer appends writes each through the system.
constexpr uint32_t kAppendsBeforeHeldGrowth = 16;
bool SharedAppendStart(TWorkArea& area);
void SharedAppendDone(TWorkArea& area);

// The close of a shared area that changed its table: under the append lock (taken for the
// purpose, waiting up to LockTimeout but at least a second, when the area holds neither the
// file nor the append lock), counts the records from the file size, writes the header, and
// writes the end marker only where the file ends right after the last record. The caller
// releases the locks next and closes the table, whose header is then in step. Returns
// the status of the header write for the close to report once the file is closed.
uint16_t WriteSharedHeaderForClose(TWorkArea& area);

}  // namespace zorva
