#include "dbf4/fields.h"

#include <cstring>
#include <string>
#include <string_view>

#include "dbf4/field_plan.h"
#include "dbf4/field_types.h"
#include "dbf4/memo.h"
#include "dbf4/number_text.h"
#include "dbf4/read_plan.h"
#include "support/code_pages.h"
#include "support/dates.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/settings.h"

namespace zorva {

namespace {

constexpr char kDeletedMark = '*';
constexpr char kNotDeletedMark = ' ';
constexpr size_t kDoubleSlot = kDoubleSlotSize;
constexpr size_t kInt32Slot = kInt32SlotSize;
constexpr size_t kBooleanSlot = kBooleanSlotSize;
constexpr size_t kStoredDateLength = 8;  // YYYYMMDD
constexpr size_t kDateTextCapacity = 10;
constexpr size_t kLongestField = 255;

// The part of a field that lies inside the record image. A descriptor read from a file may
// claim more field bytes than its record length holds; the bytes beyond are treated as
// blanks when read and are not written.
struct FieldBytes {
  uint8_t* data;
  size_t present;  // bytes of the field inside the record
  size_t width;    // the field's declared width
};

FieldBytes BytesOf(const TDbfTable& table, const TFieldDef& field) {
  size_t present = 0;
  if (table.RecordImage != nullptr && field.Offset < table.RecordLength) {
    const size_t room = size_t(table.RecordLength) - field.Offset;
    present = field.Width < room ? field.Width : room;
  }
  return {present > 0 ? table.RecordImage + field.Offset : nullptr, present, field.Width};
}

bool IsComplete(const FieldBytes& bytes) { return bytes.data != nullptr && bytes.present == bytes.width; }

// The field text, blanks standing in for bytes outside the record.
std::string_view FieldText(const FieldBytes& bytes, char* scratch) {
  if (IsComplete(bytes)) return {reinterpret_cast<const char*>(bytes.data), bytes.width};
  if (bytes.present > 0) std::memcpy(scratch, bytes.data, bytes.present);
  std::memset(scratch + bytes.present, ' ', bytes.width - bytes.present);
  return {scratch, bytes.width};
}

void FinishWrite(const FieldBytes& bytes, const char* target) {
  if (!IsComplete(bytes) && bytes.present > 0) {
    std::memcpy(bytes.data, target, bytes.present);
  }
}

// The field inside the record, or null when it does not lie wholly inside it (the slow,
// padded path above then serves it). Tables that were opened or created always fit.
uint8_t* WholeField(const TDbfTable& table, const TFieldDef& field) {
  return table.RecordImage != nullptr &&
                 size_t(field.Offset) + field.Width <= table.RecordLength
             ? table.RecordImage + field.Offset
             : nullptr;
}

// A text field between the file's code page and the user's ANSI page, in place; binary
// character fields keep their bytes.
[[gnu::noinline]] void TranslateText(const TCodePageTable& map, const TFieldExtra& extra,
                                     uint8_t* text, size_t length) {
  if (extra.Binary) return;
  for (size_t i = 0; i < length; ++i) text[i] = map.Map[text[i]];
}

// The extended types, kept out of line so that the loops over the plain fields stay as
// small as they were. Each returns the slot after the field's.
[[gnu::noinline, gnu::cold]] uint8_t* ReadExtendedSlot(const TDbfTable& table, int index,
                                                       uint8_t* slot) {
  ExtendedFieldToSlot(table, index, slot);
  return slot + ExtendedFieldSlot(table, index).Size;
}

[[gnu::noinline, gnu::cold]] const uint8_t* StoreExtendedSlot(TDbfTable& table, int index,
                                                              const uint8_t* slot) {
  SlotToExtendedField(table, index, slot);
  return slot + ExtendedFieldSlot(table, index).Size;
}

[[gnu::noinline, gnu::cold]] void FinishExtendedRecord(TDbfTable& table) {
  ClearNullsOfSlotFields(table);
}

size_t DateSlotCapacity(const TFieldDef& field) { return size_t(field.Width) + kDateSlotExtra - 1; }

int32_t LoadInt32(const uint8_t* p) {
  int32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The stored YYYYMMDD date in the current picture; returns the text length (8 or 10).
size_t StoredDateToText(std::string_view stored, char* text) {
  char date[kStoredDateLength];
  std::memset(date, ' ', sizeof date);
  std::memcpy(date, stored.data(), stored.size() < sizeof date ? stored.size() : sizeof date);
  const size_t year_length = Century ? 4 : 2;
  const char* year = Century ? date : date + 2;
  const char* month = date + 4;
  const char* day = date + 6;

  const char* first = month;
  const char* second = day;
  char separator = '/';
  switch (DateFormat) {
    case 0:
      break;
    case 1: {
      char* p = text;
      std::memcpy(p, year, year_length);
      p += year_length;
      *p++ = '.';
      *p++ = month[0];
      *p++ = month[1];
      *p++ = '.';
      *p++ = day[0];
      *p++ = day[1];
      return size_t(p - text);
    }
    case 3:
      first = day, second = month, separator = '-';
      break;
    case 2:
      first = day, second = month;
      break;
    default:
      // 4 to 8 use points; any other value keeps day-first order with slashes, matching
      // its blank picture and the order in which BufferToRecord takes such a date apart.
      first = day, second = month;
      if (DateFormat <= 8) separator = '.';
      break;
  }
  text[0] = first[0];
  text[1] = first[1];
  text[2] = separator;
  text[3] = second[0];
  text[4] = second[1];
  text[5] = separator;
  std::memcpy(text + 6, year, year_length);
  return 6 + year_length;
}

// `count` characters of `text` from 1-based `position`, fewer when the text ends first.
std::string_view Slice(std::string_view text, size_t position, size_t count) {
  if (position - 1 >= text.size()) return {};
  return text.substr(position - 1, count);
}

bool IsBlankDatePicture(std::string_view text) {
  static constexpr std::string_view kBlankPictures[] = {
      "        ", "          ", "  /  /  ", "  /  /    ",
      "  -  -  ", "  -  -    ", "  .  .  ", "  .  .    "};
  for (std::string_view picture : kBlankPictures) {
    if (text == picture) return true;
  }
  return false;
}

// Blanks and date separators only: an empty date in any picture.
bool IsBlankDateText(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '/' && c != '.' && c != '-') return false;
  }
  return true;
}

bool AreDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int TwoDigits(std::string_view text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

// Whether year, month and day (digit runs of the picture's positions) name a real day.
bool IsRealDate(std::string_view year, std::string_view month, std::string_view day) {
  if (!AreDigits(year) || !AreDigits(month) || !AreDigits(day)) return false;
  if (month.size() != 2 || day.size() != 2 || year.size() < 2) return false;
  const int m = TwoDigits(month);
  const int d = TwoDigits(day);
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d > kDaysInMonth[m - 1]) return false;
  if (m != 2 || d < 29) return true;
  int32_t full_year = 0;
  for (char c : year) full_year = full_year * 10 + (c - '0');
  if (year.size() == 2) full_year += CenturyFor(year);
  return IsLeapYear(full_year);
}

// The separator the current picture puts between the parts of a date.
char PictureSeparator() {
  if (DateFormat == 3) return '-';
  if (DateFormat >= 1 && DateFormat <= 8 && DateFormat != 2) return '.';
  return '/';
}

// Writes the date text of a D slot as YYYYMMDD into the field's full width. A blank text
// (empty, blanks, a blank picture) stores blanks. Returns false, writing nothing, for a
// text that is no valid date in the current picture: stored, it would read back as some
// other date or as bytes that no reader takes for a date.
// Kept out of line: the conversion loops stay small without it.
[[gnu::noinline]] bool DateTextToStored(std::string_view slot_text, char* out, size_t width) {
  TDateText date(slot_text);
  const size_t expected = Century ? 10 : 8;
  bool empty = IsBlankDateText(date.view());
  // Another length is a date only when the date check can bring it to the picture.
  if (!empty && date.size() != expected && !CheckDateText(date)) return false;
  if (!empty) empty = IsBlankDatePicture(date.view());

  char result[kStoredDateLength + 2];
  size_t length = 0;
  if (!empty) {
    const std::string_view text = date.view();
    const size_t year_length = Century ? 4 : 2;
    const char separator = PictureSeparator();
    std::string_view year, month, day;
    size_t first_separator = 2, second_separator = 5;
    if (DateFormat == 0) {
      year = Slice(text, 7, year_length), month = Slice(text, 1, 2), day = Slice(text, 4, 2);
    } else if (DateFormat == 1) {
      year = Slice(text, 1, year_length);
      month = Slice(text, year_length + 2, 2);
      day = Slice(text, year_length + 5, 2);
      first_separator = year_length, second_separator = year_length + 3;
    } else {
      year = Slice(text, 7, year_length), month = Slice(text, 4, 2), day = Slice(text, 1, 2);
    }
    if (text.size() != expected || text[first_separator] != separator ||
        text[second_separator] != separator || year.size() != year_length ||
        !IsRealDate(year, month, day)) {
      return false;
    }
    const ShortString<2> century = CenturyDigits(year);
    if (year.size() == 2) {
      std::memcpy(result, century.data(), century.size());
      length = century.size();
    }
    for (std::string_view part : {year, month, day}) {
      std::memcpy(result + length, part.data(), part.size());
      length += part.size();
    }
    if (length > kStoredDateLength) length = kStoredDateLength;
  }
  const size_t copied = length < width ? length : width;
  std::memcpy(out, result, copied);
  std::memset(out + copied, ' ', width - copied);
  return true;
}

std::string InvalidDateContext(const TDbfTable& table, const TFieldDef& field,
                               std::string_view text) {
  return "Invalid date \"" + std::string(text) + "\" for field " + field.Name.str() + " in " +
         table.FileName.str() + " [BufferToRecord]";
}

}  // namespace

TBufferSlot FieldSlot(const TDbfTable& table, int index) {
  if (IsExtendedField(table, index)) return ExtendedFieldSlot(table, index);
  const TFieldDef& field = table.Fields[index];
  return PlainFieldSlot(field.FieldType, field.Width, field.Decimals);
}

uint32_t TypedBufferSize(const TDbfTable& table) {
  uint32_t size = kFlagSlotSize;
  if (table.Fields == nullptr) return size;
  for (int i = 0; i < table.FieldCount; ++i) size += FieldSlot(table, i).Size;
  return size;
}

namespace {

// The general conversion, out of line: its frame (the scratch text, the registers its loop
// keeps) is not set up for the tables a read plan serves.
[[gnu::noinline]] void ConvertRecordToBuffer(const TDbfTable& table, void* buffer) {
  uint8_t* slot = static_cast<uint8_t*>(buffer);
  const bool has_flag = table.RecordImage != nullptr && table.RecordLength > 0;
  *slot++ = (has_flag && table.RecordImage[0] == kDeletedMark) ? 1 : 0;
  char scratch[kLongestField];
  const bool extended = table.ExtendedFields;
  for (int i = 0; i < table.FieldCount; ++i) {
    const TFieldDef& field = table.Fields[i];
    const uint8_t* whole = WholeField(table, field);
    const std::string_view text =
        whole != nullptr ? std::string_view(reinterpret_cast<const char*>(whole), field.Width)
                         : FieldText(BytesOf(table, field), scratch);
    switch (field.FieldType) {
      case 'C': {
        if (extended && table.FieldExtras[i].WidthHigh != 0) [[unlikely]] {
          slot = ReadExtendedSlot(table, i, slot);
          break;
        }
        slot[0] = field.Width;
        std::memcpy(slot + 1, text.data(), field.Width);
        if (table.TextToAnsi != nullptr) [[unlikely]] {
          TranslateText(*table.TextToAnsi, table.FieldExtras[i], slot + 1, field.Width);
        }
        slot += PlainFieldSlot('C', field.Width, 0).Size;
        break;
      }
      case 'D': {
        StoredDateToSlot(text, field, slot);
        slot += PlainFieldSlot('D', field.Width, 0).Size;
        break;
      }
      case 'N':
      case 'F': {
        if (field.Decimals > 0) {
          const double value = ParseFieldDouble(text);
          std::memcpy(slot, &value, kDoubleSlot);
          slot += kDoubleSlot;
        } else {
          const int32_t value = ParseFieldInt32(text);
          std::memcpy(slot, &value, kInt32Slot);
          slot += kInt32Slot;
        }
        break;
      }
      case 'L': {
        const char c = field.Width > 0 ? text[0] : ' ';
        slot[0] = (c == 'T' || c == 't' || c == 'Y' || c == 'y') ? 1 : 0;
        slot += kBooleanSlot;
        break;
      }
      case 'M': {
        const int32_t value = MemoBlockFromField(table, field, text);
        std::memcpy(slot, &value, kInt32Slot);
        slot += kInt32Slot;
        break;
      }
      default:
        // The types beyond the plain ones (only ever in tables that have them).
        if (extended) slot = ReadExtendedSlot(table, i, slot);
        break;
    }
  }
}

}  // namespace

void StoredDateToSlot(std::string_view stored, const TFieldDef& field, uint8_t* slot) {
  char date_text[kDateTextCapacity];
  size_t length = StoredDateToText(stored, date_text);
  const size_t capacity = DateSlotCapacity(field);
  if (length > capacity) length = capacity;
  slot[0] = uint8_t(length);
  std::memcpy(slot + 1, date_text, length);
}

namespace {

// The gathered decoder over the record image, when it is the image with room: that was
// stored in the two words the decoder reads.
inline bool GatheredImageToBuffer(const TReadPlan& plan, const TDbfTable& table, uint8_t* slots) {
  return plan.Gather && table.RecordImage == table.ImageWithRoom &&
         GatheredRecordToBuffer(plan, table.RecordImage, slots);
}

}  // namespace

void RecordToBuffer(const TDbfTable& table, void* buffer) {
  if (const TReadPlan* plan = ReadPlanOf(table)) {
    auto* const slots = static_cast<uint8_t*>(buffer);
    if (GatheredImageToBuffer(*plan, table, slots)) return;
    PlannedRecordToBuffer(*plan, table, table.RecordImage, slots);
    return;
  }
  ConvertRecordToBuffer(table, buffer);
}

void RecordBytesToBuffer(const TDbfTable& table, const uint8_t* record, void* buffer) {
  if (const TReadPlan* plan = ReadPlanOf(table)) {
    auto* const slots = static_cast<uint8_t*>(buffer);
    // The bytes are the image's.
    if (GatheredImageToBuffer(*plan, table, slots)) return;
    // The record image was just stored by its copy: see PlannedRecordToBuffer.
    if (record != table.RecordImage && PlannedWholeRecordToBuffer(*plan, record, slots)) return;
    PlannedRecordToBuffer(*plan, table, record, slots);
    return;
  }
  ConvertRecordToBuffer(table, buffer);
}

void BufferToRecord(TDbfTable& table, const void* buffer) {
  BufferToRecordReversible(table, buffer);
}

bool BufferToRecordReversible(TDbfTable& table, const void* buffer) {
  if (const TFieldPlan* plan = FastPlanOf(table)) {
    return PlannedBufferToRecord(*plan, table, static_cast<const uint8_t*>(buffer));
  }
  const uint8_t* slot = static_cast<const uint8_t*>(buffer);
  // Held in locals: every write through a char pointer could otherwise change them.
  uint8_t* const image = table.RecordImage;
  const size_t record_length = table.RecordLength;
  const TFieldDef* const fields = table.Fields;
  const int field_count = table.FieldCount;

  const bool has_flag = image != nullptr && record_length > 0;
  if (has_flag) image[0] = slot[0] != 0 ? kDeletedMark : kNotDeletedMark;
  // Reading gives the flag back as 0 or 1, and 0 when there is no record to hold it.
  bool reversible = has_flag ? slot[0] <= 1 : slot[0] == 0;
  ++slot;
  char scratch[kLongestField];
  // Where the next field may start without overwriting the flag or an earlier field.
  size_t free_from = 1;
  // The first date text that is no date: its field keeps its bytes, the rest is converted,
  // and the caller, seeing the report, writes nothing.
  int invalid_date = -1;
  std::string_view invalid_text;
  for (int i = 0; i < field_count; ++i) {
    const TFieldDef& field = fields[i];
    const char type = field.FieldType;
    const size_t width = field.Width;
    const size_t offset = field.Offset;
    const uint8_t decimals = field.Decimals;
    const bool inside = image != nullptr && offset + width <= record_length;
    char* out = inside ? reinterpret_cast<char*>(image + offset) : scratch;
    // A field only partly inside the record reads back with blanks for its missing bytes,
    // and one laid over other bytes (a hand-made descriptor) with theirs.
    reversible = reversible && inside && offset >= free_from;
    free_from = offset + width;
    // Numbers first: they are most of what tables hold, and a test is cheaper than the
    // jump through the switch.
    if (type == 'N' || type == 'F') {
      bool exact;
      if (decimals > 0) {
        double value;
        std::memcpy(&value, slot, kDoubleSlot);
        exact = FormatFixedPoint(value, decimals, out, width);
        slot += kDoubleSlot;
      } else {
        exact = FormatInteger(LoadInt32(slot), out, width);
        slot += kInt32Slot;
      }
      if (!inside) FinishWrite(BytesOf(table, field), out);
      reversible = reversible && exact;
      continue;
    }
    switch (type) {
      case 'C': {
        if (table.ExtendedFields && table.FieldExtras[i].WidthHigh != 0) [[unlikely]] {
          slot = StoreExtendedSlot(table, i, slot);
          free_from = offset + FieldFullWidth(table, i);
          break;
        }
        const size_t length = slot[0] < width ? slot[0] : width;
        std::memcpy(out, slot + 1, length);
        std::memset(out + length, ' ', width - length);
        if (table.AnsiToText != nullptr) [[unlikely]] {
          TranslateText(*table.AnsiToText, table.FieldExtras[i], reinterpret_cast<uint8_t*>(out),
                        length);
          reversible = false;
        }
        if (!inside) FinishWrite(BytesOf(table, field), out);
        // Reading sets the length byte to the width: only a full text comes back as it was.
        reversible = reversible && slot[0] == width;
        slot += PlainFieldSlot('C', uint16_t(width), 0).Size;
        break;
      }
      case 'D': {
        size_t length = slot[0];
        const size_t capacity = DateSlotCapacity(field);
        if (length > capacity) length = capacity;
        const std::string_view text(reinterpret_cast<const char*>(slot + 1), length);
        if (DateTextToStored(text, out, width)) {
          if (!inside) FinishWrite(BytesOf(table, field), out);
        } else if (invalid_date < 0) {
          invalid_date = i;
          invalid_text = text;
        }
        reversible = false;  // the slot's bytes after the text are not kept
        slot += PlainFieldSlot('D', uint16_t(width), 0).Size;
        break;
      }
      case 'L': {
        if (width > 0) {
          out[0] = slot[0] != 0 ? 'T' : 'F';
          if (!inside) FinishWrite(BytesOf(table, field), out);
        }
        reversible = reversible && width > 0 && slot[0] <= 1;
        slot += kBooleanSlot;
        break;
      }
      case 'M': {
        const bool exact = MemoBlockToField(table, field, LoadInt32(slot), out, width);
        if (!inside) FinishWrite(BytesOf(table, field), out);
        reversible = reversible && exact;
        slot += kInt32Slot;
        break;
      }
      default:
        if (table.ExtendedFields) slot = StoreExtendedSlot(table, i, slot);
        break;
    }
  }
  if (invalid_date >= 0) {
    ReportError(kDataInvalid, InvalidDateContext(table, fields[invalid_date], invalid_text));
    return false;
  }
  if (table.ExtendedFields) [[unlikely]] {
    FinishExtendedRecord(table);
    reversible = false;
  }
  return reversible;
}

}  // namespace zorva
