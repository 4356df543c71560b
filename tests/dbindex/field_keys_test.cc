// Keys made straight from a field's bytes against the evaluator's keys for the same
// record: every field type a key can be, every key shape (cut, padded, null-prefixed,
// 4-byte integers), over records with the awkward texts files hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbindex/cdx_keys.h"
#include "dbindex/expression.h"
#include "dbindex/field_keys.h"
#include "tests/common/field_def.h"
#include "tests/common/memory_table.h"
#include "zorva.h"

namespace zorva::testing {
namespace {

// NAME C 10, ID N 8, AMOUNT N 8.2, RATE F 10.3, BORN D, ACTIVE L, NOTES M 10.
class FieldTable : public MemoryTable {
 public:
  FieldTable()
      : MemoryTable({MakeField("NAME", 'C', 10), MakeField("ID", 'N', 8),
                     MakeField("AMOUNT", 'N', 8, 2), MakeField("RATE", 'F', 10, 3),
                     MakeField("BORN", 'D', 8), MakeField("ACTIVE", 'L', 1),
                     MakeField("NOTES", 'M', 10)}) {}
  // Texts go in field order, and a row may stop short of the last field: the rows of kRecords give
  // six texts for seven fields, with nothing for NOTES.
  std::string Record(const std::vector<std::string>& texts) const {
    return MemoryTable::Record(' ', texts);
  }
};

// One row per field: texts that are each read in a different way somewhere.
const std::vector<std::vector<std::string>> kRecords = {
    // NAME, ID, AMOUNT, RATE, BORN, ACTIVE
    {"ABC", "       1", "  123.45", "     1.250", "20240229", "T"},
    {"abc   ", "", "", "", "", ""},
    {"\xE4\xF6\xFC\xFF high", "      -5", "   -0.00", "    -0.000", "19000101", "t"},
    {"", "      -0", "-9999.99", " -1.25e+02", "20231301", "Y"},
    {"trailing  ", "-0", "     .5 ", "1.5", "2024  01", "y"},
    {"          ", "********", "*****.**", "**********", "00000000", "F"},
    {"\x01\x7F\x80  x", "  1.5   ", "   1e3  ", "    -1e-3", "99991231", "N"},
    {" lead", "  abc   ", "  12 3  ", "       inf", "2024021", "?"},
    {"NAME\xA0\xA0", "99999999", "-   5.00", "     nan  ", " 2024022", " "},
    {"z", "-2147483", "  +42.00", "1234567890", "abcdefgh", "\xD4"},
};

// One key shape to try. Expression varies letter case and surrounding blanks too, as in "name" and
// " Active ", because both must still lead to the bare field.
struct FieldKeyCase {
  const char* Expression;
  // Whole key length in bytes, the null prefix included: NAME with 11 and a prefix has 10 bytes
  // for its text, and with 5 and a prefix only 4.
  int KeyLength;
  bool NullPrefix;
};

const FieldKeyCase kCases[] = {
    {"NAME", 10, false}, {"NAME", 6, false},    {"NAME", 14, false},  {"name", 11, true},
    {"NAME", 5, true},   {"ID", 8, false},      {"ID", 4, false},     {"ID", 9, true},
    {"ID", 5, true},     {"AMOUNT", 8, false},  {"AMOUNT", 4, false}, {"RATE", 8, false},
    {"RATE", 9, true},   {"BORN", 8, false},    {"BORN", 9, true},    {"ACTIVE", 1, false},
    {"ACTIVE", 2, true}, {" Active ", 1, false},
};

// The key the index manager makes through the evaluator.
std::string EvaluatorKey(const TExpression& expression, TCdxKeyType type, const FieldKeyCase& c,
                         const TDbfTable& table, const std::string& record) {
  // The last argument is the record number. It can stay 1 for every row because no expression in
  // kCases depends on it.
  const TValue value = EvaluateExpression(
      expression, table, reinterpret_cast<const uint8_t*>(record.data()), 1);
  TCdxKeyValue parts{value.Text, value.Number, value.Logical};
  return CdxKeyOf(parts, type, c.KeyLength, c.NullPrefix);
}

// Picks the key type from the expression's kind; only numeric kinds also look at the length.
// Character leaves the switch for the final return, so the function returns a value on every path.
TCdxKeyType TypeOf(TValueKind kind, const FieldKeyCase& c) {
  switch (kind) {
    case TValueKind::Numeric:
      // The prefix byte is taken off before the length is compared with 4. ID with length 5 and a
      // prefix gives 5 - 1 = 4, an Integer key; length 9 with a prefix gives 8, a Double key.
      return c.KeyLength - (c.NullPrefix ? 1 : 0) == 4 ? TCdxKeyType::Integer
                                                         : TCdxKeyType::Double;
    case TValueKind::Date:
      return TCdxKeyType::Date;
    case TValueKind::Logical:
      return TCdxKeyType::Logical;
    case TValueKind::Character:
      break;
  }
  return TCdxKeyType::Character;
}

// The maker is set up once per case and then used for all records, so nothing from one record may
// show in the key of the next. An ASSERT ends the whole test, while the EXPECT on the keys lets
// the remaining records run.
TEST(FieldKeys, GiveTheEvaluatorsBytesForEveryRecord) {
  FieldTable t;
  for (const FieldKeyCase& c : kCases) {
    SCOPED_TRACE(std::string(c.Expression) + " length " + std::to_string(c.KeyLength) +
                 (c.NullPrefix ? " null prefix" : ""));
    TExpressionPtr expression = CompileExpression(c.Expression, t.table());
    ASSERT_NE(expression, nullptr);
    const TFieldDef* field = SingleFieldOf(*expression);
    ASSERT_NE(field, nullptr);
    const TCdxKeyType type = TypeOf(ExpressionKind(*expression), c);
    TFieldKeyMaker maker;
    ASSERT_TRUE(FieldKeyMakerFor(*field, type, c.KeyLength, c.NullPrefix, maker));
    // Longer than the longest key in kCases, 14 bytes, so a maker that appended, or overwrote only
    // the front, would fail on the first record.
    std::string key = "left over from the key before";
    for (size_t r = 0; r < kRecords.size(); ++r) {
      SCOPED_TRACE("record " + std::to_string(r));
      const std::string record = t.Record(kRecords[r]);
      const std::string expected = EvaluatorKey(*expression, type, c, t.table(), record);
      // Pins the evaluator's side to the requested length first, so that two keys of the same
      // wrong size cannot pass as equal.
      ASSERT_EQ(expected.size(), size_t(c.KeyLength));
      MakeFieldKey(maker, reinterpret_cast<const uint8_t*>(record.data()),
                   t.table().RecordLength, key);
      EXPECT_EQ(key, expected);
    }
  }
}

TEST(FieldKeys, FieldsPastTheRecordsEndReadAsBlanks) {
  FieldTable t;
  // Cut inside NAME, inside ID, and before BORN and ACTIVE.
  for (const uint16_t length : {uint16_t(5), uint16_t(15), uint16_t(37)}) {
    for (const FieldKeyCase& c : kCases) {
      SCOPED_TRACE(std::string(c.Expression) + " record length " + std::to_string(length));
      TExpressionPtr expression = CompileExpression(c.Expression, t.table());
      ASSERT_NE(expression, nullptr);
      const TCdxKeyType type = TypeOf(ExpressionKind(*expression), c);
      TFieldKeyMaker maker;
      ASSERT_TRUE(
          FieldKeyMakerFor(*SingleFieldOf(*expression), type, c.KeyLength, c.NullPrefix, maker));
      // With length 15 the image keeps the leading byte, all 10 bytes of NAME and 4 of ID. The
      // digit of "       1" is ID's last byte, so it is lost and ID must read as blank, not as 1.
      const std::string record = t.Record(kRecords[0]).substr(0, length);
      const uint16_t full_length = t.table().RecordLength;
      // EvaluateExpression takes no length of its own, so the cut is made known through the table.
      // The expression is compiled before this, while the table still has its full length.
      t.mutable_table().RecordLength = length;
      const std::string expected = EvaluatorKey(*expression, type, c, t.table(), record);
      std::string key;
      MakeFieldKey(maker, reinterpret_cast<const uint8_t*>(record.data()), length, key);
      // Must come before the next round, which compiles and builds a record against this table and
      // saves RecordLength again; a cut value left here would be saved as the full one.
      t.mutable_table().RecordLength = full_length;
      EXPECT_EQ(key, expected);
    }
  }
}

// SingleFieldOf judges only the form of the expression: blanks and parentheses around a field do
// not matter, but a function or operator gives null. NOTES passes this step and is turned down
// later, by FieldKeyMakerFor.
TEST(FieldKeys, OnlyABareFieldIsMadeDirectly) {
  FieldTable t;
  const struct {
    const char* Expression;
    bool Direct;
  } cases[] = {
      {"NAME", true},         {"  id  ", true},        {"UPPER(NAME)", false},
      {"NAME + NAME", false}, {"STR(ID, 8)", false},   {"DTOS(BORN)", false},
      {"(NAME)", true},       {"ID + 0", false},       {"NOTES", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expression);
    TExpressionPtr expression = CompileExpression(c.Expression, t.table());
    ASSERT_NE(expression, nullptr);
    EXPECT_EQ(SingleFieldOf(*expression) != nullptr, c.Direct);
  }
  // A memo's block number stays with the evaluator.
  TExpressionPtr notes = CompileExpression("NOTES", t.table());
  TFieldKeyMaker maker;
  // Double with length 8 and no prefix is accepted for RATE and AMOUNT above, so the refusal here
  // comes from the field's type and not from the key's shape.
  EXPECT_FALSE(FieldKeyMakerFor(*SingleFieldOf(*notes), TCdxKeyType::Double, 8, false, maker));
}

}  // namespace
}  // namespace zorva::testing
