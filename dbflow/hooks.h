// The calling side of the optional index manager and expression evaluator. The commands call
// a slot only through the protocol of the command, and only through the typed accessors
// below, which cast the untyped slot to its real signature in one place. An accessor gives
// null for an empty slot.
//
// IndexManagerHooks slots, numbered from 1 (the manager fills those it serves):
//    1  bool()          an index controls the order of the current area
//    2  void()          navigation ran past the last key, or found no visible record
//                       at all: the area is parked after the last record
//    3  int32_t()       record number of the next key (after the manager's position)
//    4  int32_t()       record number of the previous key
//    5  int32_t()       record of the first key, or RecordCount + 1 when there is none
//    6  int32_t()       record of the last key, or RecordCount + 1 when there is none
//    7  bool()          the last "next" found no key
//    8  bool()          the last "previous" found no key (before the first)
//    9  void()          keys for the record just appended (the image holds it)
//   10  void()          a move has ended; the image holds the record moved to
//   11  void()          the area was positioned on its CurrentRecord without the manager
//                       (GoTo; Replace, Delete, Recall; a step back that found no key
//                       before the first visible one and went back to the record it
//                       started from): the manager takes that record as its position
//   12  void(bool)      true: the current record is about to be rewritten by Replace,
//                       Delete or Recall (the file still holds the old record, the image
//                       the new one); false: it was written
//   13  void()          the records were renumbered or removed (Pack, Zap): rebuild
//   15  the address of the manager's state byte (data, not code)
//   17  void()          the area is being closed
//   24  void(bool)      a move begins (true) or ends (false)
//   25  void(bool)      an append begins (true) or ends (false); left empty by a manager
//                       with nothing to do then. It leaves the record image as it is:
//                       Append keeps the typed buffer it stored unless an error was
//                       reported meanwhile (a handler may have changed the image)
// Slots 14, 16 and 18 to 23 are free for later managers.
//
// ExpressionHooks slots, numbered from 1:
//    2  void(void** handle, uint8_t area)   release a compiled expression
//    3  bool*(void** handle)                evaluate it for the current record
#pragma once

#include <cstdint>

#include "support/settings.h"

namespace zorva {

constexpr int kIndexSlotActive = 1;
constexpr int kIndexSlotPastLast = 2;
constexpr int kIndexSlotNextRecord = 3;
constexpr int kIndexSlotPreviousRecord = 4;
constexpr int kIndexSlotFirstRecord = 5;
constexpr int kIndexSlotLastRecord = 6;
constexpr int kIndexSlotAtEnd = 7;
constexpr int kIndexSlotAtStart = 8;
constexpr int kIndexSlotRecordAppended = 9;
constexpr int kIndexSlotMoveDone = 10;
constexpr int kIndexSlotPositioned = 11;
constexpr int kIndexSlotRewriting = 12;
constexpr int kIndexSlotRecordsRenumbered = 13;
constexpr int kIndexSlotStateByte = 15;
constexpr int kIndexSlotCloseArea = 17;
constexpr int kIndexSlotNavigating = 24;
constexpr int kIndexSlotAppending = 25;

constexpr int kExpressionSlotRelease = 2;
constexpr int kExpressionSlotEvaluate = 3;

template <typename F>
F IndexHook(int slot) {
  return reinterpret_cast<F>(IndexManagerHooks[slot - 1]);
}
template <typename F>
F ExpressionHook(int slot) {
  return reinterpret_cast<F>(ExpressionHooks[slot - 1]);
}

using TIndexQuery = bool (*)();
using TIndexRecord = int32_t (*)();
using TIndexStep = void (*)();
using TIndexPhase = void (*)(bool);

inline TIndexQuery IndexActiveSlot() { return IndexHook<TIndexQuery>(kIndexSlotActive); }
inline TIndexStep IndexPastLastSlot() { return IndexHook<TIndexStep>(kIndexSlotPastLast); }
inline TIndexRecord IndexNextRecordSlot() { return IndexHook<TIndexRecord>(kIndexSlotNextRecord); }
inline TIndexRecord IndexPreviousRecordSlot() {
  return IndexHook<TIndexRecord>(kIndexSlotPreviousRecord);
}
inline TIndexRecord IndexFirstRecordSlot() {
  return IndexHook<TIndexRecord>(kIndexSlotFirstRecord);
}
inline TIndexRecord IndexLastRecordSlot() { return IndexHook<TIndexRecord>(kIndexSlotLastRecord); }
inline TIndexQuery IndexAtEndSlot() { return IndexHook<TIndexQuery>(kIndexSlotAtEnd); }
inline TIndexQuery IndexAtStartSlot() { return IndexHook<TIndexQuery>(kIndexSlotAtStart); }
inline TIndexStep IndexRecordAppendedSlot() {
  return IndexHook<TIndexStep>(kIndexSlotRecordAppended);
}
inline TIndexStep IndexMoveDoneSlot() { return IndexHook<TIndexStep>(kIndexSlotMoveDone); }
inline TIndexStep IndexPositionedSlot() { return IndexHook<TIndexStep>(kIndexSlotPositioned); }
inline TIndexPhase IndexRewritingSlot() { return IndexHook<TIndexPhase>(kIndexSlotRewriting); }
inline TIndexStep IndexRecordsRenumberedSlot() {
  return IndexHook<TIndexStep>(kIndexSlotRecordsRenumbered);
}
inline uint8_t* IndexStateByteSlot() {
  return reinterpret_cast<uint8_t*>(IndexManagerHooks[kIndexSlotStateByte - 1]);
}
inline TIndexStep IndexCloseAreaSlot() { return IndexHook<TIndexStep>(kIndexSlotCloseArea); }
inline TIndexPhase IndexNavigatingSlot() { return IndexHook<TIndexPhase>(kIndexSlotNavigating); }
inline TIndexPhase IndexAppendingSlot() { return IndexHook<TIndexPhase>(kIndexSlotAppending); }

// An index manager that sets TWorkArea::IndexStateTaken in every area before it opens an
// index file there names its active slot (slot 1) here. While that slot is the one
// installed, Append asks the manager nothing in an area without the mark: it has no index.
// A manager that marks no areas leaves it null and is asked on every Append.
inline TIndexQuery MarkingIndexManagerSlot = nullptr;

using TExpressionRelease = void (*)(void** handle, uint8_t area);
using TExpressionEvaluate = bool* (*)(void** handle);

inline TExpressionRelease ExpressionReleaseSlot() {
  return ExpressionHook<TExpressionRelease>(kExpressionSlotRelease);
}
inline TExpressionEvaluate ExpressionEvaluateSlot() {
  return ExpressionHook<TExpressionEvaluate>(kExpressionSlotEvaluate);
}

}  // namespace zorva
