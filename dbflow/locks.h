// Record and file locks of shared tables, and their release.
//
// Locks are operating-system byte-range locks on a mirror range that starts at LockBase,
// beyond any data, so they never block reading or writing; they only exclude other openers
// asking for an overlapping lock. Every process sharing a table must use the same ranges:
//   record n      LockBase + HeaderLength + (n - 1) * RecordLength, RecordLength bytes
//   whole file    LockBase + 1, FileLockLength bytes (ends at the last byte below 2 GiB)
//   append lock   LockBase + 1, 1 byte
// Offsets are 32-bit values. No routine of the engine takes a lock: the taker sets the
// area's LockState and links one TLockNode per record lock, keeping LockCount in step.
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

// The lock range of record n of a table (32-bit, as every sharer computes it).
uint32_t RecordLockOffset(const TDbfTable& table, int32_t n);

// Locks (unlock false) or releases a byte range of the open file `handle`: 0 or the
// system's error code. With MultiUser off it calls nothing and returns 0.
uint16_t LockRegion(bool unlock, int handle, uint32_t offset, uint32_t length);
// Releases the range of record n of the current area's table.
uint16_t UnlockRecordRegion(int32_t n);
// next := node's successor, node is freed, the current area's LockCount counts down and
// LockState becomes LockNone at zero. next may be the very link that holds node.
void PopLockNode(TLockNode*& next, TLockNode*& node);

// Releases the lock of record n > 0, or the last (UnlockLast), first (UnlockFirst) or every
// (UnlockAll) node. False on failure, which is quiet: DbStatus and ErrorContext are set and
// the error policy does not run. An empty list has nothing to release: UnlockFirst and
// UnlockLast then return true.
bool UnlockRec(int32_t n);
// Releases every lock of the current area; LockState is LockNone afterwards. Failures stay
// in DbStatus without a report.
void Unlock();

}  // namespace zorva
