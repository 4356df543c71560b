// Positioning the current area and keeping the caller's typed buffer in step with the
// record image.
#pragma once

#include <cstdint>

namespace zorva {

// Moves to the first visible record (in index order when an index manager is active), or
// parks after the last record when none is visible. An empty table is left as it is.
void GoTop();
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
