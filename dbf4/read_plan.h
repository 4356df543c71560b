// The record-to-buffer conversion of a table worked out once, when it is opened: for each
// field where its text lies, how wide it is and which decoder serves it. RecordToBuffer
// takes this path when the table has a fast read plan and converts in general otherwise.
//
// The decoders take only the plain form the engine itself writes (blanks, an optional '-',
// digits, and for decimals the point and exactly that many digits); any other text goes to
// the general parsers, so every text gives the same value, bit for bit, on either path.
//
// The plain types (C, D, N, F, L, M) are planned, a date of the usual 8 bytes only: its text
// follows DateFormat and Century as they are when the record is read. A table with a date of
// another width or a type beyond the plain ones converts in general. Like the field plan, a read plan describes the
// Fields block, FieldCount and RecordLength it was made from, and ReadPlanOf checks those
// before it trusts it; extended fields (which the open may set up after the plan) leave the
// table to the general conversion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbf4/table.h"

namespace zorva {

enum class TReadStep : uint8_t {
  Text,           // C: length byte and Width characters, translated when the table says so
  Integer,        // N or F without decimals: int32 slot
  Fixed,          // N or F with decimals, at most 15 digits: double slot
  WindowInteger,  // Integer of at most 16 bytes, tested and decoded in one 16-byte window
  WindowFixed,    // Fixed, tested and decoded in one 16-byte window
  WideNumber,     // N or F with decimals, wider: double slot, always the general parser
  Logical,        // L
  Memo,           // M: int32 block number
  Date,           // D of 8 bytes: the date text in the current picture
};

struct TReadField {
  TReadStep Step;
  uint8_t Width;
  uint8_t Decimals;
  uint16_t Offset;  // in the record
  // A window step reads the 16 record bytes from Window on, which hold the field; a
  // window step needs a record of at least 16 bytes. Bit j of a mask stands for byte j.
  uint16_t Window;
  uint8_t Scale;          // the bytes after the field in the window
  uint64_t ScaleInverse;  // of 5^Scale, modulo 2^64
  uint32_t FieldBits, FirstBit, LastBit;
  uint32_t PointBit;      // with decimals
  uint16_t PointOffset;  // with decimals: the point's byte in the record
  uint32_t DigitsFrom;  // without: the first bit where at most nine digits may start
  uint32_t RecordBits;  // a window step in a whole-record plan: the field's bytes in the record
  uint8_t FieldBytes[16];  // 0xFF for the field's bytes
  uint8_t FrontBytes[16];  // with decimals: 0xFF for those in front of the point
};

constexpr int kMaxReadFields = 255;
constexpr int kMaxGatherFields = 4;

struct TReadPlan {
  const TFieldDef* Fields = nullptr;  // the block the plan was made from
  uint16_t RecordLength = 0;
  uint8_t FieldCount = 0;
  // Every field planned, at least one byte wide and wholly inside the record.
  bool Fast = false;
  // A record of 16 to 32 bytes whose steps are all window steps (SSE2): the plain form of
  // every field is tested at once on masks of the whole record, bit j for byte j.
  bool Whole = false;
  uint32_t RecordBits = 0;   // the record's bytes
  uint32_t NumberBits = 0;   // the window steps' bytes
  uint32_t FirstBits = 0;    // each window step's first byte
  uint32_t DigitBits = 0;    // bytes that must be digits: each step's last, each point's front
  uint32_t PointBits = 0;    // the points of the steps with decimals
  uint32_t NoDigitBits = 0;  // an integer's bytes more than nine in front of its end
  // A whole-record plan of at most four fields, on a processor with 32-byte words (AVX2):
  // the record's 32 bytes are classified in one word each way (the blanks and points
  // against Picture), and once the form is tested, each field's digits are moved into a
  // 16-byte half of one of two words (right-aligned, the point left out) by byte shuffles,
  // converted to two eight-digit groups and then to the field's 64-bit lane of one word:
  // field k's lane is k, from word k % 2, half k / 2. Byte j of half L of word w takes
  // byte FromSame[w][j] of the record's half L, or byte FromOther[w][j] of its other half,
  // or is 0 where both have their high bit set. The lanes are finished together (sign,
  // the division by 10^decimals) and stored slot by slot.
  bool Gather = false;
  uint8_t Picture[32];    // '.' at the points of the steps with decimals, ' ' elsewhere
  uint8_t FromSame[2][32];
  uint8_t FromOther[2][32];
  uint64_t LaneRecordBits[kMaxGatherFields];  // each lane's field's bytes (0: no field)
  uint64_t IntegerLanes[kMaxGatherFields];    // all ones for an integer's lane
  double LaneDivisors[kMaxGatherFields];      // 10^decimals, 1 for an integer or no field
  TReadField Steps[kMaxReadFields];
};

// Works out the read plan of the table's fields; null when there is no memory for it (the
// general conversion then serves). The caller owns the result (FreeReadPlan).
TReadPlan* MakeReadPlan(const TFieldDef* fields, int count, uint16_t record_length);
void FreeReadPlan(TReadPlan*& plan);

// The table's read plan when it holds for its current fields and serves every record; null
// otherwise.
inline const TReadPlan* ReadPlanOf(const TDbfTable& table) {
  const TReadPlan* plan = table.ReadPlan;
  return plan != nullptr && plan->Fast && plan->Fields == table.Fields &&
                 plan->FieldCount == table.FieldCount && plan->RecordLength == table.RecordLength &&
                 table.RecordImage != nullptr && !table.ExtendedFields
             ? plan
             : nullptr;
}

// RecordToBuffer through a read plan: the same buffer bytes as the general conversion.
// The table is the one ReadPlanOf gave the plan for; `record` holds the bytes of its record
// image (the image itself, or where they were just copied from).
void PlannedRecordToBuffer(const TReadPlan& plan, const TDbfTable& table, const uint8_t* record,
                           uint8_t* buffer);

// PlannedRecordToBuffer of `record` (not the record image: the read-ahead block's bytes
// ReadDbfRecord gave) when the plan is a whole-record one and every field has the plain
// form; false, and nothing stored, otherwise.
bool PlannedWholeRecordToBuffer(const TReadPlan& plan, const uint8_t* record, uint8_t* buffer);

// PlannedWholeRecordToBuffer of a gathered plan; `record` has 32 bytes that may be read (the
// record and bytes after it: a read-ahead block's slack, an image with room).
bool GatheredRecordToBuffer(const TReadPlan& plan, const uint8_t* record, uint8_t* buffer);

// The decoders of the number steps: ParseFieldInt32 and ParseFieldDouble of the `width`
// bytes of the field, with the plain form decoded here and every other text handed to them.
// ReadFixedField serves 1 to 15 decimals in a field of at most 16 bytes that way. A field of
// at most 16 bytes goes through the word decoders, a wider one through the byte loops.
int32_t ReadIntegerField(const uint8_t* text, size_t width);
double ReadFixedField(const uint8_t* text, size_t width, size_t decimals);
// The byte loops alone, whatever the width.
int32_t ReadIntegerFieldBytes(const uint8_t* text, size_t width);
double ReadFixedFieldBytes(const uint8_t* text, size_t width, size_t decimals);

}  // namespace zorva
