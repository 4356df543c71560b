// Conversion between the caller's typed record buffer and the text of a record.
//
// The typed buffer: one flag byte (deleted), then one slot per field in field order,
// without gaps. FieldSlot is the one place that says how large each slot is.
#pragma once

#include <cstdint>
#include <string_view>

#include "dbf4/table.h"

namespace zorva {

// What a typed-buffer slot holds.
enum class TSlotKind : uint8_t {
  None,       // no slot: the field is not in the typed buffer
  Text,       // a length byte, then Width characters
  Date,       // a length byte, then a date text in the current picture; Width + 3 bytes
  Double,     // a double
  Int32,      // an int32
  Boolean,    // one byte, 0 or 1
  MemoBlock,  // the int32 block number of the memo
  Int64,      // an int64 (currency: the amount * 10^4)
  DateTime,   // TDateTimeSlot: int32 Julian day, int32 milliseconds of the day
  LongText,   // a uint16 length, then the characters of a long character field
};

struct TBufferSlot {
  uint16_t Size;
  TSlotKind Kind;
};

constexpr uint16_t kFlagSlotSize = 1;  // the deleted flag that starts the buffer
constexpr uint16_t kDoubleSlotSize = 8;
constexpr uint16_t kInt32SlotSize = 4;
constexpr uint16_t kInt64SlotSize = 8;
constexpr uint16_t kDateTimeSlotSize = 8;
constexpr uint16_t kBooleanSlotSize = 1;
constexpr uint16_t kDateSlotExtra = 3;  // a D slot: length byte + Width + 2

// The slot of a field of one of the plain types (C, D, N, F, L, M) from its letter, width
// and decimals; a letter of no plain type has no slot.
constexpr TBufferSlot PlainFieldSlot(char type, uint16_t width, uint8_t decimals) {
  switch (type) {
    case 'C':
      return {uint16_t(width + 1), TSlotKind::Text};
    case 'D':
      return {uint16_t(width + kDateSlotExtra), TSlotKind::Date};
    case 'N':
    case 'F':
      return decimals > 0 ? TBufferSlot{kDoubleSlotSize, TSlotKind::Double}
                          : TBufferSlot{kInt32SlotSize, TSlotKind::Int32};
    case 'L':
      return {kBooleanSlotSize, TSlotKind::Boolean};
    case 'M':
      return {kInt32SlotSize, TSlotKind::MemoBlock};
    default:
      return {0, TSlotKind::None};
  }
}

// The typed-buffer slot of field `index` (0-based) of the table.
TBufferSlot FieldSlot(const TDbfTable& table, int index);

// The size of the whole typed buffer of the table: the flag and every slot.
uint32_t TypedBufferSize(const TDbfTable& table);

void RecordToBuffer(const TDbfTable& table, void* buffer);
// RecordToBuffer of `record`, bytes equal to the record image's (ReadDbfRecord's).
void RecordBytesToBuffer(const TDbfTable& table, const uint8_t* record, void* buffer);

// The D slot of a field's stored text (YYYYMMDD, or anything else a file holds): its length
// byte and the date in the current picture (DateFormat, Century), cut to the slot.
void StoredDateToSlot(std::string_view stored, const TFieldDef& field, uint8_t* slot);
void BufferToRecord(TDbfTable& table, const void* buffer);

// BufferToRecord, telling whether RecordToBuffer of the new image would give `buffer` back
// byte for byte: flags of 0 or 1, texts that fill their field, numbers written out whole
// (see FormatFixedPoint). False does not mean it would differ, only that it may.
bool BufferToRecordReversible(TDbfTable& table, const void* buffer);

}  // namespace zorva
