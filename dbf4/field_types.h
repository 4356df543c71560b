// The field types beyond C, D, N, F, L and M: their bytes in the record, their typed-buffer
// slots, NULL values, and every field's value as text (the text interface of the host).
//
// Visual FoxPro: I int32 LE, Y currency (int64 LE, value * 10^4), T date-time (int32 LE
// Julian day, int32 LE milliseconds of the day), B double LE, V/Q varchar/varbinary (the
// last byte holds the length when the field's length bit in _NullFlags is set), the hidden
// _NullFlags field (type 0). dBASE 7: I and + (int32 big-endian, XOR 0x80000000), O (double
// big-endian, sortable), @ (big-endian double of milliseconds since 0001-01-01).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf4/fields.h"
#include "dbf4/table.h"

namespace zorva {

// The date-time slot of the typed buffer (T and @): a Julian day number and the
// milliseconds of that day; {0, 0} = empty.
#pragma pack(push, 1)
struct TDateTimeSlot {
  int32_t JulianDay;
  int32_t Milliseconds;
};
#pragma pack(pop)
static_assert(sizeof(TDateTimeSlot) == 8);

constexpr int32_t kJulianDayOfYearOne = 1721426;  // 0001-01-01
constexpr int64_t kMillisecondsPerDay = 86400000;

// The slot of a field that is not of the plain kinds (or a long character field).
TBufferSlot ExtendedFieldSlot(const TDbfTable& table, int index);

// Whether field `index` needs the extended conversions (false for every plain field).
inline bool IsExtendedField(const TDbfTable& table, int index) {
  if (!table.ExtendedFields) return false;
  const TFieldExtra& extra = table.FieldExtras[index];
  if (extra.WidthHigh != 0) return true;
  switch (table.Fields[index].FieldType) {
    case 'C':
    case 'D':
    case 'N':
    case 'F':
    case 'L':
    case 'M':
      return false;
    default:
      return true;
  }
}

// The full width of a field: Width, or Width + 256 * decimals for a long character field.
inline uint32_t FieldFullWidth(const TDbfTable& table, int index) {
  return table.Fields[index].Width + 256u * table.FieldExtras[index].WidthHigh;
}

// The typed-buffer slot of an extended field from the record image, and back.
void ExtendedFieldToSlot(const TDbfTable& table, int index, uint8_t* slot);
void SlotToExtendedField(TDbfTable& table, int index, const uint8_t* slot);

// NULL values of nullable fields (those with a bit in _NullFlags).
bool FieldIsNullable(const TDbfTable& table, int index);
bool FieldValueIsNull(const TDbfTable& table, int index);
void SetFieldValueNull(TDbfTable& table, int index, bool null);
// After the typed buffer was stored: every field it wrote holds a value, not NULL.
void ClearNullsOfSlotFields(TDbfTable& table);

// Decoded values of the binary types, from the field's bytes.
int32_t DecodeInteger(const TDbfTable& table, const TFieldDef& field, const uint8_t* p);
void EncodeInteger(const TDbfTable& table, const TFieldDef& field, int32_t value, uint8_t* p);
double DecodeDouble(const TFieldDef& field, const uint8_t* p);
void EncodeDouble(const TFieldDef& field, double value, uint8_t* p);
TDateTimeSlot DecodeDateTime(const TFieldDef& field, const uint8_t* p);
void EncodeDateTime(const TFieldDef& field, TDateTimeSlot value, uint8_t* p);

// The value of field `index` of the current record image as text: the host's text
// (HostText) for character and varchar fields, digits for numbers, YYYYMMDD for dates,
// YYYY-MM-DDTHH:MM:SS[.mmm] for date-times, T/F for logicals, the bytes of binary fields.
// NULL, a blank number, a blank date and a blank logical give "".
std::string FieldValueText(const TDbfTable& table, int index);

// Stores text in field `index` of the record image. A text that the field cannot hold (no
// number, no date, too long, a character the table's code page lacks) is refused with a
// report (13 "Data invalid", naming the table, the field and the text or character) and
// the field is left as it was; returns whether it was stored. A stored value is not NULL.
bool PutFieldValueText(TDbfTable& table, int index, std::string_view text);
// The same without a report: 0, or 13 with the reason in FieldRefusal.
uint16_t StoreFieldValueText(TDbfTable& table, int index, std::string_view text);

// Why the last conversion of host text was refused ("Character ... of field X in file"),
// for the caller's report.
inline std::string FieldRefusal;

// Host text to the table's code page for a text field (HostText decides the host side).
// Refuses (13, naming the field and the character) what the page cannot hold; `context`
// ends the message ("[FieldPut]", "[MemoPut]").
bool HostTextToTable(const TDbfTable& table, int index, std::string_view text, std::string& out,
                     const std::string& context);
// The same without a report: false with the reason in FieldRefusal.
bool ConvertHostText(const TDbfTable& table, int index, std::string_view text, std::string& out);
// Table text to the host's text.
std::string TableTextToHost(const TDbfTable& table, int index, const uint8_t* data,
                            size_t length);

// Whether field `index` takes its values from the table's counter (Visual FoxPro I with the
// autoincrement flags, dBASE 7 +).
bool IsAutoIncrementField(const TDbfTable& table, int index);

// For a record about to be appended: each autoincrement field gets the next value from its
// descriptor (read from the file, so another process's appends count), and the descriptor
// is written back with the value after it. The caller holds the append lock of a shared
// table. Reports a failure of the file (and returns false) before anything is changed.
[[gnu::cold]] bool TakeAutoIncrementCounters(TDbfTable& table);
// Inline: the tables of the plain types (the fast append path) pay one test.
inline bool TakeAutoIncrementValues(TDbfTable& table) {
  if (!table.ExtendedFields) [[likely]] return true;
  return TakeAutoIncrementCounters(table);
}

// The code page of the text in the record image (the file's page where fields are
// translated one by one, the user's ANSI page where the whole record is).
uint16_t ImageCodePage(const TDbfTable& table);

}  // namespace zorva
