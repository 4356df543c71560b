// Changing the records of the current area: rewriting the current record, the deletion
// mark, and removing deleted records (Pack) or all of them (Zap).
//
// Replace, Delete and Recall work on the current record and report 212 when the area is
// parked after the last record or the table is empty. In a shared area they need the
// whole-file lock or a lock on that record (error 5 otherwise) and write through at once.
// Pack and Zap need an exclusive area (error 225).
#pragma once

#include <cstdint>

#include "dbf4/table.h"

namespace zorva {

// Writes the typed buffer into the current record. Only the fields whose buffer slot
// differs from the record in the file are converted (and fields put into the image by
// FieldPut since); every other field keeps its bytes exactly, so wide numbers and text
// outside the host code page survive a read and an unchanged write-back. The buffer then
// holds the values as stored.
void Replace();
// Marks the current record deleted, or live again, in the file, the image and the buffer.
void Delete();
void Recall();
// Whether the record in the image is marked deleted.
bool Deleted();

// Removes the records marked deleted: the live ones move down in order, the count, header
// and end marker are written and the file is cut; then GoTop. A crash at any moment loses
// no live record; the records moved before it may then be present twice.
void Pack();
// Removes every record: the file keeps its header and end marker only.
void Zap();

// Called by Pack after the records are moved and before the header is written, with the
// table and its new count; the memo file's compaction goes here. Empty by default.
using TPackMemoStep = void (*)(TDbfTable& table, int32_t new_count);
inline TPackMemoStep PackMemoStep = nullptr;

}  // namespace zorva
