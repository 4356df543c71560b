// Positioning the current area and keeping the caller's typed buffer in step with the
// record image.
#pragma once

#include <cstdint>

namespace zorva {

// Moves to the first visible record (in index order when an index manager is active), or
// parks after the last record when none is visible. An empty table is left as it is.
void GoTop();
// Record n, whether visible or not (deleted or filtered records too). A number outside
// 1..RecCount() reports 212 and keeps the position.
void GoTo(int32_t n);
// Moves to the last visible record (the last key when an index manager is active), or
// parks after the last record when none is visible. An empty table is left as it is.
void GoBottom();
// Moves n visible records on (back when n is negative); 0 re-reads the current record.
// Past the last visible record the area parks after the last record (Eof); before the
// first visible one it stays on that record with Bof set. From the parked position a
// step back comes to the last visible record. An empty table is left as it is.
void Skip(int32_t n = 1);
// Whether the area is parked after the last record, or stepped back before the first.
// True for an empty area (after reporting 215), so a read loop ends.
bool Eof();
bool Bof();
// The number of records; a shared area re-reads it from the file size first.
int32_t RecCount();
// Hides deleted records from GoTop, GoBottom and Skip (the table's SkipDeleted).
void SetDeleted(bool hide);
// The current record number; 0 (after reporting 215) when the area is empty.
int32_t RecNo();
// Blanks the record image and refreshes the buffer from it; the position is unchanged.
void ClearRecord();

// Whether navigation may stop on the record now in the image: deleted records are hidden
// under SkipDeleted, then the filter event or else the filter expression decides.
// The current area must hold a table.
bool RecordVisible();
// Clears the record and parks the current area after the last record (Eof and Bof set).
void GoEofRecord();
// Hand the area's expression handles back to the evaluator.
void ReleaseFilterExpr();
void ReleaseRelationExpr();

}  // namespace zorva
