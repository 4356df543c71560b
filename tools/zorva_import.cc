// zorva import: a CSV file (RFC 4180, UTF-8) into a new table, with the fields of --schema
// or inferred from the data. The table is written under a temporary name beside the target
// and renamed at the end, so a failed import leaves nothing behind; a value that does not
// fit its field stops the import, naming the line and the field.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <system_error>
#include <vector>

#include "dbf4/create.h"
#include "dbf4/field_types.h"
#include "dbf4/formats.h"
#include "dbf4/memo.h"
#include "dbf4/open.h"
#include "dbf4/records.h"
#include "dbf4/table.h"
#include "support/errors.h"
#include "support/code_pages.h"
#include "support/files.h"
#include "support/settings.h"
#include "support/strings.h"
#include "tools/background_sync.h"
#include "tools/cli.h"
#include "tools/csv_reader.h"
#include "tools/import_number.h"
#include "tools/import_records.h"

namespace zorva::cli {
namespace {

constexpr size_t kMaxCharacterWidth = 254;
constexpr size_t kMaxNumberWidth = 20;
constexpr size_t kMaxFieldName = 10;

// A failure of the import: the text names the line and the field where there is one.
struct TImportError {
  std::string Text;
};

struct TImportField {
  std::string Name;
  char Type = 'C';
  int Width = 1;
  int Decimals = 0;
  size_t Column = 0;  // in the CSV
  uint16_t Offset = 0;  // in the new table's record
};

std::string FieldTypeText(const TImportField& field) {
  std::string text = field.Name + " " + field.Type;
  if (field.Type == 'C') text += "(" + std::to_string(field.Width) + ")";
  if (field.Type == 'N' || field.Type == 'F') {
    text += "(" + std::to_string(field.Width) +
            (field.Decimals > 0 ? "," + std::to_string(field.Decimals) : "") + ")";
  }
  return text;
}

bool IsFieldName(std::string_view name) {
  if (name.empty() || name.size() > kMaxFieldName) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(name[0])) return false;
  for (const char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

bool ParseSmallNumber(std::string_view text, int& value) {
  int64_t wide = 0;
  if (!ParseCount(TrimBoth(text), wide) || wide > 255) return false;
  value = int(wide);
  return true;
}

// "NAME C(20), QTY N(8,2), WHEN D, OK L, NOTE M"
std::vector<TImportField> ParseSchema(const std::string& schema) {
  std::vector<TImportField> fields;
  size_t start = 0;
  while (start <= schema.size()) {
    // Commas inside parentheses belong to the width.
    size_t end = start;
    int depth = 0;
    while (end < schema.size() && (schema[end] != ',' || depth > 0)) {
      if (schema[end] == '(') ++depth;
      if (schema[end] == ')') --depth;
      ++end;
    }
    const std::string item = TrimBoth(schema.substr(start, end - start));
    start = end + 1;
    const size_t blank = item.find(' ');
    const auto bad = [&item](const std::string& why) {
      return TImportError{"--schema: \"" + item + "\": " + why};
    };
    if (blank == std::string::npos) throw bad("a field is a name and a type");
    TImportField field;
    field.Name = UpperText(item.substr(0, blank));
    if (!IsFieldName(field.Name)) {
      throw bad("a field name is 1 to 10 letters, digits or _, starting with a letter");
    }
    const std::string type = UpperText(TrimBoth(item.substr(blank + 1)));
    field.Type = type.empty() ? '?' : type[0];
    const std::string size = TrimBoth(type.substr(1));
    int width = 0;
    int decimals = 0;
    if (!size.empty()) {
      if (size.front() != '(' || size.back() != ')') throw bad("the size goes in parentheses");
      const std::string inside = size.substr(1, size.size() - 2);
      const size_t comma = inside.find(',');
      if (!ParseSmallNumber(inside.substr(0, comma), width) ||
          (comma != std::string::npos && !ParseSmallNumber(inside.substr(comma + 1), decimals))) {
        throw bad("the size is a width, and for numbers decimals, from 0 to 255");
      }
    }
    switch (field.Type) {
      case 'C':
        if (width < 1 || width > int(kMaxCharacterWidth) || decimals != 0) {
          throw bad("C takes a width of 1 to 254: C(20)");
        }
        field.Width = width;
        break;
      case 'N':
      case 'F':
        if (width < 1 || width > int(kMaxNumberWidth) || decimals > 15 ||
            (decimals > 0 && decimals > width - 2)) {
          throw bad("N and F take a width of 1 to 20 and decimals that leave room for the "
                    "point: N(8,2)");
        }
        field.Width = width;
        field.Decimals = decimals;
        break;
      case 'D':
      case 'L':
        if (!size.empty()) throw bad(std::string(1, field.Type) + " takes no size");
        field.Width = field.Type == 'D' ? 8 : 1;
        break;
      case 'M':
        if (!size.empty()) throw bad("M takes no size");
        field.Width = 10;
        break;
      default:
        throw bad("the type is C(width), N(width,decimals), F(width,decimals), D, L or M");
    }
    for (const TImportField& other : fields) {
      if (other.Name == field.Name) throw bad("the name is there twice");
    }
    fields.push_back(field);
  }
  return fields;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// YYYY-MM-DD or YYYYMMDD into the stored YYYYMMDD.
bool ParseDate(std::string_view text, char* stored) {
  std::string digits;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    digits = std::string(text.substr(0, 4)) + std::string(text.substr(5, 2)) +
             std::string(text.substr(8, 2));
  } else if (text.size() == 8) {
    digits = std::string(text);
  } else {
    return false;
  }
  for (const char c : digits) {
    if (!IsDigit(c)) return false;
  }
  const int year = std::stoi(digits.substr(0, 4));
  const int month = std::stoi(digits.substr(4, 2));
  const int day = std::stoi(digits.substr(6, 2));
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !IsLeap(year))) {
    return false;
  }
  std::memcpy(stored, digits.data(), 8);
  return true;
}

// T, F, Y, N, true, false, yes, no in any letter case; 0 for none of them.
char LogicalOf(std::string_view text) {
  const std::string upper = UpperText(text);
  if (upper == "T" || upper == "Y" || upper == "TRUE" || upper == "YES" || upper == ".T.") {
    return 'T';
  }
  if (upper == "F" || upper == "N" || upper == "FALSE" || upper == "NO" || upper == ".F.") {
    return 'F';
  }
  return 0;
}

// UTF-8 text in the table's code page; a character the page cannot hold (or malformed
// UTF-8) stops the import, named, rather than being stored as some other character.
bool ToTableText(std::string_view utf8, std::string& out, uint16_t code_page,
                 std::string& refused) {
  bool ascii = true;
  for (const char c : utf8) ascii = ascii && uint8_t(c) < 0x80;
  if (ascii) {
    out.assign(utf8);
    return true;
  }
  out.clear();
  char32_t unmappable = 0;
  if (Utf8ToCodePage(code_page, utf8, out, unmappable)) return true;
  refused = unmappable == 0xFFFD ? std::string("text that is not UTF-8")
                                 : "the character " + CharacterAsUtf8(unmappable) +
                                       ", which code page " + std::to_string(code_page) +
                                       " cannot hold";
  return false;
}

// False for an empty line, which is skipped; a record of another number of fields than the
// header stops the import.
bool CheckFieldCount(const TCsvRecord& record, size_t columns) {
  if (record.Fields.size() == 1 && record.Fields[0].empty()) return false;
  if (record.Fields.size() != columns) {
    throw TImportError{"line " + std::to_string(record.Line) + ": " +
                       std::to_string(record.Fields.size()) + " fields, the header has " +
                       std::to_string(columns)};
  }
  return true;
}

// Calls row(record) for each record after the header, checking its number of fields;
// empty lines are skipped. Returns the number of records.
template <typename F>
int64_t ForEachCsvRecord(const std::string& path, size_t columns, F&& row,
                         TProgress* progress = nullptr) {
  TCsvReader reader(path);
  TCsvRecord record;
  reader.Next(record);  // the header
  int64_t count = 0;
  while (reader.Next(record)) {
    if (!CheckFieldCount(record, columns)) continue;
    row(record);
    ++count;
    if (progress != nullptr) progress->Update(reader.Position());
  }
  return count;
}

// The types, widths and decimals the values of each column need.
struct TColumnStats {
  bool numbers = true;
  bool dates = true;
  bool logicals = true;
  bool any = false;
  size_t integer_digits = 1;
  size_t decimals = 0;
  bool negative = false;
  size_t text_width = 1;
};

std::vector<TImportField> InferSchema(const std::vector<std::string_view>& header,
                                      const std::string& path, uint16_t code_page,
                                      int64_t& record_count) {
  std::vector<TImportField> fields;
  std::string converted;
  for (size_t column = 0; column < header.size(); ++column) {
    TImportField field;
    field.Name = UpperText(TrimBoth(header[column]));
    field.Column = column;
    if (!IsFieldName(field.Name)) {
      throw TImportError{"line 1, column " + std::to_string(column + 1) + ": \"" +
                         std::string(header[column]) +
                         "\" is no field name (1 to 10 letters, digits or _, starting with a "
                         "letter); give --schema"};
    }
    for (const TImportField& other : fields) {
      if (other.Name == field.Name) {
        throw TImportError{"line 1: the column name " + field.Name + " is there twice"};
      }
    }
    fields.push_back(field);
  }
  std::vector<TColumnStats> stats(header.size());
  char date[8];
  record_count = ForEachCsvRecord(path, header.size(), [&](const TCsvRecord& record) {
    for (size_t column = 0; column < header.size(); ++column) {
      TColumnStats& s = stats[column];
      const std::string_view value = record.Fields[column];
      std::string refused;
      if (!ToTableText(value, converted, code_page, refused)) {
        throw TImportError{"line " + std::to_string(record.Line) + ", field " +
                           fields[column].Name + ": " + refused};
      }
      s.text_width = std::max(s.text_width, converted.size());
      const std::string_view trimmed = TrimBlanks(value);
      if (trimmed.empty()) continue;
      s.any = true;
      TDecimal decimal;
      // Leading zeros ("007", a postal code) are text: a number would drop them.
      const size_t first_digit = trimmed[0] == '-' || trimmed[0] == '+' ? 1 : 0;
      const bool leading_zero = trimmed.size() > first_digit + 1 && trimmed[first_digit] == '0' &&
                                trimmed[first_digit + 1] != '.';
      if (s.numbers && (leading_zero || !ParseDecimal(trimmed, decimal))) s.numbers = false;
      if (s.numbers) {
        s.integer_digits = std::max(s.integer_digits, decimal.Integer.size());
        const size_t point = trimmed.find('.');
        if (point != std::string_view::npos) {
          s.decimals = std::max(s.decimals, trimmed.size() - point - 1);
        }
        s.negative = s.negative || decimal.Negative;
      }
      if (s.dates && !ParseDate(trimmed, date)) s.dates = false;
      if (s.logicals && LogicalOf(trimmed) == 0) s.logicals = false;
    }
  });
  for (size_t column = 0; column < header.size(); ++column) {
    TImportField& field = fields[column];
    const TColumnStats& s = stats[column];
    const bool any = s.any;
    const bool logicals = s.logicals;
    const bool dates = s.dates;
    const bool numbers = s.numbers;
    const size_t decimals = s.decimals;
    const size_t text_width = s.text_width;
    const size_t integer_digits = s.integer_digits;
    const bool negative = s.negative;
    const size_t number_width = integer_digits + (negative ? 1 : 0) + (decimals > 0 ? decimals + 1 : 0);
    if (any && logicals) {
      field.Type = 'L';
      field.Width = 1;
    } else if (any && dates) {
      field.Type = 'D';
      field.Width = 8;
    } else if (any && numbers && number_width <= kMaxNumberWidth && decimals <= 15) {
      field.Type = 'N';
      field.Width = int(number_width);
      field.Decimals = int(decimals);
    } else {
      if (text_width > kMaxCharacterWidth) {
        throw TImportError{"field " + field.Name + ": values of up to " +
                           std::to_string(text_width) +
                           " bytes do not fit a character field (254 at most); give --schema "
                           "with NAME M"};
      }
      field.Type = 'C';
      field.Width = int(text_width);
    }
  }
  return fields;
}

// Matches the schema's fields with the header's columns by name.
void PlaceColumns(std::vector<TImportField>& fields,
                  const std::vector<std::string_view>& header) {
  for (TImportField& field : fields) {
    size_t column = header.size();
    for (size_t i = 0; i < header.size(); ++i) {
      if (UpperText(TrimBoth(header[i])) == field.Name) column = i;
    }
    if (column == header.size()) {
      throw TImportError{"line 1: no column " + field.Name + " for the schema's field"};
    }
    field.Column = column;
  }
  for (size_t i = 0; i < header.size(); ++i) {
    const bool used = std::any_of(fields.begin(), fields.end(),
                                  [i](const TImportField& f) { return f.Column == i; });
    if (!used) {
      throw TImportError{"line 1: the column \"" + std::string(header[i]) +
                         "\" is in no field of the schema"};
    }
  }
}

std::string FieldsSummary(const std::vector<TImportField>& fields) {
  std::string text;
  for (const TImportField& field : fields) {
    if (!text.empty()) text += ", ";
    text += FieldTypeText(field);
  }
  return text;
}

// Puts one CSV value into the field's bytes of the record image.
// Where memo text goes: the new table's memo file.
struct TMemoTarget {
  TDbfTable* Table = nullptr;
  TMemoFile* File = nullptr;
  int Index = 0;  // the field's number in the table, from 0
};

void PutValue(const TImportField& field, std::string_view value, const TCsvRecord& record,
              uint16_t code_page, std::string& converted, uint8_t* target,
              const TMemoTarget& memo) {
  char* out = reinterpret_cast<char*>(target);
  if (field.Type != 'N' && field.Type != 'F') std::memset(out, ' ', size_t(field.Width));
  const auto fail = [&](const std::string& why) {
    return TImportError{"line " + std::to_string(record.Line) + ", field " + field.Name + ": " +
                        why};
  };
  switch (field.Type) {
    case 'C': {
      std::string refused;
      if (!ToTableText(value, converted, code_page, refused)) throw fail(refused);
      if (converted.size() > size_t(field.Width)) {
        throw fail("\"" + std::string(value) + "\" is " + std::to_string(converted.size()) +
                   " bytes, the field holds " + std::to_string(field.Width));
      }
      std::memcpy(out, converted.data(), converted.size());
      return;
    }
    case 'N':
    case 'F':
      switch (StoreNumberText(value, field.Width, field.Decimals, out)) {
        case TNumberRefusal::None:
          return;
        case TNumberRefusal::NoNumber:
          throw fail("\"" + std::string(value) + "\" is no number");
        case TNumberRefusal::TooManyDecimals:
          throw fail("\"" + std::string(value) + "\" has more decimals than " +
                     FieldTypeText(field).substr(field.Name.size() + 1) + " holds");
        case TNumberRefusal::TooWide:
          throw fail("\"" + std::string(value) + "\" does not fit " +
                     FieldTypeText(field).substr(field.Name.size() + 1));
      }
      return;
    case 'D': {
      const std::string_view trimmed = TrimBlanks(value);
      if (trimmed.empty()) return;
      if (!ParseDate(trimmed, out)) {
        throw fail("\"" + std::string(value) + "\" is no date (YYYY-MM-DD)");
      }
      return;
    }
    case 'L': {
      const std::string_view trimmed = TrimBlanks(value);
      if (trimmed.empty()) return;
      const char logical = LogicalOf(trimmed);
      if (logical == 0) throw fail("\"" + std::string(value) + "\" is no logical value (T or F)");
      out[0] = logical;
      return;
    }
    case 'M': {
      std::memset(out, ' ', size_t(field.Width));
      if (value.empty()) return;
      std::string refused;
      if (!ToTableText(value, converted, code_page, refused)) throw fail(refused);
      uint32_t block = 0;
      std::string problem;
      if (const uint16_t status =
              WriteMemo(*memo.File, 0, converted, kMemoTypeText, block, problem)) {
        throw fail("the memo cannot be stored: " + problem + " (" + ErrorMessage(status) + ")");
      }
      MemoBlockToField(*memo.Table, memo.Table->Fields[memo.Index], int32_t(block), out,
                       size_t(field.Width));
      return;
    }
    default:
      throw fail("no field of this type can be imported");
  }
}

// Records are appended in blocks of about this size. A block larger than half the engine's
// mapped window is written with one call, not stored page by page into a mapping, which
// takes the system far less work per page.
constexpr size_t kRecordBlockSize = 1024 * 1024;
static_assert(kRecordBlockSize > kMapWindowSize / 2);

// A block holds a whole number of pages where that keeps it under a few MiB, so that every
// block starts at the same place in a page: writes whose start moves along the pages (a
// 1 MiB block of 28-byte records is 4 bytes short of 1 MiB) took the system about a third
// more time per MiB. The page of most systems; a larger one is a multiple of it.
constexpr size_t kPageBytes = 4096;
constexpr size_t kLargestBlock = 4 * kRecordBlockSize;

size_t RecordsPerBlock(size_t record_length) {
  const size_t records = std::max<size_t>(1, kRecordBlockSize / record_length);
  const size_t page_records = kPageBytes / std::gcd(record_length, kPageBytes);
  const size_t whole_pages = (records + page_records - 1) / page_records * page_records;
  return whole_pages * record_length <= kLargestBlock ? whole_pages : records;
}

// Opens the new table for reading and writing, excluding every other opener.
void OpenNewTable(TDbfTable& table, const std::string& path) {
  table.FileName = path;
  table.OemTranslate = false;  // the image gets the code page's bytes directly
  const uint8_t saved_mode = FileOpenMode;
  FileOpenMode = kOpenModeReadWriteExclusive;
  try {
    OpenDbf(table);
  } catch (...) {
    FileOpenMode = saved_mode;
    throw;
  }
  FileOpenMode = saved_mode;
}

void RemoveQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

int RunImport(const TArguments& arguments) {
  const std::string& csv_path = arguments.Operands[0];
  const std::string& table_path = arguments.Operands[1];
  if (arguments.Has("--schema") == arguments.Has("--infer")) {
    PrintProblem(arguments, "give either --schema or --infer");
    return kExitUsage;
  }
  StartTool();
  int64_t page = 1252;
  const std::string page_text = arguments.Value("--codepage", "1252");
  if (!ParseCount(page_text, page) || page > 65535 || DriverOfCodePage(uint16_t(page)) == 0 ||
      !CodePageSupported(uint16_t(page))) {
    PrintProblem(arguments, "--codepage: no language-driver byte names code page \"" + page_text +
                                "\" (1252, 1250, 1251, 437, 850, 866, ...)");
    return kExitUsage;
  }
  const uint16_t code_page = uint16_t(page);
  const std::string temporary = table_path + ".importing";
  bool created = false;
  try {
    std::vector<TImportField> fields;
    if (arguments.Has("--schema")) fields = ParseSchema(arguments.Value("--schema"));
    TCsvReader reader(csv_path);
    TCsvRecord header;
    if (!reader.Next(header)) throw TImportError{csv_path + " is empty: a header row is needed"};
    const size_t columns = header.Fields.size();
    int64_t record_count = 0;
    if (arguments.Has("--infer")) {
      fields = InferSchema(header.Fields, csv_path, code_page, record_count);
    } else {
      PlaceColumns(fields, header.Fields);
      if (arguments.Has("--dry-run")) {
        record_count = ForEachCsvRecord(csv_path, columns, [](const TCsvRecord&) {});
      }
    }
    if (fields.empty()) throw TImportError{"no fields to import"};
    if (arguments.Has("--dry-run")) {
      TOutput out;
      out.Append("--schema \"" + FieldsSummary(fields) + "\"\n");
      out.Append(std::to_string(record_count) + " records would be imported\n");
      return out.Finish() ? kExitOk : kExitProblems;
    }
    std::error_code error;
    if (std::filesystem::exists(table_path, error)) {
      throw TImportError{table_path + " exists already; import writes new tables only"};
    }
    if (std::filesystem::exists(temporary, error)) {
      throw TImportError{temporary + " exists (an import running, or one that was stopped): "
                                     "remove it first"};
    }

    bool memo_fields = false;
    for (const TImportField& field : fields) memo_fields |= field.Type == 'M';
    // The memo file's final name is the table's with its extension; both must be free.
    TDbfTable named;
    named.FileName = table_path;
    named.Header[0] = memo_fields ? kVersionDbase3Memo : kVersionDbase3;
    const std::string memo_path = memo_fields ? MemoFileNameOf(named) : "";
    if (memo_fields && std::filesystem::exists(memo_path, error)) {
      throw TImportError{memo_path + " exists already; import writes new tables only"};
    }

    std::vector<TFieldDef> definitions;
    for (const TImportField& field : fields) {
      TFieldDef definition;
      definition.Name = field.Name;
      definition.FieldType = field.Type;
      definition.Width = uint8_t(field.Width);
      definition.Decimals = uint8_t(field.Decimals);
      definitions.push_back(definition);
    }
    TDbfTable table;
    DefaultDbfVersion = memo_fields ? kVersionDbase3Memo : kVersionDbase3;
    // The page is written as the new table's language-driver byte, so readers decode it.
    TableCodePage = code_page;
    created = true;
    CreateDbf(table, temporary, uint16_t(definitions.size()), definitions.data());
    OpenNewTable(table, temporary);
    // The records go out in blocks of about 1 MiB, each one write call; the last, shorter
    // block would otherwise reserve space ahead that the close cuts off before the sync.
    WriteGrowthThroughTheSystem(table.File);
    TMemoFile memo;
    std::string memo_temporary;
    try {
      if (memo_fields) {
        memo_temporary = MemoFileNameOf(table);
        std::string problem;
        if (const uint16_t status = OpenMemoFile(memo, memo_temporary, table.Header[0],
                                                 kOpenModeReadWriteExclusive, problem)) {
          ReportError(status, problem + ": " + memo_temporary + " [import]");
        }
      }
      // The bar counts the input's bytes: the number of records is known only at the end.
      std::error_code unknown;
      const std::uintmax_t csv_size = std::filesystem::file_size(csv_path, unknown);
      TProgress progress(arguments, "import", unknown ? 0 : int64_t(csv_size), "bytes");
      std::string converted;
      for (size_t i = 0; i < fields.size(); ++i) fields[i].Offset = table.Fields[i].Offset;
      // The records go out a block at a time, each block in one write, and reach the disk
      // while the import goes on, so the sync before the rename has little left to wait
      // for.
      const size_t length = table.RecordLength;
      const size_t per_block = RecordsPerBlock(length);
      std::vector<uint8_t> block(per_block * length);
      size_t in_block = 0;
      TBackgroundSync background_sync(table.File.Handle);
      // A sync after every block: the disk starts on the table with its first block and
      // keeps at it while the records are made (a request made while a sync runs makes one
      // sync more, not one per block), and the sync before the rename finds about a block
      // left. The disk, not the parsing, sets much of an import's pace: a sync every 4 MiB
      // left it idle for the first ones and left more for the end.
      const auto write_block = [&] {
        AppendDbfRecords(table, block.data(), uint32_t(in_block));
        in_block = 0;
        background_sync.Request();
      };
      // A CSV column per number field, when every field is one: such records mostly go
      // the plain way.
      std::vector<TPlainColumn> plain(columns);
      size_t planned = 0;
      for (const TImportField& field : fields) {
        if (field.Type != 'N' && field.Type != 'F') break;
        plain[field.Column] = {field.Offset, size_t(field.Width), field.Decimals};
        ++planned;
      }
      if (planned != columns || fields.size() != columns) plain.clear();
      // The reader that read the header reads on.
      record_count = StoreCsvRecords(
          reader, plain,
          [&] {
            uint8_t* const image = block.data() + in_block * length;
            image[0] = ' ';
            return image;
          },
          [&](const TCsvRecord& row, uint8_t* image) {
            if (!CheckFieldCount(row, columns)) return false;
            for (size_t i = 0; i < fields.size(); ++i) {
              const TImportField& field = fields[i];
              const std::string_view value = row.Fields[field.Column];
              uint8_t* const target = image + field.Offset;
              // Numbers, the bulk of most CSV files, go the short way; PutValue names the
              // reason when one is refused.
              if ((field.Type == 'N' || field.Type == 'F') &&
                  StoreNumberText(value, field.Width, field.Decimals,
                                  reinterpret_cast<char*>(target)) == TNumberRefusal::None) {
                continue;
              }
              PutValue(field, value, row, code_page, converted, target, {&table, &memo, int(i)});
            }
            return true;
          },
          [&] {
            if (++in_block == per_block) write_block();
            progress.Update(reader.Position());
          });
      if (in_block > 0) write_block();
      if (const uint16_t status = background_sync.Finish()) {
        ReportError(status, "File:  " + temporary + " [import]");
      }
      progress.Done();
      // The count and the end marker written, the space reserved ahead given back: the
      // files as they will stay.
      const uint8_t saved_marker = EofMarker;
      EofMarker = kEndOfFileByte;
      try {
        CloseDbf(table);
      } catch (...) {
        EofMarker = saved_marker;
        throw;
      }
      EofMarker = saved_marker;
      if (memo_fields) {
        CloseFile(memo.File);
        memo.Format = TMemoFormat::None;
        if (const uint16_t status = IOResult()) {
          ReportError(status, "File:  " + memo_temporary + " [import]");
        }
      }
      // On disk before the new name is: a crash then leaves no table of that name, or the
      // whole table.
      if (const uint16_t status = FlushPathToDisk(temporary)) {
        ReportError(status, "File:  " + temporary + " [import]");
      }
      if (memo_fields) {
        if (const uint16_t status = FlushPathToDisk(memo_temporary)) {
          ReportError(status, "File:  " + memo_temporary + " [import]");
        }
      }
    } catch (...) {
      CloseMemoFile(memo);
      CloseQuietly(table);
      if (!memo_temporary.empty()) RemoveQuietly(memo_temporary);
      throw;
    }
    // The memo file first: until the table has its name, nothing reads it.
    if (memo_fields) {
      std::filesystem::rename(memo_temporary, memo_path, error);
      if (error) {
        RemoveQuietly(memo_temporary);
        throw TImportError{"cannot rename " + memo_temporary + ": " + error.message()};
      }
    }
    std::filesystem::rename(temporary, table_path, error);
    if (error) throw TImportError{"cannot rename " + temporary + ": " + error.message()};
    // The new name on disk too; the table is whole either way, so a failure here is
    // reported without taking the table away.
    const std::filesystem::path directory = std::filesystem::path(table_path).parent_path();
    if (const uint16_t status = FlushPathToDisk(directory.empty() ? "." : directory.string())) {
      PrintProblem(arguments, table_path + " is complete, but its directory could not be "
                              "synced to disk: " + ErrorMessage(status));
      return kExitProblems;
    }
    TOutput out;
    out.Append(table_path + ": " + std::to_string(record_count) + " records, fields " +
               FieldsSummary(fields) + "\n");
    return out.Finish() ? kExitOk : kExitProblems;
  } catch (const TImportError& problem) {
    if (created) RemoveQuietly(temporary);
    PrintProblem(arguments, problem.Text);
    return kExitProblems;
  } catch (const TCsvError& problem) {
    if (created) RemoveQuietly(temporary);
    PrintProblem(arguments, problem.Text);
    return kExitProblems;
  } catch (const std::exception& error) {
    if (created) RemoveQuietly(temporary);
    std::fflush(stdout);
    PrintEngineError(error);
    return kExitProblems;
  }
}

}  // namespace

const TCommandSpec kImportCommand = {
    "import",
    "(--schema FIELDS | --infer) [OPTIONS] CSV TABLE",
    "load a CSV file into a new table",
    "Reads CSV as RFC 4180 describes it (a header row naming the columns, fields in double\n"
    "quotes where they hold commas, quotes or line breaks, rows ending in CR LF or LF), in\n"
    "UTF-8, and writes a new table. The fields come from --schema, matched with the columns\n"
    "by name, or from the data with --infer (logical, date, number or character, as narrow\n"
    "as the values allow; numbers with leading zeros stay text).\n\n"
    "A value that does not fit its field (text too long, a number too wide or with more\n"
    "decimals than the field, a date or logical value that is none) stops the import with\n"
    "the line and the field: nothing is cut or starred. The table is written as\n"
    "TABLE.importing and renamed to TABLE only once it is complete and on disk, so a failed\n"
    "import leaves nothing behind; an existing TABLE is never replaced.\n\n"
    "Values: numbers as plain decimals (123, -4.5), dates as YYYY-MM-DD or YYYYMMDD,\n"
    "logicals as T, F, Y, N, true, false, yes or no; an empty value leaves the field blank.",
    {{"--schema", "FIELDS", "the fields: \"NAME C(20), QTY N(8,2), WHEN D, OK L\""},
     {"--infer", nullptr, "the fields from the data"},
     {"--dry-run", nullptr, "show the fields (as a --schema text) and write nothing"},
     {"--codepage", "N",
      "the code page of the new table's text, named by its language-driver byte (1252, the "
      "default)"}},
    2,
    RunImport,
};

}  // namespace zorva::cli
