// The expression evaluator over a table held in memory: values, kinds and fixed widths of
// every function and operator, and the refusals of texts it cannot compile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/field_def.h"
#include "tests/common/memory_table.h"
#include "zorva.h"

namespace zorva::testing {
namespace {

using ::testing::HasSubstr;

// NAME C 10, CITY C 8, AMOUNT N 8.2, QTY N 4, BORN D, ACTIVE L, NOTES M 10 (the block).
class ExpressionTable : public MemoryTable {
 public:
  // COUNT, of type I, is missing from the list above: its value is not needed, since the one case
  // that names it expects a refusal with status 211.
  ExpressionTable()
      : MemoryTable({MakeField("NAME", 'C', 10), MakeField("CITY", 'C', 8),
                     MakeField("AMOUNT", 'N', 8, 2), MakeField("QTY", 'N', 4),
                     MakeField("BORN", 'D', 8), MakeField("ACTIVE", 'L', 1),
                     MakeField("NOTES", 'M', 10), MakeField("COUNT", 'I', 4)}) {
    // The UPPER and LOWER cases with bytes above 127 rely on this driver byte.
    // OtherCodePagesChangeOnlyAsciiLetters puts other values here and expects those bytes to stay
    // as they are.
    mutable_table().Header[kPrologLanguageDriver] = 0x03;  // Windows ANSI
  }
};

// Settings the cases change, restored after each test; reports raise EZorvaError.
class ExpressionTest : public ::testing::Test {
 protected:
  // The current values are saved before any is changed, so TearDown can put back what it found.
  // The expected texts of the cases depend on the values pinned here, so a change to one of them
  // means going through the tables below.
  void SetUp() override {
    saved_date_format_ = DateFormat;
    saved_century_ = Century;
    saved_year_base_ = YearBase;
    saved_raise_ = RaiseOnError;
    saved_auto_ = AutoReport;
    // Format 0 is month, day, year with slashes, which is why the cases write the last day of 1999
    // as 12/31/99.
    DateFormat = 0;
    Century = false;
    // Two-digit years fall in the hundred years from this base: 50 gives 1950 and 49 gives 2049,
    // the two edges that the CTOD cases check.
    YearBase = 1950;
    // With this on, a text that fails to compile throws with its full message. Tests that want the
    // null result and the status instead switch it off themselves.
    RaiseOnError = true;
    AutoReport = true;
    DbStatus = 0;
  }
  void TearDown() override {
    DateFormat = saved_date_format_;
    Century = saved_century_;
    YearBase = saved_year_base_;
    RaiseOnError = saved_raise_;
    AutoReport = saved_auto_;
    DbStatus = 0;
    // SetUp resets DbStatus but not ErrorContext, and QuietCompileLeavesTheErrorStateAlone expects
    // the context to be empty, so the text of a refused expression must not outlive its test.
    TakeErrorContext();
  }

  // Compiles the text afresh on each call, so no state of an earlier evaluation can reach the
  // result. ResultsDoNotCarryOverBetweenRecords uses this as its reference for a tree that has
  // already seen other records.
  TValue Eval(const std::string& text, const std::string& record, int32_t recno = 7,
              int* width = nullptr) {
    TExpressionPtr e = CompileExpression(text, memory_.table());
    EXPECT_NE(e, nullptr) << text;
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // above and a false logical is handed back. The width is then left as the caller set it.
    if (e == nullptr) return {TValueKind::Logical, {}, 0, false};
    // The width belongs to the compiled expression and needs no record. It can exceed the length
    // of the text: TRIM(NAME) has width 10 but gives the five characters of Smith.
    if (width != nullptr) *width = ExpressionWidth(*e);
    return EvaluateExpression(*e, memory_.table(), reinterpret_cast<const uint8_t*>(record.data()),
                              recno);
  }

  // Must stay declared before the two records: members are initialised in the order of
  // declaration, and both initialisers call memory_.Record.
  ExpressionTable memory_;
  // The first argument is the deletion byte, a blank for a live record. Numbers are given
  // right-aligned to their full field width, and the list stops before COUNT, which no evaluated
  // case reads.
  std::string smith_ =
      memory_.Record(' ', {"Smith", "Berlin", "  123.45", "  12", "19991231", "T", "        17"});
  // The asterisk marks the record as deleted, so DELETED() is true here and false for Smith. With
  // no values given, the fields read as blanks.
  std::string blank_ = memory_.Record('*', {});

 private:
  uint8_t saved_date_format_ = 0;
  bool saved_century_ = false;
  uint16_t saved_year_base_ = 0;
  bool saved_raise_ = false;
  bool saved_auto_ = true;
};

// One expression with its expected result. The kind decides which of the last three members is
// compared; the other two only fill the row.
struct ValueCase {
  const char* text;
  TValueKind kind;
  // The width known from the expression alone. An IIF takes the wider branch, so choosing between
  // NAME and CITY has width 10 even when the eight characters of CITY are the result.
  int width;
  // Blanks count. In 'AB  ' - 'C' - 'D ' the first step gives ABC and two blanks, and the second
  // moves those two behind 'D ', which makes ABCD and three blanks, seven characters in all.
  const char* chars;  // Character and Date results
  // The numeric operand of STR is rounded to what fits: 123.45 in five characters with two
  // decimals would need six, so one decimal is dropped and 123.5 results. When even the whole part
  // does not fit, as 120000 in three, the field is filled with asterisks.
  double number;      // Numeric results
  bool logical;       // Logical results
};

constexpr auto C = TValueKind::Character;
constexpr auto N = TValueKind::Numeric;
constexpr auto D = TValueKind::Date;
constexpr auto L = TValueKind::Logical;

// Evaluated over the record of Smith.
const ValueCase kValueCases[] = {
    // Fields and literals.
    {"NAME", C, 10, "Smith     ", 0, false},
    {"name", C, 10, "Smith     ", 0, false},
    {"AMOUNT", N, 8, "", 123.45, false},
    {"QTY", N, 4, "", 12, false},
    {"BORN", D, 8, "19991231", 0, false},
    {"ACTIVE", L, 1, "", 0, true},
    {"NOTES", N, 10, "", 17, false},
    {"'it s'", C, 4, "it s", 0, false},
    {"[a\"b]", C, 3, "a\"b", 0, false},
    {"12.50", N, 5, "", 12.5, false},
    {".5", N, 2, "", 0.5, false},
    {".t.", L, 1, "", 0, true},
    {".F.", L, 1, "", 0, false},
    // Strings: + concatenates, - moves the left side's trailing blanks to the end.
    {"CITY + NAME", C, 18, "Berlin  Smith     ", 0, false},
    {"CITY - NAME", C, 18, "BerlinSmith       ", 0, false},
    {"'AB  ' - 'C' - 'D '", C, 7, "ABCD   ", 0, false},
    {"'   ' - 'x'", C, 4, "x   ", 0, false},
    // Dates and days: whole days added, the blank date stays blank.
    {"BORN + 1", D, 8, "20000101", 0, false},
    {"1.9 + BORN", D, 8, "20000101", 0, false},
    {"BORN - 365", D, 8, "19981231", 0, false},
    {"CTOD('03/01/00') - 1", D, 8, "20000229", 0, false},
    {"CTOD('03/01/99') - 1", D, 8, "19990228", 0, false},
    {"BORN - CTOD('01/01/99')", N, 10, "", 364, false},
    {"CTOD('01/01/99') - BORN", N, 10, "", -364, false},
    {"DTOS(CTOD('') + 5)", C, 8, "        ", 0, false},
    {"BORN - CTOD('')", N, 10, "", 0, false},
    {"BORN + 3000000", D, 8, "        ", 0, false},
    {"BORN - 99999999", D, 8, "        ", 0, false},
    // Functions.
    {"UPPER(NAME)", C, 10, "SMITH     ", 0, false},
    {"LOWER(CITY)", C, 8, "berlin  ", 0, false},
    // A Windows ANSI table: letters by the Windows-1252 rules (u-umlaut and its capital,
    // s-caron and its capital).
    {"UPPER('gr\xFCne \x9A')", C, 7, "GR\xDCNE \x8A", 0, false},
    {"LOWER('GR\xDCNE \x8A 1')", C, 9, "gr\xFCne \x9A 1", 0, false},
    {"LEFT(NAME, 3)", C, 3, "Smi", 0, false},
    {"LEFT(NAME, 20)", C, 10, "Smith     ", 0, false},
    {"LEFT(NAME, -1)", C, 0, "", 0, false},
    {"RIGHT(CITY, 4)", C, 4, "in  ", 0, false},
    {"RIGHT(TRIM(CITY), 3)", C, 3, "lin", 0, false},
    {"SUBSTR(NAME, 2, 3)", C, 3, "mit", 0, false},
    {"SUBSTR(NAME, 7)", C, 4, "    ", 0, false},
    {"SUBSTR(NAME, 12)", C, 0, "", 0, false},
    {"SUBSTR(NAME, 0, 2)", C, 2, "Sm", 0, false},
    {"SUBSTR(NAME, QTY - 10, 2)", C, 2, "mi", 0, false},
    {"SUBS(NAME, 2, 3)", C, 3, "mit", 0, false},
    {"TRIM(NAME)", C, 10, "Smith", 0, false},
    {"RTRIM(NAME) + '!'", C, 11, "Smith!", 0, false},
    {"LTRIM('  ab ')", C, 5, "ab ", 0, false},
    {"ALLTRIM('  ab ')", C, 5, "ab", 0, false},
    {"ALLT('  ab ')", C, 5, "ab", 0, false},
    {"STR(AMOUNT)", C, 10, "       123", 0, false},
    {"STR(AMOUNT, 8, 2)", C, 8, "  123.45", 0, false},
    {"STR(AMOUNT, 6, 1)", C, 6, " 123.5", 0, false},
    {"STR(AMOUNT, 5, 2)", C, 5, "123.5", 0, false},
    {"STR(-1.5)", C, 10, "        -2", 0, false},
    {"STR(2.5, 3)", C, 3, "  3", 0, false},
    {"STR(-0.4)", C, 10, "         0", 0, false},
    {"STR(-0.04, 5, 1)", C, 5, "  0.0", 0, false},
    {"STR(-0.06, 5, 1)", C, 5, " -0.1", 0, false},
    {"STR(QTY * 10000, 3)", C, 3, "***", 0, false},
    {"STR(QTY, 4) + NAME", C, 14, "  12Smith     ", 0, false},
    {"VAL('12.5abc')", N, 10, "", 12.5, false},
    {"VAL('  -3')", N, 10, "", -3, false},
    {"VAL('x')", N, 10, "", 0, false},
    {"DTOS(BORN)", C, 8, "19991231", 0, false},
    {"DTOC(BORN)", C, 8, "12/31/99", 0, false},
    {"CTOD('12/31/99')", D, 8, "19991231", 0, false},
    {"CTOD('2/29/00')", D, 8, "20000229", 0, false},
    {"CTOD('2/30/00')", D, 8, "        ", 0, false},
    {"CTOD('')", D, 8, "        ", 0, false},
    {"DTOS(CTOD('1/2/49'))", C, 8, "20490102", 0, false},
    {"DTOS(CTOD('1/2/50'))", C, 8, "19500102", 0, false},
    {"IIF(ACTIVE, NAME, CITY)", C, 10, "Smith     ", 0, false},
    {"IIF(.NOT. ACTIVE, NAME, CITY)", C, 10, "Berlin  ", 0, false},
    {"IIF(QTY > 10, 'big', 'small')", C, 5, "big", 0, false},
    {"IIF(.F., 1, QTY)", N, 4, "", 12, false},
    {"IIF(ACTIVE, BORN, CTOD(''))", D, 8, "19991231", 0, false},
    {"IIF(QTY = 12, .F., .T.)", L, 1, "", 0, false},
    {"DELETED()", L, 1, "", 0, false},
    {"RECNO()", N, 10, "", 7, false},
    {"RECNO() * 2", N, 10, "", 14, false},
    // Comparisons of characters: = and its negations cut the left side to the right side's
    // length; == is exact; the orderings compare whole texts by bytes.
    {"NAME = 'Smi'", L, 1, "", 0, true},
    {"NAME = 'Smith'", L, 1, "", 0, true},
    {"'Smi' = NAME", L, 1, "", 0, false},
    {"NAME = ''", L, 1, "", 0, true},
    {"NAME == 'Smith'", L, 1, "", 0, false},
    {"TRIM(NAME) == 'Smith'", L, 1, "", 0, true},
    {"NAME <> 'Jones'", L, 1, "", 0, true},
    {"NAME # 'Smi'", L, 1, "", 0, false},
    {"NAME != 'smith'", L, 1, "", 0, true},
    {"NAME < 'Z'", L, 1, "", 0, true},
    {"NAME < 'a'", L, 1, "", 0, true},  // bytes: upper case sorts before lower case
    {"'ab' < 'abc'", L, 1, "", 0, true},
    {"'abc' <= 'abc'", L, 1, "", 0, true},
    {"'b' > 'abc'", L, 1, "", 0, true},
    {"'abc' >= 'abd'", L, 1, "", 0, false},
    {"'mit' $ NAME", L, 1, "", 0, true},
    {"'MIT' $ NAME", L, 1, "", 0, false},
    {"'' $ NAME", L, 1, "", 0, true},
    // Comparisons of numbers, dates and logicals.
    {"AMOUNT >= 123.45", L, 1, "", 0, true},
    {"AMOUNT > 123.45", L, 1, "", 0, false},
    {"QTY < 12", L, 1, "", 0, false},
    {"QTY <= 12", L, 1, "", 0, true},
    {"QTY = 12.0", L, 1, "", 0, true},
    {"QTY # 12", L, 1, "", 0, false},
    {"BORN > CTOD('01/01/99')", L, 1, "", 0, true},
    {"BORN = CTOD('12/31/99')", L, 1, "", 0, true},
    {"BORN < CTOD('')", L, 1, "", 0, false},
    {"ACTIVE = .T.", L, 1, "", 0, true},
    {"ACTIVE <> .T.", L, 1, "", 0, false},
    {"ACTIVE == .F.", L, 1, "", 0, false},
    // Precedence: unary minus, * and /, + and -, comparisons, .NOT., .AND., .OR.
    {"2 + 3 * 4", N, 10, "", 14, false},
    {"(2 + 3) * 4", N, 10, "", 20, false},
    {"-2 * 3", N, 10, "", -6, false},
    {"- -2", N, 1, "", 2, false},
    {"10 - 4 - 3", N, 2, "", 3, false},
    {"8 / 2 / 2", N, 10, "", 2, false},
    {"1 + 2 = 3", L, 1, "", 0, true},
    {"'a' + 'b' = 'ab'", L, 1, "", 0, true},
    {".NOT. .F. .AND. .F.", L, 1, "", 0, false},
    {".T. .OR. .F. .AND. .F.", L, 1, "", 0, true},
    {"(.T. .OR. .F.) .AND. .F.", L, 1, "", 0, false},
    {"QTY = 12 .AND. NAME = 'S'", L, 1, "", 0, true},
    {"!ACTIVE", L, 1, "", 0, false},
    {"! ACTIVE .OR. QTY > 5", L, 1, "", 0, true},
    {".not. active .or. qty > 20", L, 1, "", 0, false},
    {"!(QTY > 5) .AND. ACTIVE", L, 1, "", 0, false},
    {"upper( name ) = 'SMITH'", L, 1, "", 0, true},
};

// Each row runs as a test of its own with a fresh fixture, so the settings are pinned again before
// it and one failing row does not stop the rest.
class ExpressionValue : public ExpressionTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ExpressionValue, HasKindWidthAndValue) {
  const ValueCase& c = GetParam();
  // No row expects a negative width, so a width that Eval never wrote shows up as a mismatch.
  int width = -1;
  const TValue value = Eval(c.text, smith_, 7, &width);
  EXPECT_EQ(value.Kind, c.kind);
  EXPECT_EQ(width, c.width);
  switch (c.kind) {
    // A date is held as eight characters, year first, and a blank or impossible date as eight
    // blanks. Both kinds can therefore be compared as text.
    case TValueKind::Character:
    case TValueKind::Date:
      EXPECT_EQ(value.Text, c.chars);
      break;
    case TValueKind::Numeric:
      // Allows for the last few bits of rounding, since values such as 123.45 have no exact binary
      // form.
      EXPECT_DOUBLE_EQ(value.Number, c.number);
      break;
    case TValueKind::Logical:
      EXPECT_EQ(value.Logical, c.logical);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpressionValue, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) {
                           // The index keeps the names unique, which gtest requires: NAME = 'Smi'
                           // and NAME # 'Smi' become the same text once their signs are replaced
                           // by underscores.
                           std::string name = std::to_string(info.index) + "_";
                           for (const char* p = info.param.text; *p; ++p) {
                             // Test names may hold only letters, digits and underscores. The cast
                             // matters for the rows with bytes above 127: where char is signed
                             // they are negative, and std::isalnum is undefined for such values.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST_F(ExpressionTest, BlankFieldsAndTheDeletionByte) {
  EXPECT_EQ(Eval("NAME", blank_).Text, std::string(10, ' '));
  EXPECT_EQ(Eval("AMOUNT", blank_).Number, 0);
  EXPECT_EQ(Eval("BORN", blank_).Text, "        ");
  EXPECT_EQ(Eval("DTOS(BORN)", blank_).Text, "        ");
  // DTOC keeps the separators of the picture around the blank parts, while DTOS above gives eight
  // plain blanks.
  EXPECT_EQ(Eval("DTOC(BORN)", blank_).Text, "  /  /  ");
  EXPECT_FALSE(Eval("ACTIVE", blank_).Logical);
  EXPECT_TRUE(Eval("DELETED()", blank_).Logical);
  EXPECT_TRUE(Eval("BORN < CTOD('1/1/00')", blank_).Logical);  // a blank date sorts first
}

// The same stored date in the picture of each format, and read back from that picture.
TEST_F(ExpressionTest, DatesFollowDateFormatAndCentury) {
  // The text serves in both directions: it is what DTOC must print for the stored date and what
  // CTOD must read back to the same date.
  struct DateCase {
    uint8_t format;
    bool century;
    const char* text;
  };
  const DateCase cases[] = {{0, false, "12/31/99"}, {0, true, "12/31/1999"},
                            {1, false, "99.12.31"}, {1, true, "1999.12.31"},
                            {2, false, "31/12/99"}, {3, false, "31-12-99"},
                            {5, false, "31.12.99"}, {5, true, "31.12.1999"}};
  for (const DateCase& c : cases) {
    // Both settings are changed before Eval compiles the text, so compilation and evaluation see
    // the same picture. TearDown restores them, also when an expectation fails.
    DateFormat = c.format;
    Century = c.century;
    SCOPED_TRACE(c.text);
    int width = 0;
    EXPECT_EQ(Eval("DTOC(BORN)", smith_, 1, &width).Text, c.text);
    // The four-digit year adds two characters: 31.12.99 takes eight and 31.12.1999 takes ten.
    EXPECT_EQ(width, c.century ? 10 : 8);
    // For the two-digit rows this also goes through the year window: 99 with a base of 1950 comes
    // back as 1999.
    EXPECT_EQ(Eval(std::string("DTOS(CTOD('") + c.text + "'))", smith_).Text, "19991231");
    // Compares the dates themselves, so the parsed value must equal the field's value and not
    // merely print like it.
    EXPECT_TRUE(Eval(std::string("CTOD('") + c.text + "') = BORN", smith_).Logical);
  }
  // The loop ends with format 5 and the century on, so the format has to be set back for the
  // month-first text below.
  DateFormat = 0;
  Century = true;
  EXPECT_EQ(Eval("CTOD('12/31/99')", smith_).Text, "19991231");  // the century window
  Century = false;
  DateFormat = 5;
  EXPECT_EQ(Eval("CTOD('24.12.99')", smith_).Text, "19991224");
  // April has 30 days, so the result is the blank date and does not roll over to the first of May.
  EXPECT_EQ(Eval("CTOD('31.04.99')", smith_).Text, "        ");
  EXPECT_EQ(Eval("CTOD('12/31/99')", smith_).Text, "        ");  // month 31 in day-first order
}

// The text the compiler refuses, the status and the exact context.
struct ErrorCase {
  const char* text;
  // It is 220 for a text that does not compile and 211 for a field whose type expressions do not
  // support.
  uint16_t code;
  // Positions count from 1. An operator error points at the operator (6 in NAME + QTY), a wrong
  // argument at the function's name, and a text that ends too soon at one past its last character:
  // 4 for the three characters of "1 +". Empty and blank texts carry no position.
  const char* context;
};

const ErrorCase kErrorCases[] = {
    {"NAMEX", 220, "Invalid expression \"NAMEX\": unknown field NAMEX at position 1"},
    {"UPPER(NAMEX)", 220, "Invalid expression \"UPPER(NAMEX)\": unknown field NAMEX at position 7"},
    {"FOO(NAME)", 220, "Invalid expression \"FOO(NAME)\": unknown function FOO at position 1"},
    {"UPP(NAME)", 220, "Invalid expression \"UPP(NAME)\": unknown function UPP at position 1"},
    {"NOWHERE->NAME", 220,
     "Invalid expression \"NOWHERE->NAME\": unknown alias NOWHERE at position 1"},
    {"UPPER(QTY)", 220,
     "Invalid expression \"UPPER(QTY)\": UPPER() argument 1 needs a character value, not "
     "numeric at position 1"},
    {"LEFT(NAME, 'x')", 220,
     "Invalid expression \"LEFT(NAME, 'x')\": LEFT() argument 2 needs a numeric value, not "
     "character at position 1"},
    {"DTOS(NAME)", 220,
     "Invalid expression \"DTOS(NAME)\": DTOS() argument 1 needs a date value, not character "
     "at position 1"},
    {"LEFT(NAME)", 220,
     "Invalid expression \"LEFT(NAME)\": LEFT() takes 2 arguments, not 1 at position 1"},
    {"STR()", 220,
     "Invalid expression \"STR()\": STR() takes 1 to 3 arguments, not 0 at position 1"},
    {"RECNO(1)", 220,
     "Invalid expression \"RECNO(1)\": RECNO() takes 0 arguments, not 1 at position 1"},
    {"STR(QTY, QTY)", 220,
     "Invalid expression \"STR(QTY, QTY)\": STR() needs a constant length at position 1"},
    {"STR(QTY, 0)", 220,
     "Invalid expression \"STR(QTY, 0)\": STR() length must be 1 to 255 at position 1"},
    {"STR(QTY, 5, -1)", 220,
     "Invalid expression \"STR(QTY, 5, -1)\": STR() decimals must be 0 to 15 at position 1"},
    {"NAME + QTY", 220,
     "Invalid expression \"NAME + QTY\": cannot add numeric to character at position 6"},
    {"BORN + BORN", 220,
     "Invalid expression \"BORN + BORN\": cannot add date to date at position 6"},
    {"1 - BORN", 220,
     "Invalid expression \"1 - BORN\": cannot subtract date from numeric at position 3"},
    {"NAME - BORN", 220,
     "Invalid expression \"NAME - BORN\": cannot subtract date from character at position 6"},
    {"NAME * 2", 220,
     "Invalid expression \"NAME * 2\": * needs a numeric value, not character at position 6"},
    {"-NAME", 220,
     "Invalid expression \"-NAME\": unary - needs a numeric value, not character at position 1"},
    {"NAME = 1", 220,
     "Invalid expression \"NAME = 1\": cannot compare character with numeric at position 6"},
    {".T. < .F.", 220,
     "Invalid expression \".T. < .F.\": logical values take only = and <>, not \"<\" at "
     "position 5"},
    {"QTY $ NAME", 220,
     "Invalid expression \"QTY $ NAME\": $ needs a character value, not numeric at position 5"},
    {"NAME .AND. ACTIVE", 220,
     "Invalid expression \"NAME .AND. ACTIVE\": .AND. needs a logical value, not character at "
     "position 6"},
    {".NOT. QTY", 220,
     "Invalid expression \".NOT. QTY\": .NOT. needs a logical value, not numeric at position 1"},
    {"IIF(QTY, 1, 2)", 220,
     "Invalid expression \"IIF(QTY, 1, 2)\": IIF() argument 1 needs a logical value, not "
     "numeric at position 1"},
    {"IIF(ACTIVE, NAME, QTY)", 220,
     "Invalid expression \"IIF(ACTIVE, NAME, QTY)\": IIF() branches differ in kind: character "
     "and numeric at position 1"},
    {"(NAME", 220, "Invalid expression \"(NAME\": expected \")\", found end at position 6"},
    {"UPPER(NAME", 220,
     "Invalid expression \"UPPER(NAME\": expected \",\" or \")\", found end at position 11"},
    {"NAME)", 220,
     "Invalid expression \"NAME)\": unexpected \")\" after the expression at position 5"},
    {"NAME CITY", 220,
     "Invalid expression \"NAME CITY\": unexpected \"CITY\" after the expression at position 6"},
    {"1 +", 220, "Invalid expression \"1 +\": the expression ends early at position 4"},
    {"()", 220, "Invalid expression \"()\": unexpected \")\" at position 2"},
    {"'abc", 220, "Invalid expression \"'abc\": unterminated string at position 1"},
    {"NAME @ 2", 220, "Invalid expression \"NAME @ 2\": unexpected character \"@\" at position 6"},
    {".X. = .T.", 220, "Invalid expression \".X. = .T.\": unknown operator \".X.\" at position 1"},
    {"", 220, "Invalid expression \"\": empty"},
    {"   ", 220, "Invalid expression \"   \": empty"},
    {"@", 220, "Invalid expression \"@\": unexpected character \"@\" at position 1"},
    {"COUNT", 211,
     "Invalid expression \"COUNT\": field COUNT of type I cannot be used in an expression at "
     "position 1"},
};

class ExpressionError : public ExpressionTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ExpressionError, IsRefusedWithStatusAndContext) {
  const ErrorCase& c = GetParam();
  // With raising and reporting both off, a refusal comes back as a null result and leaves its
  // status and context to be read below.
  RaiseOnError = false;
  AutoReport = false;
  EXPECT_EQ(CompileExpression(c.text, memory_.table()), nullptr);
  EXPECT_EQ(DbStatus, c.code);
  EXPECT_EQ(ErrorContext, c.context);
}

// Only the index is used for the names, as several texts are empty or consist of signs alone.
INSTANTIATE_TEST_SUITE_P(Cases, ExpressionError, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Runs with RaiseOnError as SetUp left it, so the same kind of refusal must arrive as an exception
// whose message holds both the status and the context.
TEST_F(ExpressionTest, ErrorPolicyApplies) {
  try {
    CompileExpression("NAME +", memory_.table());
    // Reached only when the compiler returned normally; without it the test would pass although
    // nothing was thrown.
    ADD_FAILURE() << "no exception";
  } catch (const EZorvaError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Error # 220 (Invalid parameter)"));
    EXPECT_THAT(error.what(), HasSubstr("Invalid expression \"NAME +\""));
  }
}

// One compiled expression over record after record: nothing of one record's value stays in
// the next (the evaluator keeps a result per node between calls).
TEST_F(ExpressionTest, ResultsDoNotCarryOverBetweenRecords) {
  // Chosen to be shorter or opposite to Smith in each field used, so leftovers would show: Jo
  // against Smith, inactive against active, 3 against 12.
  const std::string jones =
      memory_.Record(' ', {"Jo", "Oslo", "    1.00", "   3", "20200229", "F", "         0"});
  // Together these cover trimming, both string operators, IIF with either branch, arithmetic
  // inside STR, dates and logical operators. The first gives Smith|erlin# and two blanks for
  // Smith, but Jo|slo# and four blanks for Jo.
  const char* texts[] = {"TRIM(NAME) + '|' + SUBSTR(CITY, 2) - '#'",
                         "IIF(ACTIVE, UPPER(NAME), LOWER(CITY)) + STR(QTY * AMOUNT, 9, 2)",
                         "DTOS(BORN + 1) + DTOC(BORN)", "'S' $ NAME .OR. QTY > 10"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Compiled once outside the lambda: the runs below must share this one tree, or there would be
    // no earlier result to carry over.
    TExpressionPtr e = CompileExpression(text, memory_.table());
    ASSERT_NE(e, nullptr);
    auto run = [&](const std::string& record) {
      const TValue v = EvaluateExpression(*e, memory_.table(),
                                          reinterpret_cast<const uint8_t*>(record.data()), 1);
      // The logical value is appended because the last expression has its result there and not in
      // the text.
      return v.Text + (v.Logical ? "T" : "F");
    };
    const std::string smith = run(smith_);
    const std::string jo = run(jones);
    // If both records gave the same result, the repeated runs below could not reveal a value left
    // over from the other record.
    EXPECT_NE(smith, jo);
    // The used tree is compared with freshly compiled ones. Eval passes record number 7 and the
    // lambda 1, which makes no difference as long as none of the texts calls RECNO().
    EXPECT_EQ(run(blank_), Eval(text, blank_).Text + (Eval(text, blank_).Logical ? "T" : "F"));
    // Going back to the first two records after the blank one checks the other direction too:
    // short or empty results must not cut down the longer ones that follow.
    EXPECT_EQ(run(smith_), smith);
    EXPECT_EQ(run(jones), jo);
  }
}

// The quiet form reports nothing: the caller gets what the report would have said.
TEST_F(ExpressionTest, QuietCompileLeavesTheErrorStateAlone) {
  TCompileFailure failure;
  EXPECT_EQ(CompileExpressionQuietly("UPPER(QTY)", memory_.table(), failure), nullptr);
  // Still the zero from SetUp, although the compile just failed and both error settings are on.
  EXPECT_EQ(DbStatus, 0);
  EXPECT_EQ(ErrorContext, "");
  EXPECT_EQ(failure.Code, 220);
  EXPECT_EQ(failure.Context,
            "Invalid expression \"UPPER(QTY)\": UPPER() argument 1 needs a character value, "
            "not numeric at position 1");
  // The same failure object is passed again on purpose: a successful compile has to clear the code
  // and context left in it by the one before.
  EXPECT_NE(CompileExpressionQuietly("UPPER(NAME)", memory_.table(), failure), nullptr);
  EXPECT_EQ(failure.Code, 0);
  EXPECT_EQ(failure.Context, "");
}

// Nesting and length are bounded, so a hostile text is refused rather than overflowing the
// stack; an ordinary long key expression still compiles.
TEST_F(ExpressionTest, DeepOrLongTextsAreRefusedCleanly) {
  RaiseOnError = false;
  AutoReport = false;
  // This text has 1001 characters, well below the 4096 limit, so it is the nesting that gets it
  // refused.
  const std::string deep = std::string(500, '(') + "1" + std::string(500, ')');
  EXPECT_EQ(CompileExpression(deep, memory_.table()), nullptr);
  EXPECT_EQ(DbStatus, 220);
  EXPECT_THAT(ErrorContext, HasSubstr("nested too deeply"));
  // No parentheses here: 500 additions in a row, 2504 characters. Additions group from the left,
  // so the chain still makes a deep tree and needs a bound of its own.
  std::string chain = "NAME";
  for (int i = 0; i < 500; ++i) chain += "+NAME";
  EXPECT_EQ(CompileExpression(chain, memory_.table()), nullptr);
  EXPECT_THAT(ErrorContext, HasSubstr("too long or nested too deeply"));
  // Leading blanks count towards the length, so 5004 characters are refused although the
  // expression itself is one field name.
  EXPECT_EQ(CompileExpression(std::string(5000, ' ') + "NAME", memory_.table()), nullptr);
  EXPECT_THAT(ErrorContext, HasSubstr("longer than 4096 characters"));

  // The refusals above left a status behind. Clearing it makes the check below speak for this
  // compile alone.
  DbStatus = 0;
  // Forty levels of parentheses must still be accepted, so the depth limit cannot be lowered below
  // that without failing here.
  const std::string key = "UPPER(CITY) + STR(QTY, 4) + DTOS(BORN) + " + std::string(40, '(') +
                          "NAME" + std::string(40, ')');
  TExpressionPtr e = CompileExpression(key, memory_.table());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(DbStatus, 0);
  // CITY, the STR length, DTOS and NAME in that order, 30 in all; the parentheses add nothing.
  EXPECT_EQ(ExpressionWidth(*e), 8 + 4 + 8 + 10);
  EXPECT_EQ(
      EvaluateExpression(*e, memory_.table(), reinterpret_cast<const uint8_t*>(smith_.data()), 1)
          .Text,
      "BERLIN    1219991231Smith     ");
}

// A memo field of width 4 holds a binary block number, one of width 10 its digits.
TEST_F(ExpressionTest, MemoBlockNumbersInBothForms) {
  // The descriptors are built by hand, so the offsets have to be set here: byte 0 is the deletion
  // byte, NOTES takes bytes 1 to 4 and TEXT bytes 5 to 14, which gives the record length of 15.
  TFieldDef fields[] = {MakeField("NOTES", 'M', 4), MakeField("TEXT", 'M', 10)};
  fields[0].Offset = 1;
  fields[1].Offset = 5;
  TDbfTable table;
  table.Fields = fields;
  table.FieldCount = 2;
  table.RecordLength = 15;
  // The four binary bytes are little-endian: 0x2C plus 0x01 times 256 is 300. TEXT is seven blanks
  // followed by the digits 301.
  const uint8_t record[15] = {' ', 0x2C, 0x01, 0,   0,   ' ', ' ', ' ',
                              ' ', ' ',  ' ',  ' ', '3', '0', '1'};
  // Multiplying by 1000 keeps the two numbers apart in one result, 300 * 1000 + 301, so a misread
  // of either field shows in its own digits.
  TExpressionPtr e = CompileExpression("NOTES * 1000 + TEXT", table);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(EvaluateExpression(*e, table, record, 1).Number, 300301);
}

// A table of another or no code page: only A to Z change case, bytes above 127 stay.
TEST_F(ExpressionTest, OtherCodePagesChangeOnlyAsciiLetters) {
  for (uint8_t driver : {0x00, 0x01, 0x02, 0x65, 0xC8}) {
    SCOPED_TRACE(int(driver));
    TDbfTable table = TDbfTable::ViewOf(memory_.table());
    table.Header[kPrologLanguageDriver] = driver;
    // The byte 0xFC is a lower-case u-umlaut in Windows-1252 and would become 0xDC under the rules
    // of the fixture's own table. That it stays shows that those rules are not applied here.
    TExpressionPtr upper = CompileExpression("UPPER('gr\x81ne \xFC')", table);
    TExpressionPtr lower = CompileExpression("LOWER('GR\x9ANE \xDC')", table);
    ASSERT_NE(upper, nullptr);
    ASSERT_NE(lower, nullptr);
    // The expressions consist of literals only and read no field, so no record image is passed.
    EXPECT_EQ(EvaluateExpression(*upper, table, nullptr, 1).Text, "GR\x81NE \xFC");
    EXPECT_EQ(EvaluateExpression(*lower, table, nullptr, 1).Text, "gr\x9Ane \xDC");
  }
}

// An image shorter than a field claims (a descriptor read from a file) reads blanks there.
TEST_F(ExpressionTest, FieldsPastTheRecordReadAsBlanks) {
  TDbfTable shorter = TDbfTable::ViewOf(memory_.table());
  // Byte 0 is the deletion byte, bytes 1 to 10 are NAME, and bytes 11 to 13 are what remains for
  // CITY.
  shorter.RecordLength = 14;  // NAME whole, CITY's first 3 bytes
  TExpressionPtr e = CompileExpression("NAME + CITY", shorter);
  ASSERT_NE(e, nullptr);
  // The buffer still holds the whole of Berlin, so only the record length can stop the read after
  // Ber. CITY keeps its width of 8, filled up with five blanks.
  EXPECT_EQ(
      EvaluateExpression(*e, shorter, reinterpret_cast<const uint8_t*>(smith_.data()), 1).Text,
      "Smith     Ber     ");
}

}  // namespace
}  // namespace zorva::testing
