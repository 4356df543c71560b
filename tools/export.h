// What csv and json share: choosing the fields and records (--fields, --deleted, --offset,
// --limit), reading them in batches through the table layer, and the value of one field of
// a record image as a reader of the output expects it.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dbf4/memo.h"
#include "dbf4/records.h"
#include "dbindex/expression.h"
#include "dbf4/table.h"
#include "tools/cli.h"

namespace zorva::cli {

enum class TDeletedChoice : uint8_t { Exclude, Include, Only };

struct TExportOptions {
  std::vector<int> Fields;  // 0-based, in output order
  TDeletedChoice Deleted = TDeletedChoice::Exclude;
  int64_t Offset = 0;
  int64_t Limit = -1;  // -1: no limit
  bool Utf8 = true;    // false: text fields in the table's own bytes
  TExpressionPtr Where;  // only records for which it is true; null: every record
};

extern const TOptionSpec kExportOptionSpecs[];
extern const size_t kExportOptionCount;

// The options that choose what is exported; --encoding is read before the table is opened
// (WantsUtf8), the rest against its fields.
bool WantsUtf8(const TArguments& arguments, std::string& problem, bool& utf8);
bool ReadExportOptions(const TArguments& arguments, const TDbfTable& table,
                       TExportOptions& options, std::string& problem);
// The start csv and json share: the encoding, the table opened for reading, the count note
// and the options. 0, or the exit status of a usage problem, which is printed (the table is
// then closed).
int OpenForExport(const TArguments& arguments, TDbfTable& table, TExportOptions& options);

enum class TCellKind : uint8_t { Null, Text, Number, Logical, Date };

struct TFieldValue {
  TCellKind Kind = TCellKind::Null;
  std::string_view Text;  // Text: the bytes (trailing blanks cut); Number: a JSON number;
                          // Date: YYYY-MM-DD
  bool Logical = false;
};

// Room for the text a value may need besides the record (a date, a reformatted number).
constexpr size_t kValueScratchSize = 64;
// The bytes behind a value's text that may be read (not used) by a copy of a short text.
constexpr size_t kReadSlack = 16;

// The value of a field in a record image: C text without its trailing blanks and NULs; N
// and F the stored number (as stored when it is already in plain form, else rewritten to
// it), blank or unreadable as Null; D as YYYY-MM-DD, blank or impossible as Null; L true
// for T/t/Y/y, false for F/f/N/n, Null otherwise; other types as their stored bytes.
TFieldValue FieldValue(const TFieldDef& field, const uint8_t* image, char* scratch);

// Bit 7 of each byte of the word that is no ASCII digit.
inline uint64_t NotDigitBytes(uint64_t word) {
  constexpr uint64_t kEach = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = kEach * 0x80;
  const uint64_t low = word & ~kHigh;
  const uint64_t from_zero = low + kEach * (0x80 - '0');     // bit 7: at least '0'
  const uint64_t past_nine = low + kEach * (0x80 - '9' - 1);  // bit 7: above '9'
  return ~(from_zero & ~past_nine & ~word) & kHigh;
}

// The end of the digits from `i` on, `width` at most. Where the record has kReadSlack
// readable bytes behind it (`slack`), eight bytes at a time, reading up to 8 bytes past the
// field's end (not used); else one at a time.
inline size_t DigitRunEnd(const uint8_t* stored, size_t i, size_t width, bool slack) {
  if (!slack) {
    while (i < width && stored[i] >= '0' && stored[i] <= '9') ++i;
    return i;
  }
  while (i < width) {
    uint64_t word;
    std::memcpy(&word, stored + i, 8);
    const uint64_t other = NotDigitBytes(word);
    // Little-endian: the lowest flagged byte is the first that is no digit.
    if (other != 0) return std::min(i + size_t(__builtin_ctzll(other)) / 8, width);
    i += 8;
  }
  return width;
}

// Where the parts of a plain number text lie in its field (offsets from the field's start):
// its first byte (a '-' or the first digit), its first digit, and its point (the field's
// width when it has none).
struct TNumberShape {
  size_t Start = 0;
  size_t FirstDigit = 0;
  size_t Point = 0;
};

#if defined(__SSE2__)
// PlainNumberShape for a field of up to 16 bytes with slack behind it, all 16 bytes tested
// at once: bit i of each mask stands for the field's byte i.
[[gnu::always_inline]] inline bool PlainNumberShapeInOneLoad(const uint8_t* stored, size_t width,
                                                             TNumberShape& shape) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored));
  const uint32_t field = (uint32_t(1) << width) - 1;
  const uint32_t blanks =
      uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')))) & field;
  // A digit is at least '0' and at most '9'.
  const __m128i from_zero = _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8('0')), bytes);
  const __m128i to_nine = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8('9')), bytes);
  const uint32_t digits = uint32_t(_mm_movemask_epi8(_mm_and_si128(from_zero, to_nine)));
  const uint32_t shown = field & ~blanks;
  if (shown == 0) return false;
  const size_t start = size_t(__builtin_ctz(shown));
  const size_t first_digit = start + (stored[start] == '-' ? 1 : 0);
  if (first_digit >= width) return false;
  // From the first digit on, nothing but digits and at most one point between digits.
  const uint32_t others = field & ~((uint32_t(1) << first_digit) - 1) & ~digits;
  size_t point = width;
  if (others != 0) {
    if ((others & (others - 1)) != 0) return false;
    point = size_t(__builtin_ctz(others));
    if (stored[point] != '.' || point == first_digit || point + 1 == width) return false;
  }
  // No leading zero.
  if (stored[first_digit] == '0' && point - first_digit > 1) return false;
  shape = {start, first_digit, point};
  return true;
}
#endif

// The common case of a number field, in one pass: leading blanks, then a plain decimal
// (an optional '-', digits without a leading zero, and a point with digits behind it or
// none) that ends the field. False for anything else. With `slack` the record must have
// kReadSlack readable bytes behind it (the export's blocks).
[[gnu::always_inline]] inline bool PlainNumberShape(const uint8_t* stored, size_t width,
                                                    bool slack, TNumberShape& shape) {
#if defined(__SSE2__)
  if (slack && width <= 16) return PlainNumberShapeInOneLoad(stored, width, shape);
#endif
  size_t i = 0;
  // Numbers are right-aligned: the blanks in front go eight at a time.
  constexpr uint64_t kBlanks = 0x2020202020202020ULL;
  for (; i + 8 <= width; i += 8) {
    uint64_t word;
    std::memcpy(&word, stored + i, 8);
    if (word != kBlanks) {
      // Little-endian: the lowest differing byte is the first that is no blank.
      i += size_t(__builtin_ctzll(word ^ kBlanks)) / 8;
      break;
    }
  }
  while (i < width && stored[i] == ' ') ++i;
  const size_t start = i;
  if (i < width && stored[i] == '-') ++i;
  const size_t digits = i;
  i = DigitRunEnd(stored, i, width, slack);
  const size_t int_end = i;
  // No leading zero, at least one digit before the point.
  if (int_end == digits || (stored[digits] == '0' && int_end - digits > 1)) return false;
  if (i < width && stored[i] == '.') {
    const size_t fraction = ++i;
    i = DigitRunEnd(stored, i, width, slack);
    if (i == fraction) return false;
  }
  if (i != width) return false;
  shape = {start, digits, int_end};
  return true;
}

// PlainNumberShape's text: from its first byte to the field's end. FieldValue decides the
// texts it refuses.
[[gnu::always_inline]] inline bool PlainNumberText(const uint8_t* stored, size_t width,
                                                   std::string_view& text, bool slack) {
  TNumberShape shape;
  if (!PlainNumberShape(stored, width, slack, shape)) return false;
  text = std::string_view(reinterpret_cast<const char*>(stored) + shape.Start,
                          width - shape.Start);
  return true;
}

// The values of one table's fields; memo fields are read from the table's memo file
// (opened for reading with sharing allowed): text memos as text, binary ones in hex. A memo
// that cannot be read is Null, with the reason on stderr; Failed() then says so.
class TExportReader {
 public:
  TExportReader(TDbfTable& table, const TExportOptions& options, const TArguments& arguments);
  ~TExportReader();
  TExportReader(const TExportReader&) = delete;
  TExportReader& operator=(const TExportReader&) = delete;
  bool Failed() const { return failed_; }
  // The record number of the image Value is asked about next (for messages).
  void SetRecord(int64_t n) { record_ = n; }
  // The value of field `index` of a record in ForEachChosenRecord's block (kReadSlack
  // readable bytes behind it).
  TFieldValue Value(int index, const uint8_t* image, char* scratch) {
    const TFieldDef& field = table_.Fields[index];
    text_in_image_ = true;
    if (field.FieldType == 'N' || field.FieldType == 'F') {
      TFieldValue value{TCellKind::Number, {}, false};
      // The images come from ForEachChosenRecord's block, which has the slack.
      if (!table_.ExtendedFields &&
          PlainNumberText(image + field.Offset, field.Width, value.Text, true)) {
        return value;
      }
    }
    if (table_.ExtendedFields) return ExtendedValue(index, image, scratch);
    if (field.FieldType == 'M') return MemoValue(field, image);
    return FieldValue(field, image, scratch);
  }
  // Whether the text of a Text value is still in the image's code page (false: it is
  // already the host's text, as the engine's conversions of the new types give it).
  bool TextInImage() const { return text_in_image_; }

 private:
  TFieldValue MemoValue(const TFieldDef& field, const uint8_t* image);
  // Tables with the types beyond the plain ones or NULL values: the engine's own text of
  // the record in the table's image.
  TFieldValue ExtendedValue(int index, const uint8_t* image, char* scratch);
  void MemoProblem(const TFieldDef& field, uint16_t status, const std::string& problem);
  TDbfTable& table_;
  const TExportOptions& options_;
  const TArguments& arguments_;
  TMemoFile memo_;
  uint16_t memo_status_ = 0;
  std::string memo_problem_;
  std::vector<char> kinds_;
  std::string memo_text_;
  int64_t record_ = 0;
  bool failed_ = false;
  bool text_in_image_ = true;
  std::string extended_text_;
};

// Appends a field name (bytes of the table's code page) as UTF-8, or as it is.
void AppendFieldName(std::string& out, const TDbfTable& table, int index, bool utf8);
// Appends the text of field `index` (bytes of the record image) in the host's text
// (UTF-8), or as it is.
void AppendFieldText(std::string& out, const TDbfTable& table, int index, std::string_view text,
                     bool utf8);

// Calls row(image, deleted, record_number) for every chosen record in order (offset and limit counted over
// the chosen ones), reading many records per system call. A table cut short or failing to
// read ends in the engine's error, after the rows before it.
template <typename F>
void ForEachChosenRecord(TDbfTable& table, const TExportOptions& options, TProgress& progress,
                         F&& row) {
  const uint32_t length = table.RecordLength;
  if (length == 0 || table.RecordCount <= 0 || options.Limit == 0) return;
  const uint32_t per_batch = length >= 65536 ? 1 : 65536 / length;
  // Room behind the last record: readers may load a few bytes past a field's end.
  std::vector<uint8_t> block(size_t(per_batch) * length + kReadSlack);
  int64_t skipped = 0;
  int64_t written = 0;
  const int32_t count = table.RecordCount;
  for (int32_t n = 1; n <= count;) {
    uint32_t got = ReadDbfRecords(table, n, per_batch, block.data());
    const uint8_t* records = block.data();
    if (got == 0) {
      // The engine's own read says what stopped the batch (and raises its error) or,
      // should it succeed, the export carries on one record at a time.
      GetDbfRecord(table, n);
      std::memcpy(block.data(), table.RecordImage, length);
      got = 1;
    }
    for (uint32_t i = 0; i < got; ++i) {
      const uint8_t* image = records + size_t(i) * length;
      const bool deleted = image[0] == '*';
      if (deleted ? options.Deleted == TDeletedChoice::Exclude
                  : options.Deleted == TDeletedChoice::Only) {
        continue;
      }
      if (options.Where != nullptr &&
          !EvaluateExpression(*options.Where, table, image, n + int32_t(i)).Logical) {
        continue;
      }
      if (skipped < options.Offset) {
        ++skipped;
        continue;
      }
      row(image, deleted, n + int32_t(i));
      if (++written == options.Limit) return;
    }
    n += int32_t(got);
    progress.Update(n - 1);
  }
}

}  // namespace zorva::cli
