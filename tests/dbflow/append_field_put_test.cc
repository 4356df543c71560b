// Append after FieldPut: the fields FieldPut put into the image keep its text, which their
// typed-buffer slots cannot always hold.
#include "tests/dbflow/command_fixture.h"

namespace zorva::testing {
namespace {

class AppendFieldPutTest : public CommandTest {};

TEST_F(AppendFieldPutTest, KeepsWideNumbersAndBlanksThatTheSlotsCannotHold) {
  TFieldDef fields[] = {MakeField("ID", 'N', 12), MakeField("OK", 'L', 1),
                        MakeField("QTY", 'N', 5)};
  TDbfTable scratch;
  CreateDbf(scratch, "w.dbf", 3, fields);
  Use("w.dbf EXCLUSIVE", nullptr, 0);
  ClearRecord();
  FieldPut(1, "9999999999");  // beyond the 32-bit slot
  FieldPut(2, "");            // blank: the slot's 0 would be F
  FieldPut(3, "12");
  Append();
  EXPECT_EQ(FieldGet(1), "  9999999999");
  EXPECT_EQ(FieldGet(2), " ");
  GoTo(1);
  EXPECT_EQ(FieldGet(1), "  9999999999");
  EXPECT_EQ(FieldGet(2), " ");
  EXPECT_EQ(FieldGet(3), "   12");
}

}  // namespace
}  // namespace zorva::testing

namespace zorva::testing {
namespace {

// A NULL field that FieldPut gives a value and Replace writes is a value in the file.
TEST_F(AppendFieldPutTest, ReplaceOfAValueClearsTheFieldsNull) {
  TFieldDef fields[] = {MakeField("NAME", 'C', 6), MakeField("QTY", 'N', 5)};
  TFieldOptions options[2];
  options[0].Nullable = options[1].Nullable = true;
  TDbfTable scratch;
  CreateDbf(scratch, "n.dbf", 2, fields, options);
  Use("n.dbf EXCLUSIVE", nullptr, 0);
  Append();
  FieldSetNull(1);
  FieldSetNull(2);
  ASSERT_TRUE(FieldIsNull(2));
  FieldPut(2, "4");
  Replace();
  GoTo(1);
  EXPECT_FALSE(FieldIsNull(2));
  EXPECT_EQ(FieldGet(2), "    4");
  EXPECT_TRUE(FieldIsNull(1));  // the other field stays NULL
}

}  // namespace
}  // namespace zorva::testing
