#include "dbf4/field_plan.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "dbf4/fields.h"
#include "dbf4/memo.h"
#include "dbf4/number_text.h"

namespace zorva {

namespace {

constexpr uint8_t kDeletedMark = '*';
constexpr uint8_t kNotDeletedMark = ' ';

// Eight characters at a time: a word holds one per byte, the first in memory in the lowest
// byte on this byte order.
static_assert(std::endian::native == std::endian::little);
constexpr uint64_t kEachByte = 0x0101010101010101ull;
constexpr uint64_t kBlanks = kEachByte * ' ';
constexpr uint64_t kAsciiZeros = kEachByte * '0';
constexpr int kWordBytes = 8;

// What fits a room of 0 to 8 characters: the numbers below 10^room, none in no room (0 is
// written "0").
constexpr uint32_t kFitsBelow[] = {0,      10,      100,      1000,     10000,
                                   100000, 1000000, 10000000, 100000000};

// The eight digits of v (below 10^8) as byte values 0 to 9, the first in the lowest byte.
[[gnu::always_inline]] inline uint64_t EightDigits(uint32_t v) {
  // v / 10^4 by a multiplication: exact for v below 4.9 * 10^8 (the rounding error of the
  // factor, 2224 / 2^40 per unit, stays below one step).
  const auto high = uint32_t((uint64_t(v) * 109951163) >> 40);
  const uint64_t halves = uint64_t(high) | (uint64_t(v - high * 10000) << 32);
  // Each half's hundreds: n / 100 == (n * 5243) >> 19 for n below 10^4.
  const uint64_t hundreds = ((halves * 5243) >> 19) & 0x0000007F0000007Full;
  const uint64_t pairs = hundreds | ((halves - hundreds * 100) << 16);
  // Each pair's tens: n / 10 == (n * 103) >> 10 for n below 100.
  const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Full;
  return tens | ((pairs - tens * 10) << 8);
}

// Where a planned conversion stores: the record image, or the image and the record's place
// in the file's mapped window at once. The second stores every piece twice rather than
// copying the image afterwards: a copy would read words back across the stores that have
// just made them.
struct TImageTarget {
  uint8_t* image;
  void Word(size_t at, uint64_t word) { std::memcpy(image + at, &word, kWordBytes); }
  void Bytes(size_t at, const void* bytes, size_t count) {
    std::memcpy(image + at, bytes, count);
  }
  void Blanks(size_t at, size_t count) { std::memset(image + at, ' ', count); }
  void Byte(size_t at, uint8_t byte) { image[at] = byte; }
  // A general formatter has written these bytes of the image.
  void Formatted(size_t, size_t) {}
  void DeletionByte(uint8_t byte) { image[0] = byte; }
};

// The record's window bytes past its deletion byte are stored first, that byte last: a kill
// in between leaves its zero, which no count takes for a record.
struct TImageAndWindowTarget {
  uint8_t* image;
  uint8_t* window;
  void Word(size_t at, uint64_t word) {
    std::memcpy(image + at, &word, kWordBytes);
    std::memcpy(window + at, &word, kWordBytes);
  }
  void Bytes(size_t at, const void* bytes, size_t count) {
    std::memcpy(image + at, bytes, count);
    std::memcpy(window + at, bytes, count);
  }
  void Blanks(size_t at, size_t count) {
    std::memset(image + at, ' ', count);
    std::memset(window + at, ' ', count);
  }
  void Byte(size_t at, uint8_t byte) {
    image[at] = byte;
    window[at] = byte;
  }
  void Formatted(size_t at, size_t count) { std::memcpy(window + at, image + at, count); }
  void DeletionByte(uint8_t byte) {
    image[0] = byte;
    // As StoreIntoWindow orders its stores.
    std::atomic_thread_fence(std::memory_order_release);
    window[0] = byte;
  }
};

// Where a fast number's text goes, read from its step before anything is stored: a store
// into the record could alias the plan as far as the compiler knows, and would make it load
// the step's members again after each store.
struct TNumberPlace {
  size_t word_at;
  size_t blank_word_at;
  size_t leading_blanks;
  size_t begin;  // the field's Offset
};

inline TNumberPlace NumberPlace(const TPlannedField& field) {
  return {field.WordAt, field.BlankWordAt, field.LeadingBlanks, field.Offset};
}

// Writes v (below the field's FitsBelow for its sign), with a '-' when negative,
// right-aligned so that it ends at the field's TextEnd in a text that starts at its Offset,
// blanks before it. The stores are whole words ending at TextEnd, which may cover bytes
// before the text: the caller writes the fields from the last to the first, and the plan
// lets only texts that end 8 bytes or more into the record come here.
template <typename Target>
[[gnu::always_inline]] inline void FormatRightAligned(Target& target, const TNumberPlace& place,
                                                      uint32_t v, bool negative) {
  const uint64_t digit_values = EightDigits(v);
  // The leading zero digits become blanks (the last digit always shows, so 0 is written
  // "0"): the bits up to the lowest one set cover the bytes in front of the first digit
  // shown, and of that digit's byte only bits below 4 (a digit is at most 9).
  const uint64_t shown = digit_values | (uint64_t(1) << 56);
  const uint64_t blank_bits = (shown ^ (shown - 1)) & (kEachByte * ('0' - ' '));
  uint64_t word = digit_values + kAsciiZeros - blank_bits;
  // The sign replaces the last blank, the top byte of blank_bits (a negative number that
  // fits leaves one).
  if (negative) word ^= ((blank_bits ^ (blank_bits >> 8)) >> 4) * (' ' ^ '-');
  if (place.blank_word_at != 0) {
    if (place.leading_blanks != 0) [[unlikely]] {
      target.Blanks(place.begin, place.leading_blanks);
    }
    target.Word(place.blank_word_at, kBlanks);
  }
  target.Word(place.word_at, word);
}

int32_t LoadInt32(const uint8_t* p) {
  int32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

double LoadDouble(const uint8_t* p) {
  double value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// 10^0 to 10^6: the places a FixedWords field has.
constexpr uint64_t kPlacePowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

// A magnitude that is no whole number (below 10^8, so that its whole part and the places
// fit one word each), rounded to `decimals` places (1 to 6) as FormatFixedPoint rounds it:
// its whole part and the digits of its places; false where the fast rounding cannot be sure
// of the same digits (the general formatter then writes them).
//
// FormatFixedPoint rounds twice, half away from zero: the exact value to 17 places (below
// 10) or 18 significant digits, then that to the field's places. Here the exact value
// scaled by 10^decimals is worked out in integers, m * 10^decimals / 2^shift, and rounded
// once. The first rounding keeps at least 4 places more than the field (17 places below
// 10; 18 significant digits of a whole part of at most 8 digits; against at most 6 places),
// so it moves the scaled value by at most 0.00005 and changes the result only for a value
// that close to a half unit. Values within 2^-10 of one are left to the general formatter;
// an exact half is kept exactly by the first rounding, and both ways round it up.
bool RoundToPlaces(double magnitude, int decimals, uint32_t& whole, uint32_t& places) {
  using Wide = unsigned __int128;
  const auto bits = std::bit_cast<uint64_t>(magnitude);
  const int exponent_bits = int(bits >> 52);
  // A subnormal, or any value below 2^-68: rare, and left to the general formatter.
  if (exponent_bits == 0) return false;
  const uint64_t mantissa = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
  const int shift = 1075 - exponent_bits;  // no whole number: at least 1
  if (shift < 1 || shift > 120) return false;
  const uint64_t power = kPlacePowers[decimals];
  const Wide scaled = Wide(mantissa) * power;
  const auto units = uint64_t(scaled >> shift);
  const Wide rest = scaled & ((Wide(1) << shift) - 1);
  const Wide half = Wide(1) << (shift - 1);
  const Wide distance = rest > half ? rest - half : half - rest;
  if (distance != 0 && shift > 10 && distance < (Wide(1) << (shift - 10))) return false;
  const uint64_t rounded = units + (rest >= half ? 1 : 0);
  // The whole part from the mantissa, so that the rounded units need no division.
  const uint64_t whole_part = shift >= 64 ? 0 : mantissa >> shift;
  uint64_t place_units = rounded - whole_part * power;
  uint64_t whole_units = whole_part;
  if (place_units == power) {  // rounded up into the next whole number
    place_units = 0;
    ++whole_units;
  }
  whole = uint32_t(whole_units);
  places = uint32_t(place_units);
  return true;
}

// The fast forms of FormatFixedPoint (the field's FixedWords): a number below what fits
// the field's room, its whole part right-aligned in front of the point, the places after
// it. Each returns whether it wrote the number; else nothing was written, and the general
// formatter must write it.
template <typename Target>
[[gnu::always_inline]] inline void WriteFixedWords(Target& target, const TPlannedField& field,
                                                   uint32_t whole, uint64_t fraction_text,
                                                   bool negative) {
  const TNumberPlace place = NumberPlace(field);
  const size_t fraction_at = field.FractionAt;
  // The point and the places first, as one word ending at the field's end; the integer's
  // stores then cover what that word put in front of the point.
  target.Word(fraction_at, fraction_text);
  FormatRightAligned(target, place, whole, negative);
}

// A number that is no whole number: its whole part and the word of its point and places,
// rounded; false when the general formatter must write it. Out of line, so that the whole
// numbers keep the registers.
[[gnu::noinline]] bool RoundFixed(const TPlannedField& field, double magnitude, bool negative,
                                  uint32_t& whole, uint64_t& fraction_text) {
  uint32_t places = 0;
  if (!RoundToPlaces(magnitude, field.Decimals, whole, places) ||
      whole >= field.FitsBelow[negative]) {
    return false;
  }
  // The places' digits behind the point, whose byte holds the digit 0 of a number below
  // 10^Decimals.
  fraction_text = field.FractionText + EightDigits(places);
  return true;
}

}  // namespace

TFieldPlan* MakeFieldPlan(const TFieldDef* fields, int count, uint16_t record_length) {
  if (fields == nullptr || count < 0 || count > kMaxPlannedFields) return nullptr;
  auto* plan = new (std::nothrow) TFieldPlan;
  if (plan == nullptr) return nullptr;
  plan->Fields = fields;
  plan->RecordLength = record_length;
  plan->FieldCount = uint8_t(count);
  bool fast = count > 0;
  // The lowest byte a fast store reaches.
  size_t lowest_store = 1;
  size_t next_offset = 1;
  size_t slot_offset = kFlagSlotSize;
  for (int i = 0; i < count; ++i) {
    const TFieldDef& field = fields[i];
    TPlannedField& step = plan->Steps[i];
    step = TPlannedField{};
    step.Width = field.Width;
    step.Decimals = field.Decimals;
    step.Offset = field.Offset;
    step.SlotOffset = uint16_t(slot_offset);
    const size_t end = size_t(field.Offset) + field.Width;
    const size_t decimals = field.Decimals;
    switch (field.FieldType) {
      case 'C':
        step.Step = TPlanStep::Text;
        plan->HasText = true;
        break;
      case 'N':
      case 'F':
        step.Step = field.Decimals > 0 ? TPlanStep::Fixed : TPlanStep::Integer;
        if (decimals == 0 && end >= kWordBytes) {
          step.Step = TPlanStep::IntegerWords;
          step.TextEnd = uint16_t(end);
        } else if (decimals > 0 && decimals < kWordBytes - 1 &&
                   end >= decimals + 1 + kWordBytes && field.Width > decimals + 1) {
          step.Step = TPlanStep::FixedWords;
          step.TextEnd = uint16_t(end - decimals - 1);
          // '.' and the zeros at the end of a word of '0's.
          step.FractionText =
              kAsciiZeros ^ (uint64_t('0' ^ '.') << (8 * (kWordBytes - 1 - decimals)));
        }
        if (step.TextEnd != 0) {
          const size_t text_length = step.TextEnd - field.Offset;
          // The sign takes a character of the room; 10^8 and more never fit one word.
          const size_t room = std::min<size_t>(text_length, kWordBytes);
          step.FitsBelow[0] = kFitsBelow[room];
          step.FitsBelow[1] = room > 0 ? kFitsBelow[room - 1] : 0;
          step.FitsBelowValue[0] = double(step.FitsBelow[0]);
          step.FitsBelowValue[1] = double(step.FitsBelow[1]);
          step.WordAt = uint16_t(step.TextEnd - kWordBytes);
          if (text_length > 2 * kWordBytes) {
            // Blanks up to the digits' word; the blank word then lands on the last of them.
            step.LeadingBlanks = uint16_t(text_length - kWordBytes);
            step.BlankWordAt = uint16_t(step.WordAt - kWordBytes);
          } else if (text_length > kWordBytes) {
            step.BlankWordAt = field.Offset;
          }
          step.FractionAt = uint16_t(end - kWordBytes);
          lowest_store = std::min(lowest_store, size_t(step.TextEnd) - kWordBytes);
        }
        break;
      case 'L':
        step.Step = TPlanStep::Logical;
        break;
      case 'M':
        step.Step = TPlanStep::Memo;
        break;
      default:
        fast = false;
        break;
    }
    // A logical field writes its first byte only; wider ones keep the rest of their bytes,
    // which the fast stores of the next field could reach.
    fast = fast && field.Width > 0 && field.Offset == next_offset &&
           (field.FieldType != 'L' || field.Width == 1);
    next_offset = size_t(field.Offset) + field.Width;
    slot_offset += PlainFieldSlot(field.FieldType, field.Width, field.Decimals).Size;
  }
  plan->Fast = fast && next_offset <= record_length;
  plan->WordsOnly = count > 0;
  for (int i = 0; i < count; ++i) {
    const TPlanStep step = plan->Steps[i].Step;
    plan->WordsOnly =
        plan->WordsOnly && (step == TPlanStep::IntegerWords || step == TPlanStep::FixedWords);
  }
  plan->IntoWindow = plan->Fast && next_offset == record_length && lowest_store >= 1;
  return plan;
}

void FreeFieldPlan(TFieldPlan*& plan) {
  delete plan;
  plan = nullptr;
}

namespace {

char* FieldText(uint8_t* image, const TPlannedField& field) {
  return reinterpret_cast<char*>(image + field.Offset);
}

// The planned conversion of the buffer into `target`, of the fields in front of `end`
// (the rest written already), and its deletion byte; whether it is reversible, given
// whether what was written so far is. Every step: out of line, so that the common case
// below (whole numbers the fast formatter writes) keeps the registers and makes no call.
template <typename Target>
[[gnu::noinline]] bool ConvertSteps(const TFieldPlan& plan, TDbfTable& table,
                                    const uint8_t* buffer, Target target,
                                    const TPlannedField* end, bool reversible) {
  uint8_t* const image = table.RecordImage;
  // From the last field to the first: a fast store that reaches in front of its field
  // lands on bytes that are written afterwards.
  const TPlannedField* const first = plan.Steps;
  for (const TPlannedField* step = end; step-- != first;) {
    const TPlannedField& field = *step;
    const uint8_t* slot = buffer + field.SlotOffset;
    // The fast number steps first, tested one by one: a jump through a table of cases
    // costs more than these tests, and numbers are most of what tables hold.
    if (field.Step == TPlanStep::IntegerWords) {
      const int32_t value = LoadInt32(slot);
      const bool negative = value < 0;
      const uint32_t magnitude = negative ? 0u - uint32_t(value) : uint32_t(value);
      const TNumberPlace place = NumberPlace(field);
      if (magnitude < field.FitsBelow[negative]) {
        FormatRightAligned(target, place, magnitude, negative);
        continue;
      }
      reversible = FormatInteger(value, FieldText(image, field), field.Width) && reversible;
      target.Formatted(field.Offset, field.Width);
      continue;
    }
    if (field.Step == TPlanStep::FixedWords) {
      const double value = LoadDouble(slot);
      const bool negative = std::signbit(value);
      const double magnitude = std::fabs(value);
      // Below what fits the field's room (10^8 at most); NaN fails too.
      if (magnitude < field.FitsBelowValue[negative]) {
        auto whole = uint32_t(magnitude);
        uint64_t fraction_text = field.FractionText;  // the point and zeros
        bool written = true;
        if (double(whole) != magnitude) [[unlikely]] {
          written = RoundFixed(field, magnitude, negative, whole, fraction_text);
          // Rounded digits may not read back as the value (nor do the general
          // formatter's, which writes what RoundFixed leaves to it).
          reversible = false;
        }
        if (written) {
          WriteFixedWords(target, field, whole, fraction_text, negative);
          continue;
        }
      }
      reversible =
          FormatFixedPoint(value, field.Decimals, FieldText(image, field), field.Width) &&
          reversible;
      target.Formatted(field.Offset, field.Width);
      continue;
    }
    char* const out = FieldText(image, field);
    switch (field.Step) {
      case TPlanStep::IntegerWords:
      case TPlanStep::FixedWords:
        break;  // above
      case TPlanStep::Integer:
        reversible = FormatInteger(LoadInt32(slot), out, field.Width) && reversible;
        target.Formatted(field.Offset, field.Width);
        break;
      case TPlanStep::Fixed:
        reversible = FormatFixedPoint(LoadDouble(slot), field.Decimals, out, field.Width) &&
                     reversible;
        target.Formatted(field.Offset, field.Width);
        break;
      case TPlanStep::Text: {
        const size_t length = slot[0] < field.Width ? slot[0] : field.Width;
        target.Bytes(field.Offset, slot + 1, length);
        target.Blanks(field.Offset + length, field.Width - length);
        reversible = reversible && slot[0] == field.Width;
        break;
      }
      case TPlanStep::Logical:
        target.Byte(field.Offset, slot[0] != 0 ? 'T' : 'F');
        reversible = reversible && slot[0] <= 1;
        break;
      case TPlanStep::Memo:
        reversible = MemoBlockToField(table, plan.Fields[step - first], LoadInt32(slot), out,
                                      field.Width) &&
                     reversible;
        target.Formatted(field.Offset, field.Width);
        break;
    }
  }
  target.DeletionByte(buffer[0] != 0 ? kDeletedMark : kNotDeletedMark);
  return reversible;
}

// The planned conversion of the buffer into `target`; whether it is reversible. A record
// of numbers only (WordsOnly) whose values are whole numbers the fast formatter writes is
// written here; at the first field that needs anything else ConvertSteps takes over, as it
// does for every other plan.
template <typename Target>
inline bool ConvertPlanned(const TFieldPlan& plan, TDbfTable& table, const uint8_t* buffer,
                           Target target) {
  const bool reversible = buffer[0] <= 1;
  const TPlannedField* const first = plan.Steps;
  const TPlannedField* const end = first + plan.FieldCount;
  // Text, logicals and memos are for the general loop from the start.
  if (!plan.WordsOnly) return ConvertSteps(plan, table, buffer, target, end, reversible);
  for (const TPlannedField* step = end; step-- != first;) {
    const TPlannedField& field = *step;
    const uint8_t* slot = buffer + field.SlotOffset;
    if (field.Step == TPlanStep::IntegerWords) {
      const int32_t value = LoadInt32(slot);
      const bool negative = value < 0;
      const uint32_t magnitude = negative ? 0u - uint32_t(value) : uint32_t(value);
      const TNumberPlace place = NumberPlace(field);
      if (magnitude < field.FitsBelow[negative]) {
        FormatRightAligned(target, place, magnitude, negative);
        continue;
      }
    } else if (field.Step == TPlanStep::FixedWords) {
      const double value = LoadDouble(slot);
      const bool negative = std::signbit(value);
      const double magnitude = std::fabs(value);
      // Below what fits the field's room (10^8 at most); NaN fails too.
      if (magnitude < field.FitsBelowValue[negative]) {
        const auto whole = uint32_t(magnitude);
        if (double(whole) == magnitude) {
          WriteFixedWords(target, field, whole, field.FractionText, negative);
          continue;
        }
      }
    }
    return ConvertSteps(plan, table, buffer, target, step + 1, reversible);
  }
  target.DeletionByte(buffer[0] != 0 ? kDeletedMark : kNotDeletedMark);
  return reversible;
}

}  // namespace

bool PlannedBufferToRecord(const TFieldPlan& plan, TDbfTable& table, const uint8_t* buffer) {
  return ConvertPlanned(plan, table, buffer, TImageTarget{table.RecordImage});
}

bool PlannedBufferToRecordAndWindow(const TFieldPlan& plan, TDbfTable& table,
                                    const uint8_t* buffer, uint8_t* window_record) {
  return ConvertPlanned(plan, table, buffer,
                        TImageAndWindowTarget{table.RecordImage, window_record});
}

bool PlannedTextHasHighByte(const TFieldPlan& plan, const uint8_t* buffer) {
  if (!plan.HasText) return false;
  for (int i = 0; i < plan.FieldCount; ++i) {
    const TPlannedField& field = plan.Steps[i];
    if (field.Step != TPlanStep::Text) continue;
    const uint8_t* const slot = buffer + field.SlotOffset;
    const size_t length = slot[0] < field.Width ? slot[0] : field.Width;
    for (size_t k = 1; k <= length; ++k) {
      if (slot[k] >= 0x80) return true;
    }
  }
  return false;
}

}  // namespace zorva
