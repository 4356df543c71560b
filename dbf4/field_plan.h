// The per-record conversions of a table worked out once, when it is opened: for each field
// where its slot and its text lie and which converter serves it.
// BufferToRecord(Reversible) takes this path when the table has a fast plan and falls back to
// the general conversion otherwise. (Reading has a plan of its own: dbf4/read_plan.h.)
//
// Only the plain types whose conversion depends on nothing but the field (C, N, F, L, M)
// are planned; a table with any other field (a date, whose text follows DateFormat and
// Century, or a type the plan does not know) has no fast plan and converts in general, so
// no setting can make a plan stale. A plan describes the Fields block, FieldCount and
// RecordLength it was made from; the fast path checks those three before it trusts it, and
// leaves to the general conversion a table with extended fields or text translated field
// by field (a declared code page), which the open may set up after the plan.
#pragma once

#include <cstdint>

#include "dbf4/table.h"

namespace zorva {

enum class TPlanStep : uint8_t {
  IntegerWords,  // N or F without decimals, the fast formatter first: int32 slot
  FixedWords,    // N or F with 1 to 6 decimals, the fast formatter first (whole numbers,
                 // and others rounded where the rounding is sure): double slot
  Integer,       // N or F without decimals, the general formatter only
  Fixed,         // N or F with decimals, the general formatter only
  Text,          // C: length byte and Width characters
  Logical,       // L
  Memo,          // M: int32 block number
};

// IntegerWords and FixedWords: the fast formatter's stores of whole words ending at the
// field's end (and, for FixedWords, at its point) stay inside the record.
struct TPlannedField {
  TPlanStep Step;
  uint8_t Width;
  uint8_t Decimals;
  uint16_t Offset;      // in the record
  uint16_t SlotOffset;  // in the typed buffer
  uint16_t TextEnd;     // where the whole number's text ends: the field's end, or its point
  // Where the fast formatter stores, worked out here rather than per record: the digits'
  // word (ending at TextEnd); a word of blanks in front of it when the text is longer
  // than 8 characters (0: none; the text's start, or in a text of more than 16 the word
  // before the digits' word, LeadingBlanks blanks from the start covering the rest); the
  // word of the point and zeros (ending at the field's end).
  uint16_t WordAt;
  uint16_t BlankWordAt;
  uint16_t LeadingBlanks;
  uint16_t FractionAt;
  // The fast formatter: the magnitudes whose text (sign included) one word of the field's
  // room holds, [0] for a number and [1] for a negative one (0: none); as doubles for the
  // FixedWords test, which a double that is no number fails too.
  uint32_t FitsBelow[2];
  double FitsBelowValue[2];
  // FixedWords: a word ending in '.' and Decimals zeros.
  uint64_t FractionText;
};

constexpr int kMaxPlannedFields = 255;

struct TFieldPlan {
  const TFieldDef* Fields = nullptr;  // the block the plan was made from
  uint16_t RecordLength = 0;
  uint8_t FieldCount = 0;
  // Every field planned, the fields one after the other from the deletion byte on, each
  // at least one byte wide and inside the record: the fast conversions serve every record.
  bool Fast = false;
  // Fast, the fields fill the record, and no fast store reaches the deletion byte: a record
  // can be converted straight into the file's mapped window, its deletion byte last.
  bool IntoWindow = false;
  bool HasText = false;  // a C field among them
  // Every step is IntegerWords or FixedWords: the whole numbers' loop may serve the record.
  bool WordsOnly = false;
  TPlannedField Steps[kMaxPlannedFields];
};

// Works out the plan of the table's fields; null when there is no memory for it (the
// general conversion then serves). The caller owns the result (FreeFieldPlan).
TFieldPlan* MakeFieldPlan(const TFieldDef* fields, int count, uint16_t record_length);
void FreeFieldPlan(TFieldPlan*& plan);

// The table's plan when it holds for its current fields and serves every record; null
// otherwise.
inline const TFieldPlan* FastPlanOf(const TDbfTable& table) {
  const TFieldPlan* plan = table.Plan;
  return plan != nullptr && plan->Fast && plan->Fields == table.Fields &&
                 plan->FieldCount == table.FieldCount && plan->RecordLength == table.RecordLength &&
                 table.RecordImage != nullptr && !table.ExtendedFields &&
                 table.AnsiToText == nullptr
             ? plan
             : nullptr;
}

// BufferToRecordReversible through a fast plan: the same record bytes as the general
// conversion, and the same reversibility claim.
// The table is the one FastPlanOf gave the plan for (a memo block number is written as its
// table keeps them).
bool PlannedBufferToRecord(const TFieldPlan& plan, TDbfTable& table, const uint8_t* buffer);
// The same, storing the record into the image and at `window_record` (its place in the
// file's mapped window, zero bytes so far) together, the deletion byte last. The plan is
// IntoWindow.
bool PlannedBufferToRecordAndWindow(const TFieldPlan& plan, TDbfTable& table,
                                    const uint8_t* buffer, uint8_t* window_record);
// Whether the text the buffer's C slots put into a record has a byte above 127 (the only
// bytes a code-page pass changes; the plan's other fields are written as ASCII).
bool PlannedTextHasHighByte(const TFieldPlan& plan, const uint8_t* buffer);

}  // namespace zorva
