// The steps every record command shares: the record-count refresh of shared tables, the
// relation step after a move, the index-manager test, and the two buffer movers.
#pragma once

#include <cstdint>
#include <string>

#include "dbf4/table.h"

namespace zorva {

struct TWorkArea;

// Whether `area` is still the current area. An error handler (or a hook) may close the
// area, or select another one, before the command that ran it continues; the command then
// stops without touching the area it started with.
bool AreaStillCurrent(const TWorkArea* area);

// Runs the current area's relation procedure (none is installed in the engine) and reports
// 224 when it moved this area's record.
void SyncRelations();

// A shared area re-reads its record count from the file size; an exclusive one trusts its
// count and never queries the size.
void RefreshRecordCount();

// (file size - HeaderLength) div RecordLength, in 64-bit arithmetic. A failed size query or a
// record length of 0 keeps the table's count; a file shorter than its header counts 0
// records; a count beyond the 32-bit range is held at its maximum.
int32_t RecordCountFromFileSize(TDbfTable& table);

// The current area's FileName; empty when the area is empty.
std::string AreaTableName();

// False unless an index manager is linked and its first slot says an index is active.
bool IndexManagerActive();
// IndexManagerActive for `area`, the current one, without the question where the answer
// is known: a manager that marks areas (MarkingIndexManagerSlot) holds no index state in
// an area it has not marked.
bool IndexManagerActiveIn(const TWorkArea& area);

// Record image to typed buffer, and back, for the current area (which must hold a table).
// Both do nothing for a virtual table. StoreAreaBuffer returns whether loading the new
// image would give the same buffer (BufferToRecordReversible); false for a virtual table.
void LoadAreaBuffer();
bool StoreAreaBuffer();

}  // namespace zorva
