// The calling side of the optional index manager and expression evaluator. Nothing in the
// engine fills their hook tables; the commands call a slot only through the protocol of the
// command, casting the untyped slot to its real signature first.
#pragma once

#include <cstdint>

#include "support/settings.h"

namespace zorva {

// IndexManagerHooks slots, numbered from 1.
constexpr int kIndexSlotActive = 1;          // bool(): an index controls the order
constexpr int kIndexSlotPastLast = 2;        // void(): navigation ran past the last key
constexpr int kIndexSlotNextRecord = 3;      // int32_t(): record number of the next key
constexpr int kIndexSlotFirstRecord = 5;     // int32_t(): record of the first key, or count + 1
constexpr int kIndexSlotAtEnd = 7;           // bool(): the last next found no key
constexpr int kIndexSlotRecordAppended = 9;  // void(): keys for the appended record
constexpr int kIndexSlotMoveDone = 10;       // void(): a move has ended
constexpr int kIndexSlotStateByte = 15;      // not code: the address of the manager's state byte
constexpr int kIndexSlotCloseArea = 17;      // void(): the area is being closed
constexpr int kIndexSlotNavigating = 24;     // void(bool): a move begins (true) or ends (false)
constexpr int kIndexSlotAppending = 25;      // void(bool): an append begins or ends

// ExpressionHooks slots, numbered from 1.
constexpr int kExpressionSlotRelease = 2;   // void(void** handle, uint8_t area)
constexpr int kExpressionSlotEvaluate = 3;  // bool*(void** handle)

template <typename F>
F IndexHook(int slot) {
  return reinterpret_cast<F>(IndexManagerHooks[slot - 1]);
}
template <typename F>
F ExpressionHook(int slot) {
  return reinterpret_cast<F>(ExpressionHooks[slot - 1]);
}

}  // namespace zorva
