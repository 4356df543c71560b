/*
 * Converts single fields between three forms: the bytes in the table's record image, the typed
 * slots of a record buffer, and text for the host program. The slot conversions ask
 * ExtendedFieldSlot for the kind of slot and the text conversions switch on the field type, but
 * both use the same decode and encode pairs, so the stored form of a type is written down once.
 * FieldData finds a field's bytes and gives null when the image does not hold them. Null marks and
 * the lengths of short V and Q values are bits in the _NullFlags field, so storing one field can
 * change another field's bytes. A refused text leaves its reason in FieldRefusal for the caller to
 * report, while the autoincrement counters are read from and written to the descriptors in the
 * table's file.
 */
#include "dbf4/field_types.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dbf4/formats.h"
#include "dbf4/number_text.h"
#include "support/code_pages.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"

namespace zorva {
namespace {

// Flipping the sign bit and storing the high byte first makes the stored bytes sort in numeric
// order: -1 (FFFFFFFF) becomes 7FFFFFFF and 0 becomes 80000000.
constexpr uint32_t kSortableIntBias = 0x80000000u;
constexpr uint64_t kSortableDoubleBit = 0x8000000000000000ull;
constexpr int64_t kCurrencyScale = 10000;
constexpr int kCurrencyDecimals = 4;
// Size of the little-endian length in front of the characters of a LongText slot; a plain Text
// slot has one length byte instead.
constexpr uint16_t kLongTextLengthBytes = 2;
constexpr size_t kDateTimeWidth = 8;

bool IsDbase7(const TDbfTable& table) { return IsDbase7Table(table); }

// The field's bytes in the record image, or null when the image does not hold them all
// (a descriptor made by hand; tables that were opened or created always hold them).
uint8_t* FieldData(const TDbfTable& table, int index) {
  const TFieldDef& field = table.Fields[index];
  // The sum is made in size_t, so a large offset plus a large width is compared in full and not
  // cut to 16 bits first.
  if (table.RecordImage == nullptr ||
      size_t(field.Offset) + FieldFullWidth(table, index) > table.RecordLength) {
    return nullptr;
  }
  return table.RecordImage + field.Offset;
}

// The two values may be mixed within the bytes; no bytes at all count as a match.
bool AllBytesAre(const uint8_t* p, size_t n, uint8_t a, uint8_t b) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != a && p[i] != b) return false;
  }
  return true;
}

// Bit `bit` (0-based) of the _NullFlags field.
bool NullFlagBit(const TDbfTable& table, uint32_t bit) {
  // A negative index means the table has no _NullFlags field; its bits, like those beyond the
  // field's width, read as clear. Within the field, bit 10 is bit 2 of byte 1.
  if (table.NullFlagsField < 0) return false;
  const uint8_t* flags = FieldData(table, table.NullFlagsField);
  if (flags == nullptr || bit / 8 >= table.Fields[table.NullFlagsField].Width) return false;
  return (flags[bit / 8] >> (bit % 8)) & 1;
}

// Does nothing when the bit has no place in the record, the same cases in which NullFlagBit reads
// it as clear, so callers need not test for the field first.
void SetNullFlagBit(TDbfTable& table, uint32_t bit, bool on) {
  if (table.NullFlagsField < 0) return;
  uint8_t* flags = FieldData(table, table.NullFlagsField);
  if (flags == nullptr || bit / 8 >= table.Fields[table.NullFlagsField].Width) return;
  const uint8_t mask = uint8_t(1u << (bit % 8));
  flags[bit / 8] = on ? uint8_t(flags[bit / 8] | mask) : uint8_t(flags[bit / 8] & ~mask);
}

// The length of a V/Q value: the last byte when its length bit says it is shorter.
size_t VariableLength(const TDbfTable& table, int index, const uint8_t* p) {
  // LengthBit counts from 1, with 0 for a field that has no such bit. With the bit set in a field
  // of width 10 that holds "abc", the last byte is 3. The length is held to width - 1, since a
  // value marked as shorter cannot fill the field and a damaged last byte must not lead a reader
  // past it.
  const TFieldExtra& extra = table.FieldExtras[index];
  const size_t width = table.Fields[index].Width;
  if (extra.LengthBit != 0 && NullFlagBit(table, extra.LengthBit - 1u) && width > 0) {
    return p[width - 1] < width ? p[width - 1] : width - 1;
  }
  return width;
}

// Gregorian calendar <-> Julian day number.
int32_t JulianDay(int32_t year, int32_t month, int32_t day) {
  // The year is counted from March, so the leap day falls at its end and (153 * m + 2) / 5 gives
  // the days before month m. For 2000-01-01, a is 1, y is 6799 and m is 10; the sum is 1 + 306 +
  // 2481635 + 1699 - 67 + 16 - 32045 = 2451545.
  const int32_t a = (14 - month) / 12;
  const int32_t y = year + 4800 - a;
  const int32_t m = month + 12 * a - 3;
  return day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

// The inverse of JulianDay: b counts centuries, d the years within the century, and e the days
// since 1 March. For 2451545 they are 67, 99 and 306; m is then 10, which gives 1 January 2000.
// The work is done in int64, since 4 * a would overflow int32 for large day numbers.
void CalendarDate(int32_t julian_day, int32_t& year, int32_t& month, int32_t& day) {
  const int64_t a = int64_t(julian_day) + 32044;
  const int64_t b = (4 * a + 3) / 146097;
  const int64_t c = a - 146097 * b / 4;
  const int64_t d = (4 * c + 3) / 1461;
  const int64_t e = c - 1461 * d / 4;
  const int64_t m = (5 * e + 2) / 153;
  day = int32_t(e - (153 * m + 2) / 5 + 1);
  month = int32_t(m + 3 - 12 * (m / 10));
  year = int32_t(100 * b + d - 4800 + m / 10);
}

bool IsLeap(int32_t year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

// Years stop at 9999 because dates are written with four year digits. The month is tested before
// it indexes kDays.
bool IsRealDay(int32_t year, int32_t month, int32_t day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  return day <= kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
}

// Pads with zeros in front up to the width, so 7 at width 2 gives "07"; a longer number is written
// in full, not cut.
void AppendDigits(std::string& out, int64_t value, int width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (int pad = width - int(end - digits); pad > 0; --pad) out += '0';
  out.append(digits, end);
}

std::string DateTimeText(TDateTimeSlot value) {
  // Day 0 is how writers leave a date-time empty, whatever the milliseconds say.
  if (value.JulianDay <= 0) return {};
  int32_t year, month, day;
  CalendarDate(value.JulianDay, year, month, day);
  std::string text;
  AppendDigits(text, year, 4);
  text += '-';
  AppendDigits(text, month, 2);
  text += '-';
  AppendDigits(text, day, 2);
  // 3723004 ms gives "01:02:03.004"; the fraction is left out when it is zero, and ParseDateTime
  // reads both forms.
  const int64_t ms = value.Milliseconds;
  text += 'T';
  AppendDigits(text, ms / 3600000, 2);
  text += ':';
  AppendDigits(text, ms / 60000 % 60, 2);
  text += ':';
  AppendDigits(text, ms / 1000 % 60, 2);
  if (ms % 1000 != 0) {
    text += '.';
    AppendDigits(text, ms % 1000, 3);
  }
  return text;
}

// Takes exactly `count` digits, with no sign or blanks. A range that runs past the end of the text
// fails before any character is read, so callers may ask for one without testing the length. After
// a failure, `value` may hold the digits read so far.
bool ReadNumber(std::string_view text, size_t at, size_t count, int32_t& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD" or "YYYYMMDD", then optionally ("T" or " ") "HH:MM[:SS[.mmm]]".
bool ParseDateTime(std::string_view text, TDateTimeSlot& value, bool date_only) {
  int32_t year, month, day;
  size_t at;
  // The size test stands before text[4] and text[7] so that neither is read beyond a short text. A
  // text without both dashes must pass the eight-digit form below, where a dash is refused as no
  // digit.
  if (ReadNumber(text, 0, 4, year) && text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    if (!ReadNumber(text, 5, 2, month) || !ReadNumber(text, 8, 2, day)) return false;
    at = 10;
  } else if (ReadNumber(text, 0, 4, year) && ReadNumber(text, 4, 2, month) &&
             ReadNumber(text, 6, 2, day)) {
    at = 8;
  } else {
    return false;
  }
  if (!IsRealDay(year, month, day)) return false;
  // The slot is filled before the time of day is checked, so after a false result it may hold the
  // date alone and must not be used.
  value.JulianDay = JulianDay(year, month, day);
  value.Milliseconds = 0;
  if (at == text.size()) return true;
  if (date_only || (text[at] != 'T' && text[at] != ' ')) return false;
  // `at` is the index of the separator. In "T12:34" the hours start at at + 1, the colon is at at
  // + 3 and the minutes start at at + 4, which makes six characters to step over. Hours and
  // minutes are required once a separator is there.
  int32_t hours, minutes, seconds = 0, ms = 0;
  if (!ReadNumber(text, at + 1, 2, hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
      !ReadNumber(text, at + 4, 2, minutes)) {
    return false;
  }
  at += 6;
  if (at < text.size()) {
    if (text[at] != ':' || !ReadNumber(text, at + 1, 2, seconds)) return false;
    at += 3;
  }
  if (at < text.size()) {
    // A fraction must have exactly three digits and end the text; ".5" is refused and not read as
    // 500 ms.
    if (text[at] != '.' || !ReadNumber(text, at + 1, 3, ms) || at + 4 != text.size()) return false;
    at += 4;
  }
  if (at != text.size() || hours > 23 || minutes > 59 || seconds > 59) return false;
  value.Milliseconds = ((hours * 60 + minutes) * 60 + seconds) * 1000 + ms;
  return true;
}

// A decimal text with at most four decimals as units of 10^-4, exactly, within int64.
bool ParseCurrency(std::string_view text, int64_t& units) {
  // The digits are gathered as one whole number and then scaled by the decimals that are missing:
  // "12.5" gives 125 with one decimal, and three more factors of ten make 125000 units. No
  // floating point is involved, so no amount is rounded.
  size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative || (i < text.size() && text[i] == '+')) ++i;
  constexpr uint64_t kLimit = uint64_t(INT64_MAX) + 1;  // the magnitude of INT64_MIN
  uint64_t magnitude = 0;
  size_t digits = 0;
  int decimals = -1;  // -1: before the point
  for (; i < text.size(); ++i) {
    if (text[i] == '.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    if (text[i] < '0' || text[i] > '9') return false;
    if (decimals >= 0 && ++decimals > kCurrencyDecimals) return false;
    const uint64_t digit = uint64_t(text[i] - '0');
    // Tested before the multiplication: a magnitude that passes keeps magnitude * 10 + digit at or
    // below kLimit, so the unsigned sum cannot wrap.
    if (magnitude > (kLimit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
    ++digits;
  }
  // Refuses an empty text, a lone sign and a lone point, while "5." and ".5" pass.
  if (digits == 0) return false;
  for (int d = decimals < 0 ? 0 : decimals; d < kCurrencyDecimals; ++d) {
    if (magnitude > kLimit / 10) return false;
    magnitude *= 10;
  }
  // The negative range reaches one unit further than the positive one. The negation below is
  // unsigned, so the magnitude of INT64_MIN is converted without signed overflow.
  if (magnitude > (negative ? kLimit : kLimit - 1)) return false;
  units = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  return true;
}

// Writes four decimals even for whole amounts: 125000 gives "12.5000" and -5 gives "-0.0005". The
// sign is written apart from the digits, because a whole part of 0 would lose it.
std::string CurrencyText(int64_t units) {
  std::string text;
  // Negated as unsigned, since -units would overflow for INT64_MIN.
  uint64_t magnitude = units < 0 ? 0 - uint64_t(units) : uint64_t(units);
  if (units < 0) text += '-';
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, magnitude / kCurrencyScale).ptr;
  text.append(digits, end);
  text += '.';
  AppendDigits(text, int64_t(magnitude % kCurrencyScale), kCurrencyDecimals);
  return text;
}

// std::to_chars without a precision gives the shortest text that reads back as the same double,
// which fits easily in 32 characters.
std::string DoubleText(double value) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

// Zero bytes are trimmed at the end only, blanks at both ends. The result is a view into the
// caller's text and must not outlive it.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  return text;
}

std::string FieldContext(const TDbfTable& table, const TFieldDef& field) {
  return "field " + field.Name.str() + " in " + table.FileName.str();
}

// Replaces any earlier reason in FieldRefusal and returns false, so that a conversion can refuse
// and leave in one statement.
bool Refuse(const TDbfTable& table, const TFieldDef& field, const std::string& what,
            std::string_view text) {
  FieldRefusal = what + " \"" + std::string(text) + "\" for " + FieldContext(table, field);
  return false;
}

}  // namespace

// The high byte of the width is looked at before the type: a field wider than one byte can count
// needs the two-byte length of LongText whatever its type letter. V and Q slots have one byte more
// than the field, for the length in front. Types not handled here get their plain slot.
TBufferSlot ExtendedFieldSlot(const TDbfTable& table, int index) {
  const TFieldDef& field = table.Fields[index];
  if (table.FieldExtras[index].WidthHigh != 0) {
    return {uint16_t(kLongTextLengthBytes + FieldFullWidth(table, index)), TSlotKind::LongText};
  }
  switch (field.FieldType) {
    case 'I':
    case '+':
      return {kInt32SlotSize, TSlotKind::Int32};
    case 'Y':
      return {kInt64SlotSize, TSlotKind::Int64};
    case 'T':
    case '@':
      return {kDateTimeSlotSize, TSlotKind::DateTime};
    case 'B':
    case 'O':
      return {kDoubleSlotSize, TSlotKind::Double};
    case 'V':
    case 'Q':
      return {uint16_t(field.Width + 1), TSlotKind::Text};
    default:
      return PlainFieldSlot(field.FieldType, field.Width, field.Decimals);
  }
}

// A '+' field, and any integer of a dBASE 7 table, is stored high byte first with its sign bit
// flipped, so -2 is 7F FF FF FE. Other tables keep little-endian two's complement. EncodeInteger
// must make the same choice.
int32_t DecodeInteger(const TDbfTable& table, const TFieldDef& field, const uint8_t* p) {
  if (field.FieldType == '+' || IsDbase7(table)) return int32_t(GetBe32(p) ^ kSortableIntBias);
  return int32_t(GetLe32(p));
}

void EncodeInteger(const TDbfTable& table, const TFieldDef& field, int32_t value, uint8_t* p) {
  if (field.FieldType == '+' || IsDbase7(table)) {
    PutBe32(p, uint32_t(value) ^ kSortableIntBias);
  } else {
    PutLe32(p, uint32_t(value));
  }
}

double DecodeDouble(const TFieldDef& field, const uint8_t* p) {
  if (field.FieldType != 'O') return std::bit_cast<double>(GetLe64(p));
  // In an 'O' field positive numbers have the top bit set and negative ones have all bits
  // inverted, so the bytes sort in numeric order: 1.0 (3FF0...) is stored as BFF0... and -1.0
  // (BFF0...) as 400FFF....
  const uint64_t stored = GetBe64(p);
  // Eight zero bytes are a field that was never filled; inverted like a negative number they would
  // come out as a NaN.
  if (stored == 0) return 0.0;
  return std::bit_cast<double>((stored & kSortableDoubleBit) ? stored & ~kSortableDoubleBit
                                                              : ~stored);
}

void EncodeDouble(const TFieldDef& field, double value, uint8_t* p) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  if (field.FieldType != 'O') {
    PutLe64(p, bits);
  } else {
    // A negative number is inverted whole, so that a larger magnitude sorts lower; a positive one
    // only gains the top bit. Plain 0.0 is therefore stored with its top bit set and not as zero
    // bytes.
    PutBe64(p, (bits & kSortableDoubleBit) ? ~bits : bits | kSortableDoubleBit);
  }
}

TDateTimeSlot DecodeDateTime(const TFieldDef& field, const uint8_t* p) {
  // A field of blanks or zeros is empty. This has to be seen first, because eight blanks would
  // otherwise be decoded as a day number or a double.
  if (AllBytesAre(p, kDateTimeWidth, ' ', 0)) return {0, 0};
  if (field.FieldType == '@') {
    const double ms = std::bit_cast<double>(GetBe64(p));
    // Written as a negated range so that a NaN, which fails both comparisons, also reads as empty.
    // The upper bound keeps the day number well inside int32.
    if (!(ms >= 0 && ms < 4e14)) return {0, 0};
    const int64_t whole = int64_t(std::llround(ms));
    // A count of exactly one day of milliseconds falls on kJulianDayOfYearOne, hence the day
    // before it as the base. EncodeDateTime subtracts the same base.
    return {int32_t(whole / kMillisecondsPerDay + (kJulianDayOfYearOne - 1)),
            int32_t(whole % kMillisecondsPerDay)};
  }
  return {int32_t(GetLe32(p)), int32_t(GetLe32(p + 4))};
}

void EncodeDateTime(const TFieldDef& field, TDateTimeSlot value, uint8_t* p) {
  // For '@' an empty slot is stored as 0.0, which DecodeDateTime reads as empty; the formula would
  // turn day 0 into a large negative count.
  const bool empty = value.JulianDay == 0 && value.Milliseconds == 0;
  if (field.FieldType == '@') {
    const double ms =
        empty ? 0.0
              : double(int64_t(value.JulianDay - (kJulianDayOfYearOne - 1)) * kMillisecondsPerDay +
                       value.Milliseconds);
    PutBe64(p, std::bit_cast<uint64_t>(ms));
  } else {
    PutLe32(p, uint32_t(value.JulianDay));
    PutLe32(p + 4, uint32_t(value.Milliseconds));
  }
}

// Fills the whole slot in each kind handled here, so nothing of a previous record stays in it. A
// field that is null or not held by the image gives zero, an empty date-time or a text of length
// 0; long text gives its stored bytes, or blanks when the image does not hold it.
void ExtendedFieldToSlot(const TDbfTable& table, int index, uint8_t* slot) {
  const TFieldDef& field = table.Fields[index];
  const TBufferSlot layout = ExtendedFieldSlot(table, index);
  const uint8_t* p = FieldData(table, index);
  // Also true when there are no bytes, so the conditionals below that test `null` never read
  // through a null p.
  const bool null = p == nullptr || FieldValueIsNull(table, index);
  switch (layout.Kind) {
    case TSlotKind::LongText: {
      const uint32_t width = FieldFullWidth(table, index);
      // Long text has its full width as the length, trailing blanks included.
      PutLe16(slot, uint16_t(width));
      if (p != nullptr) {
        std::memcpy(slot + kLongTextLengthBytes, p, width);
      } else {
        std::memset(slot + kLongTextLengthBytes, ' ', width);
      }
      if (table.TextToAnsi != nullptr && !table.FieldExtras[index].Binary) {
        // The translation works on the copy in the slot; the record image keeps the table's own
        // characters.
        for (uint32_t i = 0; i < width; ++i) {
          slot[kLongTextLengthBytes + i] = table.TextToAnsi->Map[slot[kLongTextLengthBytes + i]];
        }
      }
      return;
    }
    case TSlotKind::Int32: {
      const int32_t value = null ? 0 : DecodeInteger(table, field, p);
      // Slots are copied with memcpy because they lie at byte offsets in the buffer and need not
      // be aligned for their type.
      std::memcpy(slot, &value, sizeof value);
      return;
    }
    case TSlotKind::Int64: {
      const int64_t value = null ? 0 : int64_t(GetLe64(p));
      std::memcpy(slot, &value, sizeof value);
      return;
    }
    case TSlotKind::Double: {
      const double value = null ? 0.0 : DecodeDouble(field, p);
      std::memcpy(slot, &value, sizeof value);
      return;
    }
    case TSlotKind::DateTime: {
      const TDateTimeSlot value = null ? TDateTimeSlot{0, 0} : DecodeDateTime(field, p);
      std::memcpy(slot, &value, sizeof value);
      return;
    }
    case TSlotKind::Text: {
      const size_t length = null ? 0 : VariableLength(table, index, p);
      slot[0] = uint8_t(length);
      if (length > 0) std::memcpy(slot + 1, p, length);
      if (field.FieldType == 'V' && table.TextToAnsi != nullptr &&
          !table.FieldExtras[index].Binary) {
        for (size_t i = 0; i < length; ++i) slot[1 + i] = table.TextToAnsi->Map[slot[1 + i]];
      }
      // VariableLength returns at most Width, so the count cannot go below zero. V is padded with
      // blanks as text, Q with zeros as bytes.
      std::memset(slot + 1 + length, field.FieldType == 'V' ? ' ' : 0, field.Width - length);
      return;
    }
    default:
      return;
  }
}

// The inverse of ExtendedFieldToSlot. It sets the length bit of V and Q values but leaves the null
// bit alone; ClearNullsOfSlotFields clears those bits for the fields a buffer supplies.
void SlotToExtendedField(TDbfTable& table, int index, const uint8_t* slot) {
  const TFieldDef& field = table.Fields[index];
  const TBufferSlot layout = ExtendedFieldSlot(table, index);
  uint8_t* p = FieldData(table, index);
  if (p == nullptr) return;
  switch (layout.Kind) {
    case TSlotKind::LongText: {
      const uint32_t width = FieldFullWidth(table, index);
      uint32_t length = GetLe16(slot);
      // The length comes from the caller's buffer and is cut to the field, so the copy stays
      // within the field and the padding count cannot go below zero.
      if (length > width) length = width;
      std::memcpy(p, slot + kLongTextLengthBytes, length);
      std::memset(p + length, ' ', width - length);
      if (table.AnsiToText != nullptr && !table.FieldExtras[index].Binary) {
        // Only the copied characters are translated; the padding stays as plain blanks.
        for (uint32_t i = 0; i < length; ++i) p[i] = table.AnsiToText->Map[p[i]];
      }
      return;
    }
    case TSlotKind::Int32: {
      int32_t value;
      std::memcpy(&value, slot, sizeof value);
      EncodeInteger(table, field, value, p);
      return;
    }
    case TSlotKind::Int64: {
      int64_t value;
      std::memcpy(&value, slot, sizeof value);
      PutLe64(p, uint64_t(value));
      return;
    }
    case TSlotKind::Double: {
      double value;
      std::memcpy(&value, slot, sizeof value);
      EncodeDouble(field, value, p);
      return;
    }
    case TSlotKind::DateTime: {
      TDateTimeSlot value;
      std::memcpy(&value, slot, sizeof value);
      EncodeDateTime(field, value, p);
      return;
    }
    case TSlotKind::Text: {
      const size_t width = field.Width;
      size_t length = slot[0] < width ? slot[0] : width;
      const TFieldExtra& extra = table.FieldExtras[index];
      // Shorter than the field: the length goes into the last byte, when there is a bit
      // to say so; without one the value is padded.
      const bool shorter = length < width && extra.LengthBit != 0;
      std::memcpy(p, slot + 1, length);
      std::memset(p + length, field.FieldType == 'V' ? ' ' : 0, width - length);
      if (field.FieldType == 'V' && table.AnsiToText != nullptr && !extra.Binary) {
        for (size_t i = 0; i < length; ++i) p[i] = table.AnsiToText->Map[p[i]];
      }
      // Written after the padding, which would otherwise overwrite it. The byte is free because a
      // shorter value has at most width - 1 characters: "abc" in width 10 becomes the three
      // letters, six blanks and a 3.
      if (shorter) p[width - 1] = uint8_t(length);
      // Written in both cases: a value that fills the field must clear the bit left by a shorter
      // one, or its last character would be read as a length.
      if (extra.LengthBit != 0) SetNullFlagBit(table, extra.LengthBit - 1u, shorter);
      return;
    }
    default:
      return;
  }
}

// The index is checked before the array is read, so a number outside the table's fields is simply
// not nullable. NullBit counts from 1, with 0 for none.
bool FieldIsNullable(const TDbfTable& table, int index) {
  return index >= 0 && index < table.FieldCount && table.FieldExtras[index].NullBit != 0;
}

bool FieldValueIsNull(const TDbfTable& table, int index) {
  return FieldIsNullable(table, index) &&
         NullFlagBit(table, table.FieldExtras[index].NullBit - 1u);
}

// Clearing the mark leaves the field's bytes as they are, so the caller has to store a value;
// setting it also wipes the old value from the record.
void SetFieldValueNull(TDbfTable& table, int index, bool null) {
  if (!FieldIsNullable(table, index)) return;
  SetNullFlagBit(table, table.FieldExtras[index].NullBit - 1u, null);
  if (!null) return;
  // A NULL field holds blanks (binary fields zeros), as its writers leave it.
  uint8_t* p = FieldData(table, index);
  if (p == nullptr) return;
  const bool text = table.Fields[index].FieldType == 'C' || table.Fields[index].FieldType == 'V' ||
                    table.Fields[index].FieldType == 'N' || table.Fields[index].FieldType == 'F' ||
                    table.Fields[index].FieldType == 'D' || table.Fields[index].FieldType == 'L';
  std::memset(p, text ? ' ' : 0, FieldFullWidth(table, index));
}

void ClearNullsOfSlotFields(TDbfTable& table) {
  if (table.NullFlagsField < 0) return;
  for (int i = 0; i < table.FieldCount; ++i) {
    // A field without a slot gets no value from the buffer, so its null mark must stay as it is.
    if (table.FieldExtras[i].NullBit != 0 && FieldSlot(table, i).Size > 0) {
      SetNullFlagBit(table, table.FieldExtras[i].NullBit - 1u, false);
    }
  }
}

// '+' counts only in a dBASE 7 table. For 'I' the masked flags are compared with the whole
// constant, so that a field with only some of its bits set does not pass.
bool IsAutoIncrementField(const TDbfTable& table, int index) {
  const TFieldDef& field = table.Fields[index];
  if (field.FieldType == '+') return IsDbase7Table(table);
  return field.FieldType == 'I' &&
         (table.FieldExtras[index].Flags & kFieldFlagAutoIncrement) == kFieldFlagAutoIncrement;
}

// Gives each autoincrement field of the record image its next value and moves the counter in the
// file on: with 7 in the descriptor and a step of 1, the record gets 7 and the file 8. The counter
// is read from the file each time, not from memory. An I/O error is reported and ends the loop
// with false.
bool TakeAutoIncrementCounters(TDbfTable& table) {
  if (table.IsVirtual) return true;
  const TDescriptorLayout& layout = DescriptorLayout(false, IsDbase7Table(table));
  // A negative position means this descriptor layout keeps no counter, so there is nothing to
  // take.
  if (layout.AutoNext < 0) return true;
  for (int i = 0; i < table.FieldCount; ++i) {
    if (!IsAutoIncrementField(table, i)) continue;
    uint8_t* p = FieldData(table, i);
    if (p == nullptr) continue;
    // The descriptor of field i: _NullFlags and the fields before it come in file order.
    const int64_t at = int64_t(layout.First) + int64_t(i) * layout.Size;
    uint8_t descriptor[kDbase7DescriptorSize];
    SeekFile(table.File, at);
    // Each file operation runs only when the status before it was 0, so a failed seek or read can
    // never be followed by a write at the wrong place or of unread bytes.
    uint16_t status = IOResult();
    if (status == 0) {
      BlockRead(table.File, descriptor, uint32_t(layout.Size));
      status = IOResult();
    }
    if (status == 0) {
      const int32_t next = int32_t(GetLe32(descriptor + layout.AutoNext));
      // A layout without a step, and a stored step of 0, both count as 1; otherwise the next
      // record would get the same number again.
      const uint8_t step = layout.AutoStep >= 0 ? descriptor[layout.AutoStep] : uint8_t(1);
      EncodeInteger(table, table.Fields[i], next, p);
      PutLe32(descriptor + layout.AutoNext, uint32_t(next) + (step != 0 ? step : 1u));
      // Only the counter's four bytes are written back, not the descriptor around them.
      SeekFile(table.File, at + layout.AutoNext);
      status = IOResult();
      if (status == 0) {
        BlockWrite(table.File, descriptor + layout.AutoNext, 4);
        status = IOResult();
      }
    }
    if (status != 0) {
      ReportError(status, "Autoincrement counter of " + FieldContext(table, table.Fields[i]) +
                              " [Append]");
      return false;
    }
    // The field now has a value, so a null mark left in the image must not hide it.
    if (table.FieldExtras[i].NullBit != 0) {
      SetNullFlagBit(table, table.FieldExtras[i].NullBit - 1u, false);
    }
  }
  return true;
}

// The code page of the characters in the record image as the UTF-8 conversions see them: the
// table's declared one, unless the table is OEM-translated or declares none, when the user's ANSI
// page applies.
uint16_t ImageCodePage(const TDbfTable& table) {
  if (table.OemTranslate || table.CodePage == 0) return UserAnsiCodePage();
  return table.CodePage;
}

// Binary fields pass unchanged. For a UTF-8 host the bytes go straight from ImageCodePage and the
// TextToAnsi map is not used; for any other host the map, when there is one, is applied byte by
// byte.
std::string TableTextToHost(const TDbfTable& table, int index, const uint8_t* data,
                            size_t length) {
  std::string out;
  if (table.FieldExtras[index].Binary) {
    out.assign(reinterpret_cast<const char*>(data), length);
  } else if (HostText == kHostTextUtf8) {
    AppendAsUtf8(ImageCodePage(table), data, length, out);
  } else {
    out.assign(reinterpret_cast<const char*>(data), length);
    if (table.TextToAnsi != nullptr) {
      for (char& c : out) c = char(table.TextToAnsi->Map[uint8_t(c)]);
    }
  }
  return out;
}

// The way back from TableTextToHost. Only the UTF-8 path can fail, on a character the code page
// lacks or on malformed UTF-8; the reason is then in FieldRefusal and `out` must not be used.
bool ConvertHostText(const TDbfTable& table, int index, std::string_view text,
                     std::string& out) {
  out.clear();
  if (table.FieldExtras[index].Binary) {
    out.assign(text);
    return true;
  }
  if (HostText != kHostTextUtf8) {
    out.assign(text);
    if (table.AnsiToText != nullptr) {
      for (char& c : out) c = char(table.AnsiToText->Map[uint8_t(c)]);
    }
    return true;
  }
  char32_t unmappable = 0;
  if (Utf8ToCodePage(ImageCodePage(table), text, out, unmappable)) return true;
  const std::string shown =
      unmappable == 0xFFFD ? std::string("(no UTF-8)") : CharacterAsUtf8(unmappable);
  // "U+" and at most eight hexadecimal digits need 11 bytes with the final zero.
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", unsigned(unmappable));
  FieldRefusal = "Character \"" + shown + "\" (" + std::string(code) +
                 ") has no place in code page " + std::to_string(ImageCodePage(table)) + " of " +
                 FieldContext(table, table.Fields[index]);
  return false;
}

// ConvertHostText with the failure reported; `context` is added to the end of the message.
bool HostTextToTable(const TDbfTable& table, int index, std::string_view text, std::string& out,
                     const std::string& context) {
  if (ConvertHostText(table, index, text, out)) return true;
  ReportError(kDataInvalid, FieldRefusal + " " + context);
  return false;
}

// A null field and one the image does not hold both give an empty text, so a caller that must tell
// null from blank has to ask FieldValueIsNull.
std::string FieldValueText(const TDbfTable& table, int index) {
  const TFieldDef& field = table.Fields[index];
  const uint8_t* p = FieldData(table, index);
  if (p == nullptr || FieldValueIsNull(table, index)) return {};
  const uint32_t width = FieldFullWidth(table, index);
  const std::string_view raw(reinterpret_cast<const char*>(p), width);
  switch (field.FieldType) {
    case 'C':
      // Character fields keep their trailing blanks; numbers and dates below are trimmed.
      return TableTextToHost(table, index, p, width);
    case 'V':
      return TableTextToHost(table, index, p, VariableLength(table, index, p));
    case 'Q':
      return std::string(raw.substr(0, VariableLength(table, index, p)));
    case 'M':
      // Visual FoxPro keeps the block number as 4 binary bytes.
      if (width == 4) return std::to_string(GetLe32(p));
      return std::string(TrimBlanks(raw));
    case 'N':
    case 'F':
      return std::string(TrimBlanks(raw));
    case 'D': {
      const std::string_view date = TrimBlanks(raw);
      return std::string(date);
    }
    case 'L': {
      // Any other character, such as a blank or '?', means not yet known and gives an empty text,
      // which StoreText turns back into a blank.
      const char c = width > 0 ? raw[0] : ' ';
      if (c == 'T' || c == 't' || c == 'Y' || c == 'y') return "T";
      if (c == 'F' || c == 'f' || c == 'N' || c == 'n') return "F";
      return {};
    }
    case 'I':
    case '+':
      return std::to_string(DecodeInteger(table, field, p));
    case 'Y':
      return CurrencyText(int64_t(GetLe64(p)));
    case 'B':
    case 'O':
      return DoubleText(DecodeDouble(field, p));
    case 'T':
    case '@':
      return DateTimeText(DecodeDateTime(field, p));
    default:
      return std::string(raw);  // _NullFlags and fields kept as bytes
  }
}

// Reports a refusal itself, while StoreFieldValueText only returns the code and leaves the reason
// in FieldRefusal.
bool PutFieldValueText(TDbfTable& table, int index, std::string_view text) {
  if (StoreFieldValueText(table, index, text) == 0) return true;
  ReportError(kDataInvalid, FieldRefusal + " [FieldPut]");
  return false;
}

// The conversion itself: false with the reason in FieldRefusal.
static bool StoreText(TDbfTable& table, int index, std::string_view text);

uint16_t StoreFieldValueText(TDbfTable& table, int index, std::string_view text) {
  return StoreText(table, index, text) ? 0 : kDataInvalid;
}

// Each case checks its text completely before it touches the record, so a refused value leaves the
// field and its null mark as they were. FieldValueText's output for a value of the matching type
// is among the accepted forms.
static bool StoreText(TDbfTable& table, int index, std::string_view text) {
  const TFieldDef& field = table.Fields[index];
  uint8_t* p = FieldData(table, index);
  if (p == nullptr) return Refuse(table, field, "No room in the record for", text);
  const uint32_t width = FieldFullWidth(table, index);
  const TFieldExtra extra = table.FieldExtras[index];
  const std::string_view trimmed = TrimBlanks(text);
  switch (field.FieldType) {
    case 'C':
    case 'V':
    case 'Q': {
      std::string bytes;
      // Q holds raw bytes, so no code page is applied. C, V and Q take the text as given, not the
      // trimmed one, since blanks may belong to the value.
      if (field.FieldType == 'Q') {
        bytes.assign(text);
      } else if (!ConvertHostText(table, index, text, bytes)) {
        return false;
      }
      if (field.FieldType == 'C') {
        // Trailing blanks are the field's padding: only text beyond them is too long.
        while (bytes.size() > width && bytes.back() == ' ') bytes.pop_back();
        if (bytes.size() > width) return Refuse(table, field, "Text longer than the field", text);
        std::memcpy(p, bytes.data(), bytes.size());
        std::memset(p + bytes.size(), ' ', width - bytes.size());
        break;
      }
      // Without a length bit a short value is only padded, and it reads back at the full width.
      const bool shorter = bytes.size() < width && extra.LengthBit != 0;
      if (bytes.size() > width) return Refuse(table, field, "Text longer than the field", text);
      std::memcpy(p, bytes.data(), bytes.size());
      std::memset(p + bytes.size(), field.FieldType == 'V' ? ' ' : 0, width - bytes.size());
      if (shorter) p[width - 1] = uint8_t(bytes.size());
      if (extra.LengthBit != 0) SetNullFlagBit(table, extra.LengthBit - 1u, shorter);
      break;
    }
    case 'N':
    case 'F': {
      char out[256];
      // Empty text makes a number blank, which is not the same as storing 0.
      if (trimmed.empty()) {
        std::memset(p, ' ', width);
        break;
      }
      double value = 0;
      const auto result = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
      // The whole text must be used up, so "12abc" is refused. std::from_chars also accepts "inf"
      // and "nan", which have no digits to store, hence the isfinite test.
      if (result.ec != std::errc() || result.ptr != trimmed.data() + trimmed.size() ||
          !std::isfinite(value)) {
        return Refuse(table, field, "No number", text);
      }
      FormatFixedPoint(value, field.Decimals, out, width);
      // A '*' in front marks a value that does not fit the width. The text is made in `out` first,
      // so the field keeps its old content when this happens.
      if (out[0] == '*') return Refuse(table, field, "Number too large for the field", text);
      std::memcpy(p, out, width);
      break;
    }
    case 'D': {
      if (trimmed.empty()) {
        std::memset(p, ' ', width);
        break;
      }
      TDateTimeSlot value;
      if (!ParseDateTime(trimmed, value, true)) return Refuse(table, field, "Invalid date", text);
      int32_t year, month, day;
      // The date goes through the day number and is written anew, so both accepted forms are
      // stored alike: "2024-03-05" and "20240305" both become 20240305.
      CalendarDate(value.JulianDay, year, month, day);
      std::string stored;
      AppendDigits(stored, year, 4);
      AppendDigits(stored, month, 2);
      AppendDigits(stored, day, 2);
      const size_t copied = stored.size() < width ? stored.size() : width;
      std::memcpy(p, stored.data(), copied);
      std::memset(p + copied, ' ', width - copied);
      break;
    }
    case 'L': {
      char c = ' ';
      if (trimmed == "T" || trimmed == "t" || trimmed == "Y" || trimmed == "y" ||
          trimmed == "true" || trimmed == "1") {
        c = 'T';
      } else if (trimmed == "F" || trimmed == "f" || trimmed == "N" || trimmed == "n" ||
                 trimmed == "false" || trimmed == "0") {
        c = 'F';
      } else if (!trimmed.empty() && trimmed != "?") {
        return Refuse(table, field, "No logical value", text);
      }
      if (width > 0) p[0] = uint8_t(c);
      break;
    }
    case 'I':
    case '+': {
      int32_t value = 0;
      const auto result = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
      // Empty text is refused here, unlike for N and F: a binary integer has no blank form, and
      // SetFieldValueNull is the way to leave a nullable one without a value.
      if (trimmed.empty() || result.ec != std::errc() ||
          result.ptr != trimmed.data() + trimmed.size()) {
        return Refuse(table, field, "No 32-bit integer", text);
      }
      EncodeInteger(table, field, value, p);
      break;
    }
    case 'Y': {
      int64_t units = 0;
      // More than four decimals are refused, not rounded.
      if (!ParseCurrency(trimmed, units)) return Refuse(table, field, "No currency amount", text);
      PutLe64(p, uint64_t(units));
      break;
    }
    case 'B':
    case 'O': {
      double value = 0;
      const auto result = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
      if (trimmed.empty() || result.ec != std::errc() ||
          result.ptr != trimmed.data() + trimmed.size()) {
        return Refuse(table, field, "No number", text);
      }
      EncodeDouble(field, value, p);
      break;
    }
    case 'T':
    case '@': {
      TDateTimeSlot value{0, 0};
      // Empty text keeps the slot at {0, 0}, which EncodeDateTime stores as an empty date-time.
      if (!trimmed.empty() && !ParseDateTime(trimmed, value, false)) {
        return Refuse(table, field, "Invalid date-time", text);
      }
      EncodeDateTime(field, value, p);
      break;
    }
    default:
      return Refuse(table, field, "No text form for the field type of", text);
  }
  // Reached only after a successful store, since a refusal returns earlier; without it the new
  // value would still read as null.
  if (extra.NullBit != 0) SetNullFlagBit(table, extra.NullBit - 1u, false);
  return true;
}

}  // namespace zorva
