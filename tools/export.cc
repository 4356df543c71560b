/*
 * Turns the records of an open table into typed cell values for printing, and turns the command
 * line into the choice of fields and records to print. OpenForExport opens the table and fills the
 * options. A TExportReader built on both then opens the memo file if a chosen field needs it, and
 * ExtendedValue sends each field to FieldValue, to MemoValue or to the engine's own text
 * conversion. The text of a value is a view of the record image, the caller's scratch buffer or a
 * string of the reader that later calls reuse, so it has to be used before the next value is read.
 */
#include "tools/export.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "dbf4/number_text.h"
#include "dbf4/field_types.h"
#include "dbf4/formats.h"
#include "support/code_pages.h"
#include "support/errors.h"
#include "support/strings.h"
#include "tools/table_check.h"

namespace zorva::cli {

// The help texts name the defaults that WantsUtf8 and ReadExportOptions apply, so a default has to
// change in both places.
const TOptionSpec kExportOptionSpecs[] = {
    {"--fields", "LIST", "only these fields, in this order (names separated by commas)"},
    {"--deleted", "WHICH",
     "include, exclude (the default) or only: which records marked deleted to print"},
    {"--where", "EXPR", "only the records for which the expression is true: \"QTY > 5 .AND. OK\""},
    {"--offset", "N", "skip the first N chosen records"},
    {"--limit", "N", "print at most N records"},
    {"--encoding", "NAME",
     "utf-8 (the default: text in UTF-8) or table (text fields in the table's own bytes)"},
};
const size_t kExportOptionCount = sizeof kExportOptionSpecs / sizeof kExportOptionSpecs[0];

namespace {

// Compares directly because std::isdigit is undefined for negative char values, which bytes above
// 127 can be.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Ignores case, and returns the first match if two fields share a name; -1 means no such field.
int FieldIndexOf(const TDbfTable& table, std::string_view name) {
  for (int i = 0; i < table.FieldCount; ++i) {
    if (UpperText(table.Fields[i].Name.view()) == UpperText(name)) return i;
  }
  return -1;
}

// Strips NUL bytes as well as blanks, from both ends; text of nothing else becomes empty, which
// NumberValue turns into Null.
std::string_view Trimmed(std::string_view text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && (text[start] == ' ' || text[start] == '\0')) ++start;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\0')) --end;
  return text.substr(start, end - start);
}

// A stored number as a JSON number: an optional '-', no leading zeros, digits after the point
// only when there are any. Already that form: the stored bytes themselves. A form other readers
// accept ("+5", ".5", "5.", "007", "1e3"): rewritten. Anything else: Null.
TFieldValue NumberValue(std::string_view stored, char* scratch) {
  const std::string_view text = Trimmed(stored);
  if (text.empty()) return {};
  size_t i = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '-' || text[0] == '+') ++i;
  // The scan records where the whole and fractional digits begin and end. For "-007.50" the whole
  // part is "007" and the fraction "50"; the checks and the rewriting below work from these four
  // positions alone.
  const size_t int_start = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  const size_t int_end = i;
  size_t frac_start = i;
  size_t frac_end = i;
  const bool point = i < text.size() && text[i] == '.';
  if (point) {
    frac_start = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    frac_end = i;
  }
  // A sign or a point without any digit, such as "-" or ".", is no number.
  if (int_end == int_start && frac_end == frac_start) return {};
  if (i < text.size()) {
    // After the digits only an exponent may follow, so "12 3" or "12A" gives Null instead of a
    // shortened number.
    if (text[i] != 'e' && text[i] != 'E') return {};
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const size_t exponent_start = j;
    while (j < text.size() && IsDigit(text[j])) ++j;
    if (j == exponent_start || j != text.size()) return {};
    const double value = ParseDecimalDouble(text);
    const auto result = std::to_chars(scratch, scratch + kValueScratchSize, value);
    // The second test catches NaN and the third infinity, since infinity minus itself is NaN and
    // so differs from 0. JSON can write neither.
    if (result.ec != std::errc() || value != value || value - value != 0) return {};
    return {TCellKind::Number, std::string_view(scratch, size_t(result.ptr - scratch))};
  }
  // "0", "-0.5" and "12" pass. "+5" fails on its sign, ".5" on its missing whole part, "007" on
  // its leading zeros and "5." on its point without digits.
  const bool plain = text[0] != '+' && int_end > int_start &&
                     (text[int_start] != '0' || int_end - int_start == 1) &&
                     (!point || frac_end > frac_start);
  if (plain) return {TCellKind::Number, text};
  // Rewritten: the digits are copied, never through a double, so none is lost.
  size_t int_from = int_start;
  while (int_from + 1 < int_end && text[int_from] == '0') ++int_from;
  // The 3 covers a sign, a point and the 0 put before a bare fraction: "-.5" has one digit and
  // becomes the four characters "-0.5".
  const size_t needed = 3 + (int_end - int_from) + (frac_end - frac_start);
  if (needed > kValueScratchSize) return {};
  size_t n = 0;
  if (negative) scratch[n++] = '-';
  // The loop above keeps the last digit, so "000" still yields "0"; the range is empty only when
  // nothing stood before the point.
  if (int_end == int_from) {
    scratch[n++] = '0';
  } else {
    std::memcpy(scratch + n, text.data() + int_from, int_end - int_from);
    n += int_end - int_from;
  }
  if (frac_end > frac_start) {
    scratch[n++] = '.';
    std::memcpy(scratch + n, text.data() + frac_start, frac_end - frac_start);
    n += frac_end - frac_start;
  }
  return {TCellKind::Number, std::string_view(scratch, n)};
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Accepts eight digits that form a real calendar day and writes them with dashes: "20240229"
// becomes "2024-02-29", while "19000229" is Null because 1900 was no leap year. Blank dates fail
// the digit test and are Null too. `scratch` needs room for 10 bytes.
TFieldValue DateValue(std::string_view stored, char* scratch) {
  if (stored.size() != 8) return {};
  for (const char c : stored) {
    if (!IsDigit(c)) return {};
  }
  // The year is copied out first because atoi reads until a non-digit and would run on into the
  // month.
  const int year = std::atoi(std::string(stored.substr(0, 4)).c_str());
  const int month = (stored[4] - '0') * 10 + (stored[5] - '0');
  const int day = (stored[6] - '0') * 10 + (stored[7] - '0');
  // February has 29 days here; the leap year test below rejects the 29th in other years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !IsLeap(year))) {
    return {};
  }
  std::memcpy(scratch, stored.data(), 4);
  scratch[4] = '-';
  std::memcpy(scratch + 5, stored.data() + 4, 2);
  scratch[7] = '-';
  std::memcpy(scratch + 8, stored.data() + 6, 2);
  return {TCellKind::Date, std::string_view(scratch, 10)};
}

}  // namespace

// Ignores case. On false `problem` is set and `utf8` keeps its former value.
bool WantsUtf8(const TArguments& arguments, std::string& problem, bool& utf8) {
  const std::string encoding = arguments.Value("--encoding", "utf-8");
  const std::string upper = UpperText(encoding);
  if (upper == "UTF-8" || upper == "UTF8") {
    utf8 = true;
  } else if (upper == "TABLE") {
    utf8 = false;
  } else {
    problem = "--encoding takes utf-8 or table, not \"" + encoding + "\"";
    return false;
  }
  return true;
}

// Needs the table open, since field names and the --where expression are resolved against it.
// Options are stored as they are checked, so after false `options` may be partly filled.
bool ReadExportOptions(const TArguments& arguments, const TDbfTable& table,
                       TExportOptions& options, std::string& problem) {
  if (!WantsUtf8(arguments, problem, options.Utf8)) return false;
  // An option that was not given leaves its value in `options` as it was.
  for (const char* name : {"--offset", "--limit"}) {
    if (!arguments.Has(name)) continue;
    const std::string text = arguments.Value(name);
    int64_t& target = std::string_view(name) == "--offset" ? options.Offset : options.Limit;
    if (!ParseCount(text, target)) {
      problem = std::string(name) + " needs a whole number of 0 or more, not \"" + text + "\"";
      return false;
    }
  }
  const std::string deleted = arguments.Value("--deleted", "exclude");
  if (deleted == "exclude") {
    options.Deleted = TDeletedChoice::Exclude;
  } else if (deleted == "include") {
    options.Deleted = TDeletedChoice::Include;
  } else if (deleted == "only") {
    options.Deleted = TDeletedChoice::Only;
  } else {
    problem = "--deleted takes include, exclude or only, not \"" + deleted + "\"";
    return false;
  }
  if (arguments.Has("--where")) {
    options.Where = CompileExpression(arguments.Value("--where"), table);
    if (options.Where == nullptr) {
      problem = "--where: the expression does not compile";
      return false;
    }
    // An expression may compile and still not answer yes or no: "QTY + 5" is refused, "QTY > 5" is
    // taken.
    if (ExpressionKind(*options.Where) != TValueKind::Logical) {
      problem = "--where needs a logical expression, not \"" + arguments.Value("--where") + "\"";
      return false;
    }
  }
  options.Fields.clear();
  if (!arguments.Has("--fields")) {
    // The hidden _NullFlags field holds the NULL bits, no value of its own.
    for (int i = 0; i < table.FieldCount; ++i) {
      if (table.Fields[i].FieldType != '0') options.Fields.push_back(i);
    }
    return true;
  }
  const std::string list = arguments.Value("--fields");
  size_t start = 0;
  // The test is <= so that the empty piece after a trailing comma is looked up too: "A," is
  // refused for its empty name instead of passing as "A". A name given twice is printed twice.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string name = TrimBoth(list.substr(start, end - start));
    const int index = FieldIndexOf(table, name);
    if (index < 0) {
      problem = "no field \"" + name + "\" in " + table.FileName.str();
      return false;
    }
    options.Fields.push_back(index);
    start = end + 1;
  }
  return true;
}

// Reads a field straight from the record's bytes. Text and numbers already in JSON form come back
// as views of `image`; dates and rewritten numbers lie in `scratch`, so both must outlive the
// value.
TFieldValue FieldValue(const TFieldDef& field, const uint8_t* image, char* scratch) {
  const std::string_view stored(reinterpret_cast<const char*>(image) + field.Offset,
                                field.Width);
  switch (field.FieldType) {
    case 'N':
    case 'F':
      return NumberValue(stored, scratch);
    case 'D':
      return DateValue(stored, scratch);
    case 'L':
      // A field of width 0 counts as blank, which keeps stored[0] within bounds. Blank, '?' and
      // other characters mean Null, not false.
      switch (stored.empty() ? ' ' : stored[0]) {
        case 'T':
        case 't':
        case 'Y':
        case 'y':
          return {TCellKind::Logical, {}, true};
        case 'F':
        case 'f':
        case 'N':
        case 'n':
          return {TCellKind::Logical, {}, false};
        default:
          return {};
      }
    default: {
      // Only the end is trimmed; leading blanks belong to the text.
      size_t end = stored.size();
      while (end > 0 && (stored[end - 1] == ' ' || stored[end - 1] == '\0')) --end;
      return {TCellKind::Text, stored.substr(0, end)};
    }
  }
}

// Access 0 (read) with sharing 4 (deny none), as the table itself is opened.
constexpr uint8_t kMemoOpenModeReadShared = 64;

// Opens the memo file only when a chosen field is of type M. A failure to open is not reported
// here but kept in memo_status_, so records without a memo still print and MemoValue reports each
// one that has a memo.
TExportReader::TExportReader(TDbfTable& table, const TExportOptions& options,
                             const TArguments& arguments)
    : table_(table), options_(options), arguments_(arguments) {
  bool memo_wanted = false;
  for (const int index : options.Fields) memo_wanted |= table.Fields[index].FieldType == 'M';
  if (!memo_wanted) return;
  kinds_ = MemoFieldKinds(table);
  memo_status_ = OpenMemoFile(memo_, MemoFileNameOf(table), table.Header[0],
                              kMemoOpenModeReadShared, memo_problem_);
}

TExportReader::~TExportReader() { CloseMemoFile(memo_); }

// Reports and returns, so the export goes on with Null for this field; failed_ remembers that
// something was lost.
void TExportReader::MemoProblem(const TFieldDef& field, uint16_t status,
                                const std::string& problem) {
  failed_ = true;
  PrintProblem(arguments_, "record " + std::to_string(record_) + " field " + field.Name.str() +
                               ": the memo cannot be read (" + problem + ": " +
                               ErrorMessage(status) + ")");
}

// A field that points to no block gives empty text, while a memo that cannot be read gives Null
// after a message.
TFieldValue TExportReader::MemoValue(const TFieldDef& field, const uint8_t* image) {
  text_in_image_ = true;
  const std::string_view stored(reinterpret_cast<const char*>(image) + field.Offset,
                                field.Width);
  const int32_t block = MemoBlockFromField(table_, field, stored);
  if (block <= 0) return {TCellKind::Text, {}, false};
  if (memo_status_ != 0) {
    MemoProblem(field, memo_status_, memo_problem_);
    return {};
  }
  TMemoData data;
  std::string problem;
  if (const uint16_t status = ReadMemo(memo_, uint32_t(block), data, problem)) {
    MemoProblem(field, status, problem);
    return {};
  }
  // The index comes from the address, so `field` has to be an element of table_.Fields itself,
  // never a copy.
  const size_t index = size_t(&field - table_.Fields);
  // Only FoxPro memos keep the type that ReadMemo reports; for other formats it follows from the
  // kind of the field.
  if (memo_.Format != TMemoFormat::FoxPro) data.Type = MemoTypeOfKind(kinds_[index]);
  if (data.Type != kMemoTypeText) {
    static constexpr char kHex[] = "0123456789abcdef";
    memo_text_.clear();
    for (const char c : data.Bytes) {
      // The cast keeps bytes above 127 from becoming negative indexes where char is signed; byte
      // 0xE9 gives "e9".
      memo_text_ += kHex[uint8_t(c) >> 4];
      memo_text_ += kHex[uint8_t(c) & 15];
    }
    text_in_image_ = false;
    return {TCellKind::Text, memo_text_, false};
  }
  // Memo text is translated like record text, then into the host's text (as MemoGet).
  if (table_.OemTranslate && !data.Bytes.empty()) {
    OemToAnsi(reinterpret_cast<uint8_t*>(data.Bytes.data()), data.Bytes.size());
  }
  memo_text_ = options_.Utf8 ? TableTextToHost(table_, index, reinterpret_cast<const uint8_t*>(
                                                                  data.Bytes.data()),
                                               data.Bytes.size())
                             : std::move(data.Bytes);
  text_in_image_ = false;
  return {TCellKind::Text, memo_text_, false};
}

// Names are converted from the table's code page, or from the one ImageCodePage finds when
// CodePage is 0.
void AppendFieldName(std::string& out, const TDbfTable& table, int index, bool utf8) {
  const std::string_view name = table.Fields[index].Name.view();
  if (!utf8) {
    out.append(name);
    return;
  }
  AppendAsUtf8(table.CodePage != 0 ? table.CodePage : ImageCodePage(table),
               reinterpret_cast<const uint8_t*>(name.data()), name.size(), out);
}

// Meant for text still in the table's bytes; text MemoValue has already converted to UTF-8 would
// be converted twice.
void AppendFieldText(std::string& out, const TDbfTable& table, int index, std::string_view text,
                     bool utf8) {
  if (!utf8) {
    out.append(text);
    return;
  }
  out += TableTextToHost(table, index, reinterpret_cast<const uint8_t*>(text.data()),
                         text.size());
}

// Overwrites the table's current record with `image`, which must hold RecordLength bytes. The NULL
// test comes after that copy because it is given only the table and the index, and it comes before
// any conversion so that a NULL field never shows its leftover bytes.
TFieldValue TExportReader::ExtendedValue(int index, const uint8_t* image, char* scratch) {
  text_in_image_ = true;
  // The engine's conversions read the table's own image.
  if (image != table_.RecordImage) std::memcpy(table_.RecordImage, image, table_.RecordLength);
  if (FieldValueIsNull(table_, index)) return {};
  const TFieldDef& field = table_.Fields[index];
  if (!IsExtendedField(table_, index)) {
    if (field.FieldType == 'M') return MemoValue(field, image);
    return FieldValue(field, image, scratch);
  }
  extended_text_ = FieldValueText(table_, index);
  text_in_image_ = false;
  switch (field.FieldType) {
    case 'I':
    case '+':
    case 'Y':
    case 'B':
    case 'O': {
      if (extended_text_.empty()) return {};
      // The engine writes digits; a JSON number is what a reader of the output expects.
      char* number = scratch;
      const size_t length = std::min(extended_text_.size(), kValueScratchSize);
      std::memcpy(number, extended_text_.data(), length);
      // Poses the digits as an N field at offset 0, so that FieldValue applies the same number
      // rules as for plain fields: ".5" becomes "0.5".
      TFieldDef shaped = field;
      shaped.Offset = 0;
      shaped.Width = uint8_t(length);
      shaped.FieldType = 'N';
      // A second buffer is needed because the digits being read already lie in `scratch`, and
      // rewriting would overwrite its own input.
      char rewritten[kValueScratchSize];
      TFieldValue value = FieldValue(shaped, reinterpret_cast<const uint8_t*>(number), rewritten);
      if (value.Kind == TCellKind::Number) {
        // The result may be a view of the local `rewritten`, so it is copied into the reader's
        // string before returning.
        extended_text_.assign(value.Text);
        return {TCellKind::Number, extended_text_, false};
      }
      return {TCellKind::Text, extended_text_, false};
    }
    case 'Q': {
      // Binary bytes in hex, as binary memos.
      static constexpr char kHex[] = "0123456789abcdef";
      // Built apart, since the loop is still reading extended_text_.
      std::string hex;
      for (const char c : extended_text_) {
        hex += kHex[uint8_t(c) >> 4];
        hex += kHex[uint8_t(c) & 15];
      }
      extended_text_ = std::move(hex);
      return {TCellKind::Text, extended_text_, false};
    }
    case 'C':
    case 'V': {
      // Character text without its trailing blanks, as for the plain fields.
      size_t end = extended_text_.size();
      while (end > 0 && (extended_text_[end - 1] == ' ' || extended_text_[end - 1] == '\0')) --end;
      extended_text_.resize(end);
      return {TCellKind::Text, extended_text_, false};
    }
    default:
      // Empty means Null here, whereas an empty character field above stays empty text.
      if (extended_text_.empty()) return {};
      return {TCellKind::Text, extended_text_, false};
  }
}

// Returns 0 with the table left open for the caller to close, or kExitUsage after printing the
// reason. Needs at least one operand.
int OpenForExport(const TArguments& arguments, TDbfTable& table, TExportOptions& options) {
  std::string problem;
  bool utf8 = true;
  // The encoding is settled before opening because it decides whether the record text is
  // translated; a bad name is refused before the table is touched.
  if (!WantsUtf8(arguments, problem, utf8)) {
    PrintProblem(arguments, problem);
    return kExitUsage;
  }
  OpenForReading(table, arguments.Operands[0], utf8);
  NoteCountMismatch(arguments, table);
  if (!ReadExportOptions(arguments, table, options, problem)) {
    // The table is already open at this point, so it is closed before the usage error is returned.
    CloseQuietly(table);
    PrintProblem(arguments, problem);
    return kExitUsage;
  }
  return 0;
}

}  // namespace zorva::cli
