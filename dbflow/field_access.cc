/*
 * Converts field values between text and the bytes of the record image. Reads go through
 * FieldTextOf. Writes go through PutFieldText, which for the plain types builds the stored form in
 * a local buffer and copies it into the image only when the conversion returned 0. FieldPut then
 * marks the field in a per-area entry and refreshes that field's slot of the typed buffer. The
 * marks tell a later store which fields to take from the image instead of from their slots; they
 * hold only while area and current record still match, and ForgetFieldPuts drops them.
 */
#include "dbflow/field_access.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <limits>
#include <vector>

#include "dbf4/field_types.h"
#include "dbf4/fields.h"
#include "dbf4/memo.h"
#include "dbf4/number_text.h"
#include "dbflow/command_steps.h"
#include "support/dates.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/settings.h"
#include "support/strings.h"

namespace zorva {

namespace {

// PutFieldText's stack buffer has this size and the converters fill field.Width bytes of it, so a
// field's width must not exceed it.
constexpr size_t kLongestField = 255;
constexpr size_t kStoredDateLength = 8;
constexpr size_t kLongestDateText = 10;
// Refused text is quoted in the context up to this length.
constexpr size_t kQuotedTextLimit = 64;

// The fields FieldPut has changed in an area's image, with the record they belong to.
struct TFieldPuts {
  // Null means the entry is unused; FieldPutMarkedAreas counts the entries where it is set.
  const TWorkArea* Area = nullptr;
  int32_t Record = 0;
  // Bit i stands for the 0-based field i, while FieldPut takes 1-based numbers.
  std::bitset<256> Fields;
};
// Indexed directly by area number, hence the extra element; entry 0 also serves when CurrentArea
// is above MaxWorkArea.
std::array<TFieldPuts, MaxWorkArea + 1> field_puts;

// The marks of the current area, kept under its number.
TFieldPuts& CurrentPuts() { return field_puts[CurrentArea <= MaxWorkArea ? CurrentArea : 0]; }

// The field's bytes inside the image: [first, end).
void FieldSpan(const TDbfTable& table, const TFieldDef& field, size_t& first, size_t& end) {
  // Without an image the length is 0, both ends clamp to 0 and callers copy nothing. With a
  // 100-byte record, a field at offset 95 of width 10 gives [95, 100).
  const size_t length = table.RecordImage != nullptr ? table.RecordLength : 0;
  first = std::min<size_t>(field.Offset, length);
  end = std::min<size_t>(size_t(field.Offset) + field.Width, length);
}

// The 0-based number of `field` in the table's fields, or -1 for a field of elsewhere.
int FieldIndexOf(const TDbfTable& table, const TFieldDef& field) {
  // Identity is by address, not by name: a copied descriptor yields -1, and the callers then skip
  // the extended types, NULL handling and code-page conversion.
  if (table.Fields == nullptr || &field < table.Fields || &field >= table.Fields + table.FieldCount) {
    return -1;
  }
  return int(&field - table.Fields);
}

// Reports 220 unless n numbers a field of the current area's table.
const TFieldDef* FieldNumbered(int n, const char* command) {
  // Relies on an open area, so callers run NoDatabaseInUse first.
  const TDbfTable& table = CurrentWorkArea()->Table;
  const int count = table.Fields != nullptr ? table.FieldCount : 0;
  if (n >= 1 && n <= count) return &table.Fields[n - 1];
  ReportError(kInvalidParameter, "Invalid field number = " + IntToText(n) + " (" +
                                     table.FileName.str() + ")  [" + command + "]");
  return nullptr;
}

// A decimal number as a field may hold it: a sign, digits with one optional point, an
// optional exponent; at least one digit before the exponent.
bool IsNumberText(std::string_view text) {
  // One pass from left to right: "-1.5e3", "5." and ".5" pass, while ".", "1e" and "1e+" do not.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Anything left over refuses the text, such as "12 3" or "1.2.3".
  return i == text.size();
}

uint16_t NumberToStored(const TFieldDef& field, std::string_view text, char* out) {
  const std::string_view number = TrimBlankLikeBoth(text);
  // Blank text keeps this 0 and is stored as a formatted zero, not as blanks.
  double value = 0;
  if (!number.empty()) {
    if (!IsNumberText(number)) return kInvalidNumericFormat;
    value = ParseDecimalDouble(number);
  }
  FormatFixedPoint(value, field.Decimals, out, field.Width);
  // A starred field would lose the value: refuse it rather than store the stars.
  if (field.Width > 0 && out[0] == '*') return kInvalidNumericFormat;
  return 0;
}

uint16_t DateToStored(const TFieldDef& field, std::string_view text, char* out) {
  // Filled first, so the early returns with 0 below store a blank date and bytes past the eighth
  // stay blank in a wider field.
  std::memset(out, ' ', field.Width);
  const std::string_view date = TrimBlankLikeBoth(text);
  // The text was trimmed, so the blank picture is trimmed too before the two are compared.
  if (date.empty() || date == TrimBlankLikeBoth(DatePicture(DateFormat).view())) return 0;
  if (date.size() > kLongestDateText) return kDataInvalid;
  TDateText checked(date);
  if (!CheckDateText(checked)) return kDataInvalid;
  TDateText american(date);
  FormatToAmerican(american);
  const std::string month_first = american.str();  // MM/DD/YY or MM/DD/YYYY
  if (american == DatePicture(0)) return 0;
  if (month_first.size() < 8) return kDataInvalid;
  // The American form has its year from position 6: "03/15/1998" gives "1998", then "03" and "15",
  // stored as "19980315". A two-digit year first gets its century from CenturyDigits.
  std::string year = month_first.substr(6);
  if (year.size() == 2) year = CenturyDigits(year).str() + year;
  const std::string stored = year + month_first.substr(0, 2) + month_first.substr(3, 2);
  // Catches a year that is neither two nor four digits long; three digits would give seven
  // characters.
  if (stored.size() != kStoredDateLength) return kDataInvalid;
  std::memcpy(out, stored.data(), std::min<size_t>(stored.size(), field.Width));
  return 0;
}

// The letter is kept as given, only in upper case: "y" is stored as Y, not as T, and ".t." as T.
uint16_t LogicalToStored(const TFieldDef& field, std::string_view text, char* out) {
  std::memset(out, ' ', field.Width);
  std::string_view value = TrimBlankLikeBoth(text);
  // Only the three-character form loses its points; ". ." leaves a blank that was not trimmed away
  // and is refused below.
  if (value.size() == 3 && value.front() == '.' && value.back() == '.') value = value.substr(1, 1);
  if (value.empty()) return 0;
  if (value.size() != 1) return kDataInvalid;
  const char c = UpperChar(value[0]);
  if (c != 'T' && c != 'F' && c != 'Y' && c != 'N' && c != '?') return kDataInvalid;
  if (field.Width > 0) out[0] = c;
  return 0;
}

uint16_t MemoBlockToStored(const TDbfTable& table, const TFieldDef& field, std::string_view text,
                           char* out) {
  std::memset(out, ' ', field.Width);
  const std::string_view digits = TrimBlankLikeBoth(text);
  if (digits.empty()) return 0;
  // Wider than the result and checked after each digit, so a long run of digits is refused before
  // it can overflow: 2147483647 passes, 2147483648 does not.
  int64_t block = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kInvalidNumericFormat;
    block = block * 10 + (c - '0');
    if (block > std::numeric_limits<int32_t>::max()) return kInvalidNumericFormat;
  }
  MemoBlockToField(table, field, int32_t(block), out, field.Width);  // binary in Visual FoxPro
  return 0;
}

}  // namespace

std::string FieldTextOf(const TDbfTable& table, const TFieldDef& field) {
  // The types beyond the plain ones, NULL values, and character text in the host's text.
  const int index = FieldIndexOf(table, field);
  if (index >= 0 && (IsExtendedField(table, index) || FieldValueIsNull(table, index))) {
    return FieldValueText(table, index);
  }
  size_t first = 0, end = 0;
  FieldSpan(table, field, first, end);
  // Starts as blanks, so any part of the field outside the image reads as blanks and the result
  // has the field's full width.
  std::string text(field.Width, ' ');
  if (end > first) std::memcpy(text.data(), table.RecordImage + first, end - first);
  if (index >= 0 && field.FieldType == 'C') {
    return TableTextToHost(table, index, reinterpret_cast<const uint8_t*>(text.data()),
                           text.size());
  }
  return text;
}

uint16_t PutFieldText(TDbfTable& table, const TFieldDef& field, std::string_view text) {
  const int index = FieldIndexOf(table, field);
  // Extended types are finished here; the switch and the NULL reset below do not apply to them.
  if (index >= 0 && IsExtendedField(table, index)) return StoreFieldValueText(table, index, text);
  // Character text from the host's text into the table's code page; a character the page
  // cannot hold is refused (FieldRefusal names it), never stored as '?'.
  std::string table_text;
  if (index >= 0 && field.FieldType == 'C') {
    if (!ConvertHostText(table, index, text, table_text)) return kDataInvalid;
    // The view now points into table_text, which is declared outside this block so that it lives
    // until the switch has copied from it.
    text = table_text;
  }
  char stored[kLongestField];
  uint16_t status = 0;
  switch (field.FieldType) {
    case 'N':
    case 'F':
      status = NumberToStored(field, text, stored);
      break;
    case 'D':
      status = DateToStored(field, text, stored);
      break;
    case 'L':
      status = LogicalToStored(field, text, stored);
      break;
    case 'M':
      status = MemoBlockToStored(table, field, text, stored);
      break;
    default: {
      // In a field of width 5, "abc" is stored as "abc" and two blanks, and "abcdef" is cut to
      // "abcde".
      const size_t length = std::min<size_t>(text.size(), field.Width);
      std::memcpy(stored, text.data(), length);
      std::memset(stored + length, ' ', field.Width - length);
      break;
    }
  }
  // A refusal leaves before the image is touched, so the old value survives.
  if (status != 0) return status;
  size_t first = 0, end = 0;
  FieldSpan(table, field, first, end);
  if (end > first) std::memcpy(table.RecordImage + first, stored, end - first);
  if (index >= 0) SetFieldValueNull(table, index, false);  // a value stored is not NULL
  return 0;
}

uint8_t FieldCount() {
  if (NoDatabaseInUse("FieldCount")) return 0;
  const TDbfTable& table = CurrentWorkArea()->Table;
  return table.Fields != nullptr ? table.FieldCount : 0;
}

std::string FieldName(int n) {
  DbStatus = 0;
  if (NoDatabaseInUse("FieldName")) return {};
  const TFieldDef* field = FieldNumbered(n, "FieldName");
  return field != nullptr ? field->Name.str() : std::string();
}

int FieldPos(std::string_view name) {
  DbStatus = 0;
  if (NoDatabaseInUse("FieldPos")) return 0;
  const TDbfTable& table = CurrentWorkArea()->Table;
  if (table.Fields == nullptr) return 0;
  // The whole name must match, blanks included; with duplicate names the first field wins.
  const std::string wanted = UpperText(name);
  for (int i = 0; i < table.FieldCount; ++i) {
    if (UpperText(table.Fields[i].Name.view()) == wanted) return i + 1;
  }
  return 0;
}

std::string FieldGet(int n) {
  DbStatus = 0;
  if (NoDatabaseInUse("FieldGet")) return {};
  const TFieldDef* field = FieldNumbered(n, "FieldGet");
  if (field == nullptr) return {};
  return FieldTextOf(CurrentWorkArea()->Table, *field);
}

void FieldPut(int n, std::string_view text) {
  DbStatus = 0;
  if (NoDatabaseInUse("FieldPut")) return;
  const TFieldDef* field = FieldNumbered(n, "FieldPut");
  if (field == nullptr) return;
  TWorkArea& area = *CurrentWorkArea();
  TDbfTable& table = area.Table;
  // Emptied first, because a non-empty text after the call is what shows that the refusal has its
  // own wording.
  FieldRefusal.clear();
  if (const uint16_t status = PutFieldText(table, *field, text)) {
    // The new types and the code page say why in words of their own.
    if (!FieldRefusal.empty()) {
      ReportError(status, FieldRefusal + " [FieldPut]");
      return;
    }
    const std::string_view quoted = text.substr(0, kQuotedTextLimit);
    ReportError(status, "Field " + field->Name.str() + " = \"" + std::string(quoted) + "\" (" +
                            table.FileName.str() + ")  [FieldPut]");
    return;
  }
  TFieldPuts& puts = CurrentPuts();
  // Must run before Area is set below: only an entry going from unused to used is counted, which
  // ForgetFieldPuts later takes back once.
  if (puts.Area == nullptr) ++FieldPutMarkedAreas;
  // Marks of another area or record are dropped here: after a put in record 5 and a move to record
  // 6, the next put leaves only its own mark.
  if (puts.Area != &area || puts.Record != table.CurrentRecord) {
    puts.Area = &area;
    puts.Record = table.CurrentRecord;
    puts.Fields.reset();
  }
  puts.Fields.set(size_t(n - 1));

  // Only this field's slot follows the image: the caller's other slots may hold changes
  // of their own that are not written yet.
  if (table.IsVirtual || area.Buffer == nullptr || area.BufferSize == 0) return;
  // The whole record is converted into a scratch buffer, from which just one slot is taken.
  std::vector<uint8_t> slots(area.BufferSize);
  RecordToBuffer(table, slots.data());
  // Byte 0 lies before the first field's slot. With slots of 11 and 4 bytes, the third field
  // starts at 1 + 11 + 4 = 16.
  size_t slot = 1;
  for (int i = 0; i < n - 1; ++i) slot += FieldSlot(table, i).Size;
  const size_t size = FieldSlot(table, n - 1).Size;
  // A slot that does not fit whole into the caller's buffer is not copied.
  if (slot + size <= area.BufferSize) {
    std::memcpy(static_cast<uint8_t*>(area.Buffer) + slot, slots.data() + slot, size);
  }
}

bool FieldPutInImage(const TWorkArea& area, int index) {
  const TFieldPuts& puts = CurrentPuts();
  return puts.Area == &area && puts.Record == area.Table.CurrentRecord && index >= 0 &&
         index < 256 && puts.Fields.test(size_t(index));
}

void ForgetFieldPuts(const TWorkArea& area) {
  TFieldPuts& puts = CurrentPuts();
  // An entry that belongs to another area stays, which keeps FieldPutMarkedAreas in step with the
  // entries in use.
  if (puts.Area == &area) {
    puts = TFieldPuts{};
    --FieldPutMarkedAreas;
  }
}

bool StoreBufferKeepingFieldPuts(TWorkArea& area) {
  const TFieldPuts& puts = CurrentPuts();
  TDbfTable& table = area.Table;
  // With no marks for this very record there is nothing to preserve, and the plain store's own
  // answer is returned.
  if (puts.Area != &area || puts.Record != table.CurrentRecord || puts.Fields.none() ||
      table.RecordImage == nullptr) {
    return StoreAreaBuffer();
  }
  // Copied before StoreAreaBuffer writes the slots over the image; the marked fields are restored
  // from this copy.
  const std::vector<uint8_t> image(table.RecordImage, table.RecordImage + table.RecordLength);
  StoreAreaBuffer();
  // After a failed store the marked fields are not put back; the caller finds the reason in
  // DbStatus.
  if (DbStatus != 0) return false;
  for (int i = 0; i < table.FieldCount && i < 256; ++i) {
    if (!puts.Fields.test(size_t(i))) continue;
    size_t first = 0, end = 0;
    FieldSpan(table, table.Fields[i], first, end);
    std::memcpy(table.RecordImage + first, image.data() + first, end - first);
  }
  // False on success too: a restored field's bytes may differ from what its slot holds, so the
  // buffer cannot be taken as equal to the image.
  return false;
}

}  // namespace zorva
