// The work areas of the command layer: the slot type, the table of slots, the guard every
// record command calls first, the number text of the layer's messages, and the layer's
// start-up.
//
// WorkAreas is indexed in the engine's own numbering, 1 to MaxWorkArea; element 0 and the
// elements past MaxWorkArea are never used and stay null, so WorkAreas[CurrentArea] is the
// current area for any value of CurrentArea.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbf4/table.h"
#include "support/settings.h"
#include "support/short_string.h"

namespace zorva {

constexpr uint8_t MaxWorkArea = 35;
// Areas 1 to 33 are the ordinary ones: CloseAllAreas and the alias check walk exactly these.
constexpr uint8_t UserAreaCount = 33;

struct TLockNode;

// The lock layout Use gives the areas it opens (LockLayoutDefault ... in dbflow/locks.h).
inline uint8_t LockLayout = 0;

// A method of an object: the code gets the object and the area number; false hides the
// record. Assigned when its code is set.
struct TFilterEvent {
  bool (*Code)(void* object, uint8_t area) = nullptr;
  void* Object = nullptr;
  bool Assigned() const { return Code != nullptr; }
};

using TRelationProc = void (*)();
using TMemoOpenHook = void (*)(const ShortString<255>& name);
using TMemoCloseHook = void (*)();
// Called by Use once the table is open in the current area (the index layer opens the
// production index there).
using TIndexOpenHook = void (*)();

// One open work area. Use allocates it value-initialised (every field zero or empty);
// CloseArea frees it. The area owns Table, the lock nodes, and Buffer when OwnsBuffer is set.
struct TWorkArea {
  TDbfTable Table;
  void* Buffer = nullptr;
  uint16_t BufferSize = 0;  // always the size the table's fields require
  bool OwnsBuffer = false;
  TFilterEvent FilterEvent;
  void* FilterExpr = nullptr;
  TRelationProc RelationProc = nullptr;
  ShortString<64> Alias;  // upper case, unique among areas 1 to UserAreaCount
  void* RelationExpr = nullptr;
  uint8_t LockState = 0;  // LockNone ... LockRecords, see dbflow/locks.h
  uint16_t LockCount = 0;
  TLockNode* LockList = nullptr;
  bool Exclusive = false;
  uint8_t AreaLockLayout = LockLayout;  // fixed while the table is open
  // The record count was refreshed under the file or append lock still held: nobody else
  // can append, so the next shared Append needs no size query.
  bool CountKnownUnderLock = false;
  // The header's first bytes mapped from the file (shared appends store the count there);
  // null until the first shared append, unmapped when the area is freed.
  uint8_t* MappedHeader = nullptr;
  // The new record a shared Append has locked while it writes (0: none); see locks.h.
  int32_t AppendingRecordLocked = 0;
  // Set by an index manager that marks areas (MarkingIndexManagerSlot in dbflow/hooks.h)
  // when it takes up index state for this area; never cleared while the area is open.
  bool IndexStateTaken = false;
  // Shared Appends since the file or append lock was taken; at kAppendsBeforeHeldGrowth
  // the table's file starts to grow through a mapping (see locks.h).
  uint32_t AppendsUnderLock = 0;
};

// One slot for every value of the uint8_t CurrentArea: the current area is then one load,
// which every command makes at least once.
inline std::array<TWorkArea*, 256> WorkAreas = {};
static_assert(sizeof CurrentArea == 1);
inline uint16_t DefaultOpenMode = 66;
inline TMemoOpenHook MemoOpenHook = nullptr;
inline TMemoCloseHook MemoCloseHook = nullptr;
inline TIndexOpenHook IndexOpenHook = nullptr;

// The slot of CurrentArea, or null when it is empty. A CurrentArea outside 1..MaxWorkArea
// (the host stores it) finds a slot that is always null: an empty area.
inline TWorkArea* CurrentWorkArea() { return WorkAreas[CurrentArea]; }

// Reports 215 naming the command and the current area; returns true.
bool ReportNoDatabaseInUse(std::string_view command_name);

// False when the current area holds a table. Otherwise reports 215 naming the command and
// the area, and returns true: the command then does nothing. Inline: every command asks.
inline bool NoDatabaseInUse(std::string_view command_name) {
  return CurrentWorkArea() == nullptr && ReportNoDatabaseInUse(command_name);
}

// The decimal text of n, cut to its first 10 characters.
std::string IntToText(int32_t n);

// All areas empty, DefaultOpenMode 66, no memo hooks, CloseAreasAtExit on.
void StartCommandLayer();

}  // namespace zorva
