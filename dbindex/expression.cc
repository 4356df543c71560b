/*
 * Compiles an xBase expression text into a tree of TNode for one table, then evaluates that tree
 * against a record image to give index keys, filter results and other values. TParser reads one
 * token ahead and descends by operator precedence, checking kinds and working out each node's kind
 * and greatest width as it builds, so both are known before any record is read.
 * CompileExpressionQuietly runs the parser and turns its exception into a failure report.
 * EvaluateExpression then walks the tree through Evaluate, where nodes write into result slots
 * kept inside the tree. Date text, the century and the open work areas come from global settings
 * read on the way.
 */
#include "dbindex/expression.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbf4/formats.h"
#include "dbf4/number_text.h"
#include "dbflow/areas.h"
#include "support/dates.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/settings.h"
#include "support/strings.h"

namespace zorva {

namespace {

constexpr int kStoredDateWidth = 8;  // YYYYMMDD
constexpr int kLogicalWidth = 1;
constexpr int kNumberWidth = 10;  // a computed number, RECNO(), VAL(): STR's default width
constexpr int kStrDefaultWidth = 10;
constexpr int kBinaryMemoWidth = 4;
constexpr int kStrMaxWidth = 255;
constexpr int kStrMaxDecimals = 15;
// Nesting deeper than this is refused instead of recursing on: the parser and the evaluator
// both walk the tree recursively.
constexpr int kMaxDepth = 100;
// Bounds what kMaxDepth does not see: a chain such as A + B + C is parsed by a loop, so it adds no
// parser depth, yet each operator puts one more level on the tree. A leaf has height 1, so a chain
// of 199 operators reaches 200 and passes, and one more is refused.
constexpr int kMaxHeight = 200;
// Counted in bytes of the whole text, blanks included, and tested before any token is read.
constexpr size_t kMaxExpressionLength = 4096;

// The parser settles the operation from the operand kinds, so one symbol can become several
// values: "+" gives Concat, Add or DatePlusDays, and "-" gives ConcatMovingBlanks, Subtract,
// DateMinusDays or DaysBetween. A new value needs a case in Evaluate, which has no default.
enum class TOp : uint8_t {
  Field,
  AliasField,
  Literal,
  Concat,
  ConcatMovingBlanks,
  Add,
  Subtract,
  Multiply,
  Divide,
  Negate,
  DatePlusDays,   // date + n, n + date
  DateMinusDays,  // date - n
  DaysBetween,    // date - date
  Equal,          // = (left cut to the right side's length)
  ExactEqual,     // ==
  NotEqual,
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  Contained,  // $
  And,
  Or,
  Not,
  Upper,
  Lower,
  Left,
  Right,
  Substr,
  RTrim,
  LTrim,
  AllTrim,
  Str,
  Val,
  Dtos,
  Dtoc,
  Ctod,
  Iif,
  Deleted,
  RecNo,
};

// Readers of field bytes (the field's whole width) into a value of the field's kind.
using TFieldReader = void (*)(std::string_view bytes, TValue& value);

// Trailing blanks are kept, so a character field always yields its full width and keys built from
// it line up.
void ReadCharacter(std::string_view bytes, TValue& value) { value.Text.assign(bytes); }
void ReadNumber(std::string_view bytes, TValue& value) { value.Number = ParseFieldDouble(bytes); }
void ReadMemoBlock(std::string_view bytes, TValue& value) { value.Number = ParseFieldInt32(bytes); }
// A memo field of width 4 holds its block number as a little-endian binary number.
void ReadBinaryMemoBlock(std::string_view bytes, TValue& value) {
  value.Number = GetLe32(reinterpret_cast<const uint8_t*>(bytes.data()));
}
// Cut or filled to exactly 8 bytes. A narrower field ends in blanks, which StoredDateToDays then
// refuses as a date.
void ReadDate(std::string_view bytes, TValue& value) {
  value.Text.assign(bytes.substr(0, kStoredDateWidth));
  value.Text.resize(kStoredDateWidth, ' ');
}
// Only T, t, Y and y read as true; a blank, a question mark or an empty field reads as false.
void ReadLogical(std::string_view bytes, TValue& value) {
  const char c = bytes.empty() ? ' ' : bytes[0];
  value.Logical = c == 'T' || c == 't' || c == 'Y' || c == 'y';
}

// How an expression reads one field type: its kind, its width, its reader.
struct TFieldAccess {
  TValueKind Kind;
  // The width of the value, which can differ from the bytes read from the record: a binary memo
  // field takes 4 bytes there but has width 10 here.
  int Width;
  TFieldReader Read;
};

// The one place that knows which field types an expression can read, and as what: a new
// type is one more case here.
bool FieldAccessFor(const TFieldDef& field, TFieldAccess& access) {
  // The type letter is folded to upper case, so a descriptor holding a lower-case letter is read
  // the same way.
  switch (UpperAscii(field.FieldType)) {
    case 'C':
      access = {TValueKind::Character, field.Width, ReadCharacter};
      return true;
    case 'N':
    case 'F':
      access = {TValueKind::Numeric, field.Width, ReadNumber};
      return true;
    case 'D':
      access = {TValueKind::Date, kStoredDateWidth, ReadDate};
      return true;
    case 'L':
      access = {TValueKind::Logical, kLogicalWidth, ReadLogical};
      return true;
    case 'M':  // the memo block number
      if (field.Width == kBinaryMemoWidth) {
        // Four binary bytes can hold a number of ten digits, so the field's own width of 4 would
        // be too small for its value.
        access = {TValueKind::Numeric, kNumberWidth, ReadBinaryMemoBlock};
      } else {
        access = {TValueKind::Numeric, field.Width, ReadMemoBlock};
      }
      return true;
    default:
      // FieldNode turns this into a compile error with the code kInvalidFieldType, so an
      // unreadable field never reaches Evaluate.
      return false;
  }
}

// Which members count depends on Op. Children are held by value in Args, so copying a node copies
// its whole subtree; the parser moves nodes for that reason.
struct TNode {
  TOp Op = TOp::Literal;
  TValueKind Kind = TValueKind::Character;
  // The most characters a character result can have, fixed at compile time. Trimming keeps the
  // argument's width because the text may have no blanks to lose.
  int Width = 0;
  int Height = 1;  // levels of the tree below and including this node
  TValue Constant{TValueKind::Character, {}, 0, false};  // Literal
  // A copy of the descriptor taken at compile time. Evaluation does not depend on the table's own
  // array still being there, and AliasFieldInto can compare the copy with what the area holds now.
  TFieldDef Field;                                       // Field, AliasField
  TFieldReader Read = nullptr;                           // Field, AliasField
  uint8_t Area = 0;                                      // AliasField
  bool AnsiLetters = false;                              // Upper, Lower
  std::vector<TNode> Args;
  // Mutable because Evaluate takes the tree as const and still writes here. PrepareResults sets
  // Kind once; evaluation changes only Text, Number and Logical.
  mutable TValue Result{TValueKind::Character, {}, 0, false};  // see Evaluate
};

}  // namespace

// Owns the tree and the source text; the text is kept for ExpressionText and for messages.
struct TExpression {
  std::string Text;
  TNode Root;
};

// Deleting needs the complete type, which exists only in this file, so the body stands after the
// struct.
void TExpressionDeleter::operator()(TExpression* expression) const { delete expression; }

namespace {

// ---- reading fields ----

// The field's bytes in `record`; blanks stand in for bytes past the record's end (a
// descriptor read from a file may claim more than the record holds).
std::string FieldBytes(const TFieldDef& field, const uint8_t* record, uint16_t record_length) {
  // Starting from blanks means a null record, or a field that begins at or past the record's end,
  // needs no branch of its own.
  std::string text(field.Width, ' ');
  if (record != nullptr && field.Offset < record_length) {
    // A field of width 10 at offset 95 in a record of 100 bytes gets min(10, 100 - 95) = 5 bytes
    // copied and keeps 5 blanks.
    const size_t present = std::min<size_t>(field.Width, size_t(record_length) - field.Offset);
    std::memcpy(text.data(), record + field.Offset, present);
  }
  return text;
}

// The node supplies the reader and `field` the position. They are passed apart because
// AliasFieldInto may read by the live descriptor instead of the node's copy.
void ReadFieldInto(const TNode& node, const TFieldDef& field, const uint8_t* record,
                   uint16_t record_length, TValue& value) {
  // A field wholly inside the image is read in place; only a short image needs the copy.
  if (record != nullptr && size_t(field.Offset) + field.Width <= record_length) {
    node.Read({reinterpret_cast<const char*>(record) + field.Offset, field.Width}, value);
  } else {
    // The temporary string lives until the call returns, and the readers copy or convert what they
    // need, so no view into it survives.
    node.Read(FieldBytes(field, record, record_length), value);
  }
}

// ---- dates ----

bool IsBlankDate(std::string_view stored) {
  // An empty text counts as blank too, since all_of is true for an empty range.
  return std::all_of(stored.begin(), stored.end(), [](char c) { return c == ' '; });
}

// The stored date in the current date picture.
std::string StoredDateToText(std::string_view stored) {
  // Leaving here also protects the calls below: on an empty text substr(4, 2) would throw.
  if (IsBlankDate(stored)) return DatePicture(DateFormat).str();
  const std::string_view year = Century ? stored.substr(0, 4) : stored.substr(2, 2);
  const std::string_view month = stored.substr(4, 2);
  const std::string_view day = stored.substr(6, 2);
  std::string text;
  // With Century off, 20240315 becomes 03/15/24 for format 0, 24.03.15 for 1, 15/03/24 for 2,
  // 15-03-24 for 3 and 15.03.24 for 4 to 8.
  switch (DateFormat) {
    case 0:
      text.append(month).append("/").append(day).append("/").append(year);
      break;
    case 1:
      text.append(year).append(".").append(month).append(".").append(day);
      break;
    case 2:
      text.append(day).append("/").append(month).append("/").append(year);
      break;
    case 3:
      text.append(day).append("-").append(month).append("-").append(year);
      break;
    default:
      // Any value above 8 keeps the day-first order with slashes, as its blank picture does.
      text.append(day).append(DateFormat <= 8 ? "." : "/").append(month);
      text.append(DateFormat <= 8 ? "." : "/").append(year);
      break;
  }
  return text;
}

// A date text in the current format as YYYYMMDD; 8 blanks when it is not a valid date.
std::string DateTextToStored(std::string_view text) {
  const std::string blank(kStoredDateWidth, ' ');
  TDateText date(TrimBoth(text));
  if (date.empty() || !CheckDateText(date)) return blank;
  const std::string_view normal = date.view();
  const size_t year_length = Century ? 4 : 2;
  // Month and day take two characters each and the two separators one each, which makes 6 beside
  // the year: 8 characters in all, or 10 with Century on. The fixed positions below rely on this
  // length.
  if (normal.size() != 6 + year_length) return blank;
  std::string_view year, month, day;
  if (DateFormat == 1) {
    // Year first: in "24.03.15" the year has 2 characters, so the month starts at 2 + 1 = 3 and
    // the day at 2 + 4 = 6.
    year = normal.substr(0, year_length);
    month = normal.substr(year_length + 1, 2);
    day = normal.substr(year_length + 4, 2);
  } else {
    year = normal.substr(6, year_length);
    // Only format 0 puts the month first. In "03/15/24" it starts at 0 and the day at 3; the
    // remaining formats swap the two.
    month = normal.substr(DateFormat == 0 ? 0 : 3, 2);
    day = normal.substr(DateFormat == 0 ? 3 : 0, 2);
  }
  std::string stored;
  // The century has to go in before the year is appended, as the stored form starts with it. The
  // length test below turns any result that is not 8 characters into the blank date.
  if (year.size() == 2) stored = CenturyDigits(year).str();
  stored.append(year).append(month).append(day);
  if (stored.size() != size_t(kStoredDateWidth)) return blank;
  return stored;
}

// False for the blank date and for bytes that are not a valid YYYYMMDD date.
bool StoredDateToDays(std::string_view stored, int64_t& days) {
  // The loop below reads 8 bytes without testing the length again, so this test must come first.
  if (stored.size() != size_t(kStoredDateWidth)) return false;
  int64_t parts[3] = {0, 0, 0};
  const size_t lengths[3] = {4, 2, 2};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    for (size_t k = 0; k < lengths[i]; ++k, ++at) {
      // Testing each digit makes the blank date fail at its first byte and keeps signs and inner
      // blanks out.
      if (stored[at] < '0' || stored[at] > '9') return false;
      parts[i] = parts[i] * 10 + (stored[at] - '0');
    }
  }
  const int64_t y = parts[0], m = parts[1], d = parts[2];
  // February is listed with 29 days and the next test takes that day back in common years:
  // 20230229 passes the table and fails there, while 20240229 passes both.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > kMonthDays[m - 1]) return false;
  if (m == 2 && d == 29 && !IsLeapYear(int32_t(y))) return false;
  // Callers use only differences and offsets of this count, so which day is number zero does not
  // matter to them.
  days = DaysFromCivil(y, m, d);
  return true;
}

// The date `n` days (cut to whole days) after `stored`; blank when `stored` is not a date
// or the result falls outside the years 1 to 9999.
std::string AddDays(std::string_view stored, double n) {
  const std::string blank(kStoredDateWidth, ' ');
  int64_t days = 0;
  constexpr double kDayLimit = 4e6;  // more than the whole range of four-digit years
  // The negated comparison is true for NaN as well, and the limit keeps the cast to int64_t below
  // within range.
  if (!StoredDateToDays(stored, days) || !(std::fabs(n) < kDayLimit)) return blank;
  int64_t y, m, d;
  // Whole days are cut toward zero, so 1.9 adds 1 and -1.9 takes 1 away. 20240228 plus 2 passes
  // the leap day and gives 20240301.
  CivilFromDays(days + int64_t(std::trunc(n)), y, m, d);
  if (y < 1 || y > 9999) return blank;
  char text[kStoredDateWidth + 1];
  // The year is known to lie between 1 and 9999, so the text is exactly 8 digits: year 33 is
  // written as 0033.
  std::snprintf(text, sizeof text, "%04d%02d%02d", int(y), int(m), int(d));
  return std::string(text, kStoredDateWidth);
}

// ---- strings and numbers ----

// Letter case. A table marked as Windows ANSI (code page 1252) by its language-driver byte
// takes the engine's Windows-1252 letter rules (UpperChar; lower case is their inverse), as
// the products writing such tables do; in any other table only A to Z change, because the
// letters above 127 of a DOS or unnamed code page are not known here and mapping them by
// the ANSI rules would corrupt them.
struct TLowerTable {
  char Map[256];
  TLowerTable() {
    for (int c = 0; c < 256; ++c) Map[c] = char(c);
    // A pass of its own, because a capital whose code lies above its small letter would otherwise
    // be set back by the identity fill. For 'a' UpperChar gives 'A', so Map['A'] becomes 'a' while
    // Map['a'] stays. If two letters share a capital, the higher code wins.
    for (int c = 0; c < 256; ++c) {
      const uint8_t upper = uint8_t(UpperChar(char(c)));
      if (upper != c) Map[upper] = char(c);
    }
  }
};

bool HasAnsiLetters(const TDbfTable& table) {
  switch (table.Header[kPrologLanguageDriver]) {
    case 0x03:  // Windows ANSI
    case 0x57:  // ANSI
    case 0x58:  // Western European ANSI
    case 0x59:  // Spanish ANSI
      return true;
    default:
      return false;
  }
}

// Works byte for byte in place and never changes the length, so the node's width holds for the
// result.
void ChangeCase(std::string& text, bool upper, bool ansi) {
  // Built at the first call and kept for the rest of the run.
  static const TLowerTable lower;
  for (char& c : text) {
    if (ansi) {
      // The cast matters where char is signed: a letter above 127 would otherwise give a negative
      // index.
      c = upper ? UpperChar(c) : lower.Map[uint8_t(c)];
    } else if (upper && c >= 'a' && c <= 'z') {
      c = char(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    }
  }
}

// Removes blanks only, not tabs or zero bytes. The result is a view into the caller's text and
// must not outlive it.
std::string_view TrimBlanksRight(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  return text.substr(0, end);
}

std::string_view TrimBlanksLeft(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  return text.substr(start);
}

// A count argument as a length: negative and NaN give 0, huge values are held.
size_t CountOf(double n) {
  if (!(n > 0)) return 0;
  // The cap keeps the cast defined for huge values. Fractions are cut, so 3.9 counts as 3.
  if (n > 1e9) return size_t(1e9);
  return size_t(n);
}

// STR: right-aligned in `width`; decimals are given up one by one before the text is
// starred, so a number that fits without its fraction still shows.
void FormatStr(double value, int width, int decimals, std::string& text) {
  text.assign(size_t(width), ' ');
  // For 123.5 with width 5 and 2 decimals, "123.50" needs 6 characters and is starred, so the next
  // round with 1 decimal gives "123.5".
  for (int d = decimals; d >= 0; --d) {
    // The point and d digits take d + 1 characters, and at least one must remain before the point:
    // width 3 with 2 decimals is skipped. Zero decimals are always tried.
    if (d > 0 && d + 1 >= width) continue;
    FormatFixedPoint(value, d, text.data(), text.size());
    // When even the round without decimals is starred, the loop ends and the text stays as that
    // round left it, which is the result for a number too large.
    if (text[0] == '*') continue;
    // A negative number that rounds to zero shows no sign: the field writer keeps the sign
    // bit, STR shows the value.
    const size_t minus = text.find('-');
    // Looks for anything but zeros and the point after the sign: "-0.00" loses its minus, "-0.50"
    // keeps it because of the 5.
    if (minus != std::string::npos &&
        text.find_first_not_of("0.", minus + 1) == std::string::npos) {
      text[minus] = ' ';
    }
    return;
  }
}

// ---- comparing ----

// <0, 0, >0 by bytes; a prefix sorts first.
int CompareBytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  // memcmp compares unsigned bytes, so codes above 127 sort after the ASCII letters. An empty side
  // is kept away from it, since an empty view may have a null pointer.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  // Reached when the common part is equal: "AB" against "ABC" gives -1.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Looks only at the kind of `a`; the parser has already refused operands of different kinds.
int CompareValues(const TValue& a, const TValue& b) {
  switch (a.Kind) {
    case TValueKind::Numeric:
      return a.Number < b.Number ? -1 : (a.Number > b.Number ? 1 : 0);
    case TValueKind::Logical:
      return int(a.Logical) - int(b.Logical);
    default:
      // Dates come here as well. Byte order of YYYYMMDD is calendar order, and the blank date
      // sorts before every real one because a blank is lower than a digit.
      return CompareBytes(a.Text, b.Text);
  }
}

// "=" on characters: the left side cut to the right side's length.
bool LooseEqual(const TValue& a, const TValue& b) {
  if (a.Kind != TValueKind::Character) return CompareValues(a, b) == 0;
  // The right side sets the length, so the operator is not symmetric: "ABC" = "AB" is true and
  // "AB" = "ABC" is false. An empty right side equals any text.
  if (a.Text.size() < b.Text.size()) return false;
  return std::memcmp(a.Text.data(), b.Text.data(), b.Text.size()) == 0;
}

// ---- evaluating ----

struct TContext {
  // What one evaluation reads. It holds a reference and a bare pointer, so it lasts only for the
  // call that built it; Record may be null, which reads as blanks.
  const TDbfTable& Table;
  const uint8_t* Record;
  int32_t RecordNumber;
};

// Each node evaluates into its own result slot, whose text keeps its capacity from one
// record to the next: a key costs no allocation once the slots have grown. Not reentrant
// for one expression, as nothing in the engine evaluates an expression inside itself.
const TValue& Evaluate(const TNode& node, const TContext& context);

void AliasFieldInto(const TNode& node, const TContext& context, TValue& result) {
  const TWorkArea* area = node.Area <= MaxWorkArea ? WorkAreas[node.Area] : nullptr;
  // When the area holds the very table being evaluated, the image given by the caller counts, not
  // the table's own buffer; the two may hold different records.
  if (area != nullptr && &area->Table == &context.Table) {
    ReadFieldInto(node, node.Field, context.Record, context.Table.RecordLength, result);
    return;
  }
  // The other area may have been closed or reopened since: its field must still be there
  // with the same layout, else the value is the blank of the field's kind.
  const TFieldDef* live = nullptr;
  if (area != nullptr && area->Table.Fields != nullptr) {
    for (int i = 0; i < area->Table.FieldCount; ++i) {
      const TFieldDef& f = area->Table.Fields[i];
      // All four must agree. If a field was inserted ahead of this one, its offset has moved and
      // the value becomes blank, instead of bytes being read from the wrong place.
      if (f.Name.view() == node.Field.Name.view() && f.FieldType == node.Field.FieldType &&
          f.Width == node.Field.Width && f.Offset == node.Field.Offset) {
        live = &f;
        break;
      }
    }
  }
  if (live == nullptr) {
    // A null image of length 0 makes ReadFieldInto hand blanks to the reader.
    ReadFieldInto(node, node.Field, nullptr, 0, result);
  } else {
    // Reads the record the other area stands on at this moment, so the result follows that area's
    // position.
    ReadFieldInto(node, *live, area->Table.RecordImage, area->Table.RecordLength, result);
  }
}

const TValue& Evaluate(const TNode& node, const TContext& context) {
  // Evaluates a child only when it is asked for: the right side of .AND. and .OR. and the branch
  // IIF does not take are skipped. The reference points into that child's own slot, so references
  // to two children can be held together.
  auto arg = [&](size_t i) -> const TValue& { return Evaluate(node.Args[i], context); };
  TValue& r = node.Result;
  switch (node.Op) {
    case TOp::Field:
      ReadFieldInto(node, node.Field, context.Record, context.Table.RecordLength, r);
      break;
    case TOp::AliasField:
      AliasFieldInto(node, context, r);
      break;
    case TOp::Literal:
      // A literal is returned from where the parser put it; its Result slot is never filled.
      return node.Constant;
    case TOp::Concat:
      r.Text.assign(arg(0).Text);
      r.Text.append(arg(1).Text);
      break;
    case TOp::ConcatMovingBlanks: {
      const std::string& a = arg(0).Text;
      // The trimmed view stays valid while the second argument is evaluated, because that writes
      // to other slots. "AB  " - "CD " gives "AB", then "CD ", then the 2 blanks taken off: 7
      // characters, as many as went in.
      const std::string_view trimmed = TrimBlanksRight(a);
      r.Text.assign(trimmed);
      r.Text.append(arg(1).Text);
      r.Text.append(a.size() - trimmed.size(), ' ');
      break;
    }
    case TOp::Add:
      r.Number = arg(0).Number + arg(1).Number;
      break;
    case TOp::Subtract:
      r.Number = arg(0).Number - arg(1).Number;
      break;
    case TOp::Multiply:
      r.Number = arg(0).Number * arg(1).Number;
      break;
    case TOp::Divide:
      r.Number = arg(0).Number / arg(1).Number;
      break;
    case TOp::Negate:
      r.Number = -arg(0).Number;
      break;
    case TOp::DatePlusDays:
      r.Text = AddDays(arg(0).Text, arg(1).Number);
      break;
    case TOp::DateMinusDays:
      r.Text = AddDays(arg(0).Text, -arg(1).Number);
      break;
    case TOp::DaysBetween: {
      int64_t a = 0, b = 0;
      // A blank or invalid date on either side gives 0 days. 20240301 - 20240228 gives 2.
      const bool known = StoredDateToDays(arg(0).Text, a) && StoredDateToDays(arg(1).Text, b);
      r.Number = known ? double(a - b) : 0;
      break;
    }
    case TOp::Equal:
      r.Logical = LooseEqual(arg(0), arg(1));
      break;
    case TOp::NotEqual:
      r.Logical = !LooseEqual(arg(0), arg(1));
      break;
    case TOp::ExactEqual:
      r.Logical = CompareValues(arg(0), arg(1)) == 0;
      break;
    case TOp::Less:
      r.Logical = CompareValues(arg(0), arg(1)) < 0;
      break;
    case TOp::LessEqual:
      r.Logical = CompareValues(arg(0), arg(1)) <= 0;
      break;
    case TOp::Greater:
      r.Logical = CompareValues(arg(0), arg(1)) > 0;
      break;
    case TOp::GreaterEqual:
      r.Logical = CompareValues(arg(0), arg(1)) >= 0;
      break;
    case TOp::Contained: {
      const std::string& needle = arg(0).Text;
      r.Logical = arg(1).Text.find(needle) != std::string::npos;
      break;
    }
    case TOp::And:
      r.Logical = arg(0).Logical && arg(1).Logical;
      break;
    case TOp::Or:
      r.Logical = arg(0).Logical || arg(1).Logical;
      break;
    case TOp::Not:
      r.Logical = !arg(0).Logical;
      break;
    case TOp::Upper:
    case TOp::Lower:
      r.Text.assign(arg(0).Text);
      ChangeCase(r.Text, node.Op == TOp::Upper, node.AnsiLetters);
      break;
    case TOp::Left: {
      const std::string& s = arg(0).Text;
      r.Text.assign(s, 0, std::min(s.size(), CountOf(arg(1).Number)));
      break;
    }
    case TOp::Right: {
      const std::string& s = arg(0).Text;
      const size_t n = std::min(s.size(), CountOf(arg(1).Number));
      // RIGHT("ABCDE", 2) copies 2 characters from position 5 - 2 = 3, which is "DE". A count
      // above the length has been cut to it, so the start cannot fall below 0.
      r.Text.assign(s, s.size() - n, n);
      break;
    }
    case TOp::Substr: {
      const std::string& s = arg(0).Text;
      // Positions count from 1, and a start of 0 or less is taken as 1. SUBSTR("ABCDE", 2, 3) has
      // start 1 and gives "BCD".
      const size_t start = std::max<size_t>(CountOf(arg(1).Number), 1) - 1;
      const size_t count = node.Args.size() > 2 ? CountOf(arg(2).Number) : s.size();
      // assign throws when the start lies beyond the text, so that case gives an empty result
      // here. A count that is too long needs no test, because assign stops at the end.
      if (start >= s.size()) {
        r.Text.clear();
      } else {
        r.Text.assign(s, start, count);
      }
      break;
    }
    case TOp::RTrim:
      r.Text.assign(TrimBlanksRight(arg(0).Text));
      break;
    case TOp::LTrim:
      r.Text.assign(TrimBlanksLeft(arg(0).Text));
      break;
    case TOp::AllTrim:
      r.Text.assign(TrimBlanksLeft(TrimBlanksRight(arg(0).Text)));
      break;
    case TOp::Str: {
      // Taken from the argument's Constant without evaluating it: ParseCall leaves the checked
      // whole number there even when the argument is a Negate node.
      const int decimals = node.Args.size() > 2 ? int(node.Args[2].Constant.Number) : 0;
      // The second argument of STR was turned into node.Width at compile time, so it is not read
      // here.
      FormatStr(arg(0).Number, node.Width, decimals, r.Text);
      break;
    }
    case TOp::Val:
      r.Number = ParseDecimalDouble(TrimBlanksLeft(arg(0).Text));
      break;
    case TOp::Dtos:
      // A stored date already has the YYYYMMDD form, so only the kind changes, from date to
      // character.
      r.Text.assign(arg(0).Text);
      break;
    case TOp::Dtoc:
      r.Text = StoredDateToText(arg(0).Text);
      break;
    case TOp::Ctod:
      r.Text = DateTextToStored(arg(0).Text);
      break;
    case TOp::Iif:
      // Hands on the chosen branch's slot without a copy. The kind is right because ParseCall
      // requires both branches to share it.
      return arg(0).Logical ? arg(1) : arg(2);
    case TOp::Deleted:
      // The deletion mark is the first byte of the record image; without an image the record
      // counts as not deleted.
      r.Logical = context.Record != nullptr && context.Table.RecordLength > 0 &&
                  context.Record[0] == kRecordDeleted;
      break;
    case TOp::RecNo:
      r.Number = context.RecordNumber;
      break;
  }
  return r;
}

// Gives every result slot the kind of its node.
void PrepareResults(TNode& node) {
  // Must run over the finished tree before its first evaluation, since CompareValues and the
  // callers go by the kind in the slot and Evaluate does not set it.
  node.Result.Kind = node.Kind;
  for (TNode& arg : node.Args) PrepareResults(arg);
}

TValue MakeLogical(bool b) { return {TValueKind::Logical, {}, 0, b}; }
TValue MakeNumber(double n) { return {TValueKind::Numeric, {}, n, false}; }
TValue MakeText(std::string text) { return {TValueKind::Character, std::move(text), 0, false}; }

// ---- tokens ----

enum class TToken : uint8_t {
  End,
  Name,
  Number,
  String,
  True,
  False,
  And,
  Or,
  Not,
  LeftParen,
  RightParen,
  Comma,
  Arrow,
  Plus,
  Minus,
  Star,
  Slash,
  Equal,
  ExactEqual,
  NotEqual,
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  Dollar,
};

// Only ASCII letters count, whatever the table's code page. A byte above 127 outside a string ends
// a name and is then refused as an unexpected character.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct TFunction {
  const char* Name;
  TOp Op;
  int MinArgs;
  int MaxArgs;
};

// Searched from the front and the first hit wins, so a new name of four or more letters that is
// the beginning of a longer one must stand before it. A new operation also needs its case in
// ParseCall and in Evaluate.
constexpr TFunction kFunctions[] = {
    {"UPPER", TOp::Upper, 1, 1},     {"LOWER", TOp::Lower, 1, 1},   {"LEFT", TOp::Left, 2, 2},
    {"RIGHT", TOp::Right, 2, 2},     {"SUBSTR", TOp::Substr, 2, 3}, {"TRIM", TOp::RTrim, 1, 1},
    {"RTRIM", TOp::RTrim, 1, 1},     {"LTRIM", TOp::LTrim, 1, 1},   {"ALLTRIM", TOp::AllTrim, 1, 1},
    {"STR", TOp::Str, 1, 3},         {"VAL", TOp::Val, 1, 1},       {"DTOS", TOp::Dtos, 1, 1},
    {"DTOC", TOp::Dtoc, 1, 1},       {"CTOD", TOp::Ctod, 1, 1},     {"IIF", TOp::Iif, 3, 3},
    {"DELETED", TOp::Deleted, 0, 0}, {"RECNO", TOp::RecNo, 0, 0},
};

// A function by its name or, as xBase allows, by the first four letters or more of it.
const TFunction* FindFunction(const std::string& upper_name) {
  for (const TFunction& f : kFunctions) {
    const std::string_view name = f.Name;
    if (upper_name == name) return &f;
    // "DELE" finds DELETED; "DEL" is too short and "DELX" is no beginning of it.
    if (upper_name.size() >= 4 && upper_name.size() < name.size() &&
        name.substr(0, upper_name.size()) == upper_name) {
      return &f;
    }
  }
  return nullptr;
}

const char* KindName(TValueKind kind) {
  switch (kind) {
    case TValueKind::Character:
      return "character";
    case TValueKind::Numeric:
      return "numeric";
    case TValueKind::Date:
      return "date";
    case TValueKind::Logical:
      return "logical";
  }
  return "?";
}

// Thrown inside the compiler only; CompileExpression turns it into the report.
struct TCompileError {
  uint16_t Code;
  std::string Detail;
};

// Recursive descent, one method per precedence level, from loosest to tightest: .OR., .AND.,
// .NOT., comparison, sum, product, sign, primary. Each Parse method expects the first token of its
// part in token_ and leaves the first token after it there. Errors leave by exception, and the
// parser is not used afterwards.
class TParser {
 public:
  // Reads the first token so that ParseWhole can start. This can already throw, so the parser has
  // to be built inside the try block.
  TParser(std::string_view text, const TDbfTable& table) : text_(text), table_(table) { Advance(); }

  TNode ParseWhole() {
    TNode root = ParseOr();
    // Without this test a text such as "A B" would compile as A and the rest would be dropped
    // silently.
    if (token_ != TToken::End) Fail("unexpected " + TokenText() + " after the expression");
    return root;
  }

 private:
  // Fails at the current token, or at the 1-based position of `at` (a name already read).
  [[noreturn]] void Fail(const std::string& detail, uint16_t code = kInvalidExpression) {
    FailAt(token_start_, detail, code);
  }
  [[noreturn]] void FailAt(size_t at, const std::string& detail,
                           uint16_t code = kInvalidExpression) {
    throw TCompileError{code, detail + " at position " + std::to_string(at + 1)};
  }

  std::string TokenText() const {
    if (token_ == TToken::End) return "end";
    // Takes the source from the token's start to the read position, so a string is shown with its
    // quotes.
    return "\"" + std::string(text_.substr(token_start_, position_ - token_start_)) + "\"";
  }

  // Reads the next token into token_ (and its name, number or string).
  void Advance() {
    while (position_ < text_.size() && uint8_t(text_[position_]) <= ' ') ++position_;
    // Control characters have been skipped like blanks. The cast in the loop keeps bytes above 127
    // from being negative and skipped as well.
    token_start_ = position_;
    if (position_ >= text_.size()) {
      token_ = TToken::End;
      return;
    }
    const char c = text_[position_];
    const char next = position_ + 1 < text_.size() ? text_[position_ + 1] : '\0';
    if (IsNameStart(c)) {
      size_t end = position_;
      while (end < text_.size() && IsNameChar(text_[end])) ++end;
      // Upper case here makes functions, aliases and fields match in any letter case; FieldNode
      // and AliasField fold the other side of the comparison.
      name_ = UpperText(text_.substr(position_, end - position_));
      position_ = end;
      token_ = TToken::Name;
      return;
    }
    // A leading point starts a number only before a digit, so ".5" is a number while ".T." goes on
    // to the dotted words.
    if (IsDigit(c) || (c == '.' && IsDigit(next))) {
      size_t end = position_;
      while (end < text_.size() && IsDigit(text_[end])) ++end;
      // The point belongs to the number unless a letter or underscore follows. "5." and "5.25" are
      // read whole, but in "5.AND.X" the number ends at 5 and the point starts the operator.
      if (end < text_.size() && text_[end] == '.' &&
          !(end + 1 < text_.size() && IsNameStart(text_[end + 1]))) {
        ++end;
        while (end < text_.size() && IsDigit(text_[end])) ++end;
      }
      number_text_ = std::string(text_.substr(position_, end - position_));
      number_ = ParseDecimalDouble(number_text_);
      position_ = end;
      token_ = TToken::Number;
      return;
    }
    if (c == '"' || c == '\'' || c == '[') {
      const char close = c == '[' ? ']' : c;
      // There is no escape: the first closing mark ends the string. To hold one kind of quote, a
      // string must be written with another kind or in brackets.
      const size_t end = text_.find(close, position_ + 1);
      if (end == std::string_view::npos) Fail("unterminated string");
      string_ = std::string(text_.substr(position_ + 1, end - position_ - 1));
      position_ = end + 1;
      token_ = TToken::String;
      return;
    }
    if (c == '.') {
      const size_t end = text_.find('.', position_ + 1);
      if (end != std::string_view::npos) {
        const std::string word = UpperText(text_.substr(position_ + 1, end - position_ - 1));
        struct TWord {
          const char* Text;
          TToken Token;
        };
        static constexpr TWord kWords[] = {
            {"T", TToken::True},  {"Y", TToken::True}, {"F", TToken::False}, {"N", TToken::False},
            {"AND", TToken::And}, {"OR", TToken::Or},  {"NOT", TToken::Not}};
        for (const TWord& w : kWords) {
          if (word == w.Text) {
            position_ = end + 1;
            token_ = w.Token;
            return;
          }
        }
      }
      // With a closing point the message shows the whole word, such as ".XOR."; without one it
      // shows only the point.
      const size_t shown = end == std::string_view::npos ? 1 : end - position_ + 1;
      Fail("unknown operator \"" + std::string(text_.substr(position_, shown)) + "\"");
    }
    struct TSymbol {
      const char* Text;
      TToken Token;
    };
    // Longer symbols first.
    static constexpr TSymbol kSymbols[] = {
        {"->", TToken::Arrow},    {"==", TToken::ExactEqual}, {"<>", TToken::NotEqual},
        {"!=", TToken::NotEqual}, {"<=", TToken::LessEqual},  {">=", TToken::GreaterEqual},
        {"(", TToken::LeftParen}, {")", TToken::RightParen},  {",", TToken::Comma},
        {"+", TToken::Plus},      {"-", TToken::Minus},       {"*", TToken::Star},
        {"/", TToken::Slash},     {"=", TToken::Equal},       {"#", TToken::NotEqual},
        {"<", TToken::Less},      {">", TToken::Greater},     {"$", TToken::Dollar},
        {"!", TToken::Not},
    };
    for (const TSymbol& s : kSymbols) {
      const std::string_view symbol = s.Text;
      if (text_.substr(position_, symbol.size()) == symbol) {
        position_ += symbol.size();
        token_ = s.Token;
        return;
      }
    }
    Fail("unexpected character \"" + std::string(1, c) + "\"");
  }

  // Called wherever the grammar can come back to itself. A parenthesis costs two levels, its own
  // and that of the ParseOr inside, beside 1 for the outermost ParseOr: 49 nested pairs reach 99,
  // and a 50th would reach 101 and is refused. An exception skips Leave, which does no harm as the
  // parser is then given up.
  void Enter() {
    if (++depth_ > kMaxDepth) Fail("expression nested too deeply");
  }
  void Leave() { --depth_; }

  void Expect(TToken token, const char* what) {
    if (token_ != token) Fail(std::string("expected ") + what + ", found " + TokenText());
    Advance();
  }

  // Argument lists by moving: a braced list would copy every subtree.
  static std::vector<TNode> One(TNode a) {
    std::vector<TNode> args;
    args.push_back(std::move(a));
    return args;
  }
  static std::vector<TNode> Pair(TNode a, TNode b) {
    std::vector<TNode> args;
    args.reserve(2);
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    return args;
  }

  TNode Make(TOp op, TValueKind kind, int width, std::vector<TNode> args) {
    TNode node;
    node.Op = op;
    node.Kind = kind;
    node.Width = width;
    // One more than the tallest child: in A + B + C the leaves have 1, A + B has 2 and the whole
    // has 3. Evaluation, PrepareResults and destruction all recurse this deep, so the limit bounds
    // their stack use too.
    for (const TNode& arg : args) node.Height = std::max(node.Height, arg.Height + 1);
    if (node.Height > kMaxHeight) Fail("expression too long or nested too deeply");
    node.Args = std::move(args);
    return node;
  }

  void RequireKind(size_t at, const TNode& node, TValueKind kind, const std::string& where) {
    if (node.Kind != kind) {
      FailAt(at, where + " needs a " + KindName(kind) + " value, not " + KindName(node.Kind));
    }
  }

  // Also the entry for whatever stands in parentheses or as a function argument, so nesting is
  // counted here.
  TNode ParseOr() {
    Enter();
    TNode left = ParseAnd();
    // The loop groups from the left: A .OR. B .OR. C becomes (A .OR. B) .OR. C.
    while (token_ == TToken::Or) {
      const size_t at = token_start_;
      Advance();
      TNode right = ParseAnd();
      // Kinds are tested after the right side has been parsed, so a syntax error there is reported
      // ahead of a wrong kind on the left.
      RequireKind(at, left, TValueKind::Logical, ".OR.");
      RequireKind(at, right, TValueKind::Logical, ".OR.");
      left = Make(TOp::Or, TValueKind::Logical, kLogicalWidth,
                  Pair(std::move(left), std::move(right)));
    }
    Leave();
    return left;
  }

  TNode ParseAnd() {
    TNode left = ParseNot();
    while (token_ == TToken::And) {
      const size_t at = token_start_;
      Advance();
      TNode right = ParseNot();
      RequireKind(at, left, TValueKind::Logical, ".AND.");
      RequireKind(at, right, TValueKind::Logical, ".AND.");
      left = Make(TOp::And, TValueKind::Logical, kLogicalWidth,
                  Pair(std::move(left), std::move(right)));
    }
    return left;
  }

  TNode ParseNot() {
    if (token_ == TToken::Not) {
      const size_t at = token_start_;
      Enter();
      Advance();
      // The operand is a whole comparison, so .NOT. A = B means .NOT. (A = B). Repeated .NOT.
      // recurses, hence the Enter above.
      TNode operand = ParseNot();
      RequireKind(at, operand, TValueKind::Logical, ".NOT.");
      Leave();
      return Make(TOp::Not, TValueKind::Logical, kLogicalWidth, One(std::move(operand)));
    }
    return ParseComparison();
  }

  TNode ParseComparison() {
    TNode left = ParseSum();
    // Comparisons chain from the left and each gives a logical value: A = B = .T. compares the
    // first result with .T., while 1 < 2 < 3 is refused as logical against numeric.
    for (;;) {
      TOp op;
      switch (token_) {
        case TToken::Equal:
          op = TOp::Equal;
          break;
        case TToken::ExactEqual:
          op = TOp::ExactEqual;
          break;
        case TToken::NotEqual:
          op = TOp::NotEqual;
          break;
        case TToken::Less:
          op = TOp::Less;
          break;
        case TToken::LessEqual:
          op = TOp::LessEqual;
          break;
        case TToken::Greater:
          op = TOp::Greater;
          break;
        case TToken::GreaterEqual:
          op = TOp::GreaterEqual;
          break;
        case TToken::Dollar:
          op = TOp::Contained;
          break;
        default:
          return left;
      }
      // Saved before Advance, since TokenText can show only the current token.
      const std::string symbol = TokenText();
      const size_t at = token_start_;
      Advance();
      TNode right = ParseSum();
      if (op == TOp::Contained) {
        RequireKind(at, left, TValueKind::Character, "$");
        RequireKind(at, right, TValueKind::Character, "$");
      } else if (left.Kind != right.Kind) {
        FailAt(at, "cannot compare " + std::string(KindName(left.Kind)) + " with " +
                       KindName(right.Kind));
      } else if (left.Kind == TValueKind::Logical && op != TOp::Equal && op != TOp::NotEqual &&
                 op != TOp::ExactEqual) {
        FailAt(at, "logical values take only = and <>, not " + symbol);
      }
      left = Make(op, TValueKind::Logical, kLogicalWidth, Pair(std::move(left), std::move(right)));
    }
  }

  TNode ParseSum() {
    TNode left = ParseProduct();
    while (token_ == TToken::Plus || token_ == TToken::Minus) {
      const bool plus = token_ == TToken::Plus;
      const size_t at = token_start_;
      Advance();
      TNode right = ParseProduct();
      const TValueKind a = left.Kind;
      const TValueKind b = right.Kind;
      constexpr TValueKind kDate = TValueKind::Date;
      constexpr TValueKind kNumber = TValueKind::Numeric;
      if (a == TValueKind::Character && b == TValueKind::Character) {
        // Both operands count with their full width: fields of 10 and 5 characters give 15. It
        // holds for "-" too, as that moves blanks and removes none.
        const int width = left.Width + right.Width;
        left = Make(plus ? TOp::Concat : TOp::ConcatMovingBlanks, TValueKind::Character, width,
                    Pair(std::move(left), std::move(right)));
      } else if (a == kNumber && b == kNumber) {
        const int width = std::max(left.Width, right.Width);
        left = Make(plus ? TOp::Add : TOp::Subtract, kNumber, width,
                    Pair(std::move(left), std::move(right)));
      } else if (a == kDate && b == kNumber) {
        left = Make(plus ? TOp::DatePlusDays : TOp::DateMinusDays, kDate, kStoredDateWidth,
                    Pair(std::move(left), std::move(right)));
      } else if (plus && a == kNumber && b == kDate) {
        // The operands are swapped so that the date is always the first argument, as Evaluate
        // expects for DatePlusDays.
        left = Make(TOp::DatePlusDays, kDate, kStoredDateWidth,
                    Pair(std::move(right), std::move(left)));
      } else if (!plus && a == kDate && b == kDate) {
        left =
            Make(TOp::DaysBetween, kNumber, kNumberWidth, Pair(std::move(left), std::move(right)));
      } else {
        // What is left has no meaning, such as date + date, number - date or a logical operand.
        FailAt(at, std::string("cannot ") + (plus ? "add " : "subtract ") + KindName(b) +
                       (plus ? " to " : " from ") + KindName(a));
      }
    }
    return left;
  }

  TNode ParseProduct() {
    TNode left = ParseUnary();
    while (token_ == TToken::Star || token_ == TToken::Slash) {
      const bool multiply = token_ == TToken::Star;
      const size_t at = token_start_;
      Advance();
      TNode right = ParseUnary();
      RequireKind(at, left, TValueKind::Numeric, multiply ? "*" : "/");
      RequireKind(at, right, TValueKind::Numeric, multiply ? "*" : "/");
      left = Make(multiply ? TOp::Multiply : TOp::Divide, TValueKind::Numeric, kNumberWidth,
                  Pair(std::move(left), std::move(right)));
    }
    return left;
  }

  TNode ParseUnary() {
    if (token_ == TToken::Minus || token_ == TToken::Plus) {
      const bool minus = token_ == TToken::Minus;
      const size_t at = token_start_;
      Enter();
      Advance();
      TNode operand = ParseUnary();
      RequireKind(at, operand, TValueKind::Numeric, minus ? "unary -" : "unary +");
      Leave();
      // Unary plus only checks the kind and leaves no node, so ConstantNumber still sees +3 as a
      // literal.
      if (!minus) return operand;
      const int width = operand.Width;
      return Make(TOp::Negate, TValueKind::Numeric, width, One(std::move(operand)));
    }
    return ParsePrimary();
  }

  TNode ParsePrimary() {
    switch (token_) {
      case TToken::Number: {
        // Op stays at its default, Literal, here and in the string and logical cases below.
        TNode node;
        node.Kind = TValueKind::Numeric;
        // The width is the number as written: 007 has 3 and 1.50 has 4.
        node.Width = int(number_text_.size());
        node.Constant = MakeNumber(number_);
        Advance();
        return node;
      }
      case TToken::String: {
        TNode node;
        node.Kind = TValueKind::Character;
        node.Width = int(string_.size());
        node.Constant = MakeText(string_);
        Advance();
        return node;
      }
      case TToken::True:
      case TToken::False: {
        TNode node;
        node.Kind = TValueKind::Logical;
        node.Width = kLogicalWidth;
        // The token has to be read before Advance replaces it.
        node.Constant = MakeLogical(token_ == TToken::True);
        Advance();
        return node;
      }
      case TToken::LeftParen: {
        Enter();
        Advance();
        // Parentheses leave no node of their own; they only shape the tree, so (NAME) compiles to
        // the same tree as NAME.
        TNode inner = ParseOr();
        Expect(TToken::RightParen, "\")\"");
        Leave();
        return inner;
      }
      case TToken::Name:
        return ParseName();
      default:
        if (token_ == TToken::End) Fail("the expression ends early");
        Fail("unexpected " + TokenText());
    }
  }

  TNode ParseName() {
    // A copy, because Advance overwrites name_ when another name follows.
    const std::string name = name_;
    const size_t at = token_start_;
    Advance();
    // Only the parenthesis makes a name a function, so a field called LEFT can still be used by
    // its bare name.
    if (token_ == TToken::LeftParen) return ParseCall(name, at);
    if (token_ == TToken::Arrow) {
      Advance();
      if (token_ != TToken::Name) Fail("expected a field name after \"->\"");
      const std::string field = name_;
      const size_t field_at = token_start_;
      Advance();
      return AliasField(name, at, field, field_at);
    }
    return FieldNode(table_, name, at, TOp::Field, 0);
  }

  TNode FieldNode(const TDbfTable& table, const std::string& name, size_t at, TOp op,
                  uint8_t area) {
    if (table.Fields != nullptr) {
      for (int i = 0; i < table.FieldCount; ++i) {
        const TFieldDef& field = table.Fields[i];
        // The first field of that name decides, even when its type is then refused.
        if (UpperText(field.Name.view()) != name) continue;
        TFieldAccess access;
        if (!FieldAccessFor(field, access)) {
          FailAt(at,
                 "field " + name + " of type " + std::string(1, field.FieldType) +
                     " cannot be used in an expression",
                 kInvalidFieldType);
        }
        TNode node;
        node.Op = op;
        node.Kind = access.Kind;
        node.Width = access.Width;
        node.Field = field;
        node.Read = access.Read;
        node.Area = area;
        return node;
      }
    }
    FailAt(at, "unknown field " + name);
  }

  TNode AliasField(const std::string& alias, size_t alias_at, const std::string& field,
                   size_t field_at) {
    for (uint8_t n = 1; n <= MaxWorkArea; ++n) {
      // Areas are searched from 1 upward, and the first one with the alias is used.
      const TWorkArea* area = WorkAreas[n];
      if (area == nullptr || UpperText(area->Alias.view()) != alias) continue;
      // The table's own alias reads the image being evaluated, like a bare name.
      if (&area->Table == &table_) return FieldNode(table_, field, field_at, TOp::Field, 0);
      // The node keeps the area's number and not a pointer, so AliasFieldInto can look up what is
      // open there at each evaluation.
      return FieldNode(area->Table, field, field_at, TOp::AliasField, n);
    }
    FailAt(alias_at, "unknown alias " + alias);
  }

  // A constant numeric argument (a literal, possibly negated), as the fixed widths need.
  static bool ConstantNumber(const TNode& node, double& value) {
    if (node.Op == TOp::Literal && node.Kind == TValueKind::Numeric) {
      value = node.Constant.Number;
      return true;
    }
    // Follows signs down to a literal, so -3 and - -3 are constant. A computed 2 + 1 is not, and
    // the caller then falls back to the full width or refuses it.
    if (node.Op == TOp::Negate && ConstantNumber(node.Args[0], value)) {
      value = -value;
      return true;
    }
    return false;
  }

  TNode ParseCall(const std::string& name, size_t at) {
    const TFunction* function = FindFunction(name);
    if (function == nullptr) FailAt(at, "unknown function " + name);
    Enter();
    Advance();  // (
    std::vector<TNode> args;
    // An empty list is accepted here for RECNO() and DELETED(); the count is tested below.
    if (token_ != TToken::RightParen) {
      for (;;) {
        args.push_back(ParseOr());
        if (token_ != TToken::Comma) break;
        Advance();
      }
    }
    Expect(TToken::RightParen, "\",\" or \")\"");
    Leave();
    // Messages give the full name from the table, so a mistake in SUBS() is reported as SUBSTR().
    const std::string fname = function->Name;
    if (int(args.size()) < function->MinArgs || int(args.size()) > function->MaxArgs) {
      FailAt(at,
             fname + "() takes " + std::to_string(function->MinArgs) +
                 (function->MaxArgs > function->MinArgs ? " to " + std::to_string(function->MaxArgs)
                                                        : std::string()) +
                 " argument" + (function->MaxArgs == 1 ? "" : "s") + ", not " +
                 std::to_string(args.size()));
    }
    auto need = [&](size_t i, TValueKind kind) {
      RequireKind(at, args[i], kind, fname + "() argument " + std::to_string(i + 1));
    };
    const TOp op = function->Op;
    switch (op) {
      case TOp::Upper:
      case TOp::Lower:
      case TOp::RTrim:
      case TOp::LTrim:
      case TOp::AllTrim: {
        need(0, TValueKind::Character);
        // Read before the call, because moving args into Make could leave the vector empty by the
        // time args[0] is looked at. The same holds in the cases below.
        const int width = args[0].Width;
        TNode node = Make(op, TValueKind::Character, width, std::move(args));
        // Taken from the table compiled for, also when the text comes from another area. Evaluate
        // uses it only for UPPER and LOWER.
        node.AnsiLetters = HasAnsiLetters(table_);
        return node;
      }
      case TOp::Left:
      case TOp::Right: {
        need(0, TValueKind::Character);
        need(1, TValueKind::Numeric);
        int width = args[0].Width;
        double n;
        // With a field of width 20, LEFT(NAME, 3) gets 3 and LEFT(NAME, 30) stays at 20. A count
        // known only at evaluation leaves the full 20.
        if (ConstantNumber(args[1], n)) width = int(std::min<size_t>(CountOf(n), size_t(width)));
        return Make(op, TValueKind::Character, width, std::move(args));
      }
      case TOp::Substr: {
        need(0, TValueKind::Character);
        need(1, TValueKind::Numeric);
        if (args.size() > 2) need(2, TValueKind::Numeric);
        size_t width = size_t(args[0].Width);
        double n;
        if (ConstantNumber(args[1], n)) {
          // Follows the arithmetic of Evaluate. For width 20, a start of 5 skips 4 and leaves 16,
          // and a count of 10 then gives 10; a start of 25 skips 24 and leaves 0.
          const size_t skipped = std::max<size_t>(CountOf(n), 1) - 1;
          width = skipped < width ? width - skipped : 0;
        }
        if (args.size() > 2 && ConstantNumber(args[2], n)) width = std::min(width, CountOf(n));
        return Make(op, TValueKind::Character, int(width), std::move(args));
      }
      case TOp::Str: {
        need(0, TValueKind::Numeric);
        double width = kStrDefaultWidth;
        double decimals = 0;
        if (args.size() > 1) {
          need(1, TValueKind::Numeric);
          // The length becomes the width of the node, which has to be known before any record is
          // read.
          if (!ConstantNumber(args[1], width)) FailAt(at, "STR() needs a constant length");
          if (!(width >= 1 && width <= kStrMaxWidth)) {
            FailAt(at, "STR() length must be 1 to " + std::to_string(kStrMaxWidth));
          }
        }
        if (args.size() > 2) {
          need(2, TValueKind::Numeric);
          if (!ConstantNumber(args[2], decimals)) FailAt(at, "STR() needs constant decimals");
          if (!(decimals >= 0 && decimals <= kStrMaxDecimals)) {
            FailAt(at, "STR() decimals must be 0 to " + std::to_string(kStrMaxDecimals));
          }
          // Stored on the argument itself, whatever its operation, because Evaluate reads it from
          // there. 2.7 becomes 2.
          args[2].Constant.Number = std::floor(decimals);
        }
        return Make(op, TValueKind::Character, int(width), std::move(args));
      }
      case TOp::Val:
        need(0, TValueKind::Character);
        return Make(op, TValueKind::Numeric, kNumberWidth, std::move(args));
      case TOp::Dtos:
        need(0, TValueKind::Date);
        return Make(op, TValueKind::Character, kStoredDateWidth, std::move(args));
      case TOp::Dtoc:
        need(0, TValueKind::Date);
        // Follows the Century setting at the time of compiling: 03/15/2024 takes 10 characters,
        // 03/15/24 takes 8.
        return Make(op, TValueKind::Character, Century ? 10 : 8, std::move(args));
      case TOp::Ctod:
        need(0, TValueKind::Character);
        return Make(op, TValueKind::Date, kStoredDateWidth, std::move(args));
      case TOp::Iif: {
        need(0, TValueKind::Logical);
        // The node has one kind, fixed at compile time, so the branches may not differ.
        if (args[1].Kind != args[2].Kind) {
          FailAt(at, std::string("IIF() branches differ in kind: ") + KindName(args[1].Kind) +
                         " and " + KindName(args[2].Kind));
        }
        const TValueKind kind = args[1].Kind;
        // Room for the wider branch; the text of the narrower one is not filled up to it.
        const int width = std::max(args[1].Width, args[2].Width);
        return Make(op, kind, width, std::move(args));
      }
      case TOp::Deleted:
        return Make(op, TValueKind::Logical, kLogicalWidth, std::move(args));
      case TOp::RecNo:
        return Make(op, TValueKind::Numeric, kNumberWidth, std::move(args));
      default:
        break;
    }
    FailAt(at, "unknown function " + name);
  }

  // A view of the caller's text, which must stay alive as long as the parser.
  std::string_view text_;
  const TDbfTable& table_;
  // The first byte not yet read; token_start_ is where the current token began, and error
  // positions come from it.
  size_t position_ = 0;
  size_t token_start_ = 0;
  TToken token_ = TToken::End;
  std::string name_;
  std::string string_;
  // Kept beside the value because its length gives the literal its width.
  std::string number_text_;
  double number_ = 0;
  int depth_ = 0;
};

}  // namespace

TExpressionPtr CompileExpressionQuietly(std::string_view text, const TDbfTable& table,
                                        TCompileFailure& failure) {
  // Cleared first, since a Code of 0 is what marks success below.
  failure = {};
  std::string detail;
  TExpressionPtr expression(new TExpression);
  expression->Text = std::string(text);
  if (text.size() > kMaxExpressionLength) {
    failure.Code = kInvalidExpression;
    detail = "longer than " + std::to_string(kMaxExpressionLength) + " characters";
  } else if (TrimBoth(text).empty()) {
    failure.Code = kInvalidExpression;
    detail = "empty";
  } else {
    // Catches only the compiler's own error; any other exception, such as failed memory
    // allocation, passes through to the caller.
    try {
      TParser parser(text, table);
      expression->Root = parser.ParseWhole();
      // Done once the tree is in its final place; from here on only the slots' contents change.
      PrepareResults(expression->Root);
    } catch (const TCompileError& error) {
      failure.Code = error.Code;
      detail = error.Detail;
    }
  }
  if (failure.Code == 0) return expression;
  // A text beyond the limit is named by its beginning.
  failure.Context =
      "Invalid expression \"" + std::string(text.substr(0, kMaxExpressionLength)) + "\": " + detail;
  return nullptr;
}

// The reporting form: when ReportError returns, the caller still gets null and has to test for it.
TExpressionPtr CompileExpression(std::string_view text, const TDbfTable& table) {
  TCompileFailure failure;
  TExpressionPtr expression = CompileExpressionQuietly(text, table, failure);
  if (expression == nullptr) ReportError(failure.Code, failure.Context);
  return expression;
}

TValue EvaluateExpression(const TExpression& expression, const TDbfTable& table,
                          const uint8_t* record, int32_t record_number) {
  const TContext context{table, record, record_number};
  // Copied out of the tree, so the caller's value survives the next evaluation of the same
  // expression.
  TValue value = Evaluate(expression.Root, context);
  // Widths are upper bounds by construction; this keeps a key from ever outgrowing them.
  if (value.Kind == TValueKind::Character && value.Text.size() > size_t(expression.Root.Width)) {
    // Only cuts and never fills: a shorter text is returned at its own length.
    value.Text.resize(size_t(expression.Root.Width));
  }
  return value;
}

TValueKind ExpressionKind(const TExpression& expression) { return expression.Root.Kind; }

int ExpressionWidth(const TExpression& expression) { return expression.Root.Width; }

const std::string& ExpressionText(const TExpression& expression) { return expression.Text; }

// Points into the expression's own copy of the descriptor, so it is valid only as long as the
// expression. A field read through another area's alias, or inside a function, gives null.
const TFieldDef* SingleFieldOf(const TExpression& expression) {
  return expression.Root.Op == TOp::Field ? &expression.Root.Field : nullptr;
}

bool EvaluateForCurrentRecord(const TExpression& expression, std::string_view command_name) {
  // Must come first, because the current work area is dereferenced below.
  if (NoDatabaseInUse(command_name)) return false;
  // The result's Logical means something only for this kind; any other is reported and counts as
  // false.
  if (ExpressionKind(expression) != TValueKind::Logical) {
    ReportError(kInvalidExpression, "Not a logical expression \"" + expression.Text + "\" [" +
                                        std::string(command_name) + "]");
    return false;
  }
  const TDbfTable& table = CurrentWorkArea()->Table;
  return EvaluateExpression(expression, table, table.RecordImage, table.CurrentRecord).Logical;
}

}  // namespace zorva
