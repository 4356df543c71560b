// Conversion between the caller's typed record buffer and the text of a record.
//
// The typed buffer: one flag byte (deleted), then per field without gaps: C width+1
// (length byte, characters), D width+3 (a date text in the current picture), N/F 8 (a
// double) with decimals or 4 (int32) without, L 1, M 4 (int32 block number), other 0.
#pragma once

#include <cstddef>

#include "dbf4/table.h"

namespace zorva {

// Bytes of the field's slot in the typed buffer (the layout above); 0 for a type that has
// none. The flag byte comes before the first slot.
size_t FieldSlotSize(const TFieldDef& field);

void RecordToBuffer(const TDbfTable& table, void* buffer);
void BufferToRecord(TDbfTable& table, const void* buffer);

// BufferToRecord, telling whether RecordToBuffer of the new image would give `buffer` back
// byte for byte: flags of 0 or 1, texts that fill their field, numbers written out whole
// (see FormatFixedPoint). False does not mean it would differ, only that it may.
bool BufferToRecordReversible(TDbfTable& table, const void* buffer);

}  // namespace zorva
