#include "dbf4/read_plan.h"

#include <cstring>
#include <new>
#include <string_view>

#include "dbf4/fields.h"
#include "dbf4/memo.h"
#include "dbf4/number_text.h"
#include "support/code_pages.h"

namespace zorva {

namespace {

constexpr uint8_t kDeletedMark = '*';
// Up to 15 digits the mantissa stays below 2^53 and 10^decimals is an exact double: the
// one division is the correctly rounded value, the one the general parser's exact branch
// gives.
constexpr size_t kMaxFixedWidth = 16;
constexpr size_t kMaxFixedDecimals = 15;
constexpr size_t kMaxIntegerDigits = 9;  // no nine-digit value reaches int32 saturation

constexpr double kExactPow10[kMaxFixedDecimals + 1] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

std::string_view TextOf(const uint8_t* text, size_t width) {
  return {reinterpret_cast<const char*>(text), width};
}

// The digits [i, end) appended to value, two at a time; false at the first byte that is
// no digit. Byte loads only: the record image has just been stored by a copy of the whole
// record, and a word load that straddles two of its stores waits for them to finish
// (measured slower).
template <typename T>
inline bool AppendDigits(const uint8_t* text, size_t i, size_t end, T& value) {
  for (; i + 2 <= end; i += 2) {
    const unsigned first = unsigned(text[i]) - '0';
    const unsigned second = unsigned(text[i + 1]) - '0';
    if (first > 9 || second > 9) return false;
    value = value * 100 + (first * 10 + second);
  }
  if (i < end) {
    const unsigned digit = unsigned(text[i]) - '0';
    if (digit > 9) return false;
    value = value * 10 + digit;
  }
  return true;
}

// The position of the first byte before `end` that is no blank.
inline size_t SkipBlanks(const uint8_t* text, size_t end) {
  size_t i = 0;
  while (i < end && text[i] == ' ') ++i;
  return i;
}

inline int32_t DecodeInteger(const uint8_t* text, size_t width) {
  size_t i = SkipBlanks(text, width);
  const bool negative = i < width && text[i] == '-';
  i += negative ? 1 : 0;
  uint32_t magnitude = 0;
  if (i < width && width - i <= kMaxIntegerDigits && AppendDigits(text, i, width, magnitude)) {
    return negative ? -int32_t(magnitude) : int32_t(magnitude);
  }
  return ParseFieldInt32(TextOf(text, width));
}

// The field is at most kMaxFixedWidth bytes, with room for a digit and the point in front
// of its 1 to kMaxFixedDecimals decimals.
inline double DecodeFixed(const uint8_t* text, size_t width, size_t decimals) {
  const size_t point = width - decimals - 1;
  size_t i = SkipBlanks(text, point);
  const bool negative = i < point && text[i] == '-';
  i += negative ? 1 : 0;
  uint64_t mantissa = 0;
  if (i < point && text[point] == '.' && AppendDigits(text, i, point, mantissa) &&
      AppendDigits(text, point + 1, width, mantissa)) {
    const double value = double(mantissa) / kExactPow10[decimals];
    return negative ? -value : value;
  }
  return ParseFieldDouble(TextOf(text, width));
}

bool FitsFixedStep(size_t width, size_t decimals) {
  return decimals >= 1 && decimals <= kMaxFixedDecimals && width <= kMaxFixedWidth &&
         width >= decimals + 2;
}

}  // namespace

int32_t ReadIntegerField(const uint8_t* text, size_t width) { return DecodeInteger(text, width); }

double ReadFixedField(const uint8_t* text, size_t width, size_t decimals) {
  if (!FitsFixedStep(width, decimals)) return ParseFieldDouble(TextOf(text, width));
  return DecodeFixed(text, width, decimals);
}

TReadPlan* MakeReadPlan(const TFieldDef* fields, int count, uint16_t record_length) {
  if (fields == nullptr || count < 0 || count > kMaxReadFields) return nullptr;
  auto* plan = new (std::nothrow) TReadPlan;
  if (plan == nullptr) return nullptr;
  plan->Fields = fields;
  plan->RecordLength = record_length;
  plan->FieldCount = uint8_t(count);
  bool fast = count > 0;
  for (int i = 0; i < count; ++i) {
    const TFieldDef& field = fields[i];
    TReadField& step = plan->Steps[i];
    step = TReadField{};
    step.Width = field.Width;
    step.Decimals = field.Decimals;
    step.Offset = field.Offset;
    switch (field.FieldType) {
      case 'C':
        step.Step = TReadStep::Text;
        break;
      case 'N':
      case 'F':
        if (field.Decimals == 0) {
          step.Step = TReadStep::Integer;
        } else if (FitsFixedStep(field.Width, field.Decimals)) {
          step.Step = TReadStep::Fixed;
        } else {
          step.Step = TReadStep::WideNumber;
        }
        break;
      case 'L':
        step.Step = TReadStep::Logical;
        break;
      case 'M':
        step.Step = TReadStep::Memo;
        break;
      default:
        fast = false;
        break;
    }
    fast = fast && field.Width > 0 && field.Offset >= 1 &&
           size_t(field.Offset) + field.Width <= record_length;
  }
  plan->Fast = fast;
  return plan;
}

void FreeReadPlan(TReadPlan*& plan) {
  delete plan;
  plan = nullptr;
}

void PlannedRecordToBuffer(const TReadPlan& plan, const TDbfTable& table, uint8_t* buffer) {
  const uint8_t* const image = table.RecordImage;
  uint8_t* slot = buffer;
  *slot++ = image[0] == kDeletedMark ? 1 : 0;
  const int count = plan.FieldCount;
  for (int i = 0; i < count; ++i) {
    const TReadField& field = plan.Steps[i];
    const uint8_t* const text = image + field.Offset;
    switch (field.Step) {
      case TReadStep::Integer: {
        const int32_t value = DecodeInteger(text, field.Width);
        std::memcpy(slot, &value, sizeof value);
        slot += kInt32SlotSize;
        break;
      }
      case TReadStep::Fixed: {
        const double value = DecodeFixed(text, field.Width, field.Decimals);
        std::memcpy(slot, &value, sizeof value);
        slot += kDoubleSlotSize;
        break;
      }
      case TReadStep::WideNumber: {
        const double value = ParseFieldDouble(TextOf(text, field.Width));
        std::memcpy(slot, &value, sizeof value);
        slot += kDoubleSlotSize;
        break;
      }
      case TReadStep::Text: {
        slot[0] = field.Width;
        std::memcpy(slot + 1, text, field.Width);
        // A declared code page: text fields are translated one by one, binary ones never.
        if (table.TextToAnsi != nullptr && !table.FieldExtras[i].Binary) [[unlikely]] {
          const TCodePageTable& map = *table.TextToAnsi;
          for (size_t k = 1; k <= field.Width; ++k) slot[k] = map.Map[slot[k]];
        }
        slot += size_t(field.Width) + 1;
        break;
      }
      case TReadStep::Logical: {
        const uint8_t c = text[0];
        slot[0] = (c == 'T' || c == 't' || c == 'Y' || c == 'y') ? 1 : 0;
        slot += kBooleanSlotSize;
        break;
      }
      case TReadStep::Memo: {
        const int32_t value = MemoBlockFromField(table, plan.Fields[i], TextOf(text, field.Width));
        std::memcpy(slot, &value, sizeof value);
        slot += kInt32SlotSize;
        break;
      }
    }
  }
}

}  // namespace zorva
