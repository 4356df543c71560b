// Fields of the current area by number (1-based) and name, as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf4/table.h"
#include "dbflow/areas.h"

namespace zorva {

uint8_t FieldCount();
// The name of field n; n outside 1..FieldCount() reports 220.
std::string FieldName(int n);
// The number of the field of that name, letter case ignored; 0 when there is none.
int FieldPos(std::string_view name);
// The text of field n in the record image exactly as stored (after the table's code-page
// translation), trailing blanks kept.
std::string FieldGet(int n);
// Puts `text` into field n of the record image in the field's stored form, and refreshes
// that field's slot of the typed buffer from it, so a following Replace or Append writes
// it. Text that is not a number (106) or not a valid date or logical value (13) for the
// field is refused and the image is left unchanged.
void FieldPut(int n, std::string_view text);

// The conversion between a field's stored bytes and host text, one function per
// direction, for every field type.
//   C and types without a conversion of their own: the text padded with blanks or cut.
//   N, F: a decimal number (blanks around it allowed, all blanks count as 0), formatted
//         as BufferToRecord formats it; a value that does not fit the width is refused.
//   D: a date in the current picture (DateFormat, Century), stored as YYYYMMDD; the
//      blank picture or blanks store a blank date.
//   L: T, F, Y, N or ? (either case, also between points: .T.), or blanks.
//   M: a memo block number (digits), or blanks.
std::string FieldTextOf(const TDbfTable& table, const TFieldDef& field);
// Returns 0, or the status of refused text with the image unchanged.
uint16_t PutFieldText(TDbfTable& table, const TFieldDef& field, std::string_view text);

// Whether FieldPut has put field `index` (0-based) into the image of the current area's
// current record; Replace then takes that field's text from the image. ForgetFieldPuts
// clears the marks once the record is written. `area` is the current area.
bool FieldPutInImage(const TWorkArea& area, int index);
void ForgetFieldPuts(const TWorkArea& area);

// How many areas hold FieldPut marks; while none does, Append asks nothing more.
inline int FieldPutMarkedAreas = 0;

// Append's StoreAreaBuffer when FieldPut has marked fields: the buffer into the image, but
// the fields FieldPut changed in the current record keep the image's bytes, which their
// slots may be too narrow to hold (a 12-digit number in an int32 slot). Returns whether
// the buffer holds what the image does (false when a field kept its bytes).
bool StoreBufferKeepingFieldPuts(TWorkArea& area);

}  // namespace zorva
