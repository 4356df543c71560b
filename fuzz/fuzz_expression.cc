// Expression texts of every shape compiled against a small table and, when they compile,
// evaluated over a record image made of the input's first bytes: never a crash, a hang, a
// result wider than the compiled width, or a result that depends on the record before.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"

namespace {

// NAME C 10, AMOUNT N 8.2, BORN D 8, ACTIVE L 1, NOTES M 10.
struct FuzzTable {
  std::vector<zorva::TFieldDef> fields;
  zorva::TDbfTable table;
  FuzzTable() {
    const struct {
      const char* name;
      char type;
      uint8_t width, decimals;
    } defs[] = {{"NAME", 'C', 10, 0},
                {"AMOUNT", 'N', 8, 2},
                {"BORN", 'D', 8, 0},
                {"ACTIVE", 'L', 1, 0},
                {"NOTES", 'M', 10, 0}};
    uint16_t offset = 1;
    for (const auto& d : defs) {
      zorva::TFieldDef f;
      f.Name = d.name;
      f.FieldType = d.type;
      f.Width = d.width;
      f.Decimals = d.decimals;
      f.Offset = offset;
      offset = uint16_t(offset + d.width);
      fields.push_back(f);
    }
    table.Fields = fields.data();
    table.FieldCount = uint8_t(fields.size());
    table.RecordLength = offset;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva;
  fuzzing::StartOnce();
  static FuzzTable fuzz_table;
  if (size < 1) return 0;
  DateFormat = uint8_t(data[0] % 10);
  Century = data[0] & 0x10;
  YearBase = 1950;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // The record: the text's bytes, blanks after them, as hostile as a file's could be.
  fuzz_table.table.Header[kPrologLanguageDriver] = (data[0] & 0x20) ? 0x03 : 0x00;
  const TDbfTable& table = fuzz_table.table;
  std::vector<uint8_t> record(table.RecordLength, ' ');
  std::memcpy(record.data(), text.data(), std::min(text.size(), record.size()));

  TExpressionPtr expression;
  try {
    expression = CompileExpression(text, table);
  } catch (const EZorvaError&) {
    return 0;
  }
  if (expression == nullptr) __builtin_trap();  // the policy raises: null means no report
  const TValue value = EvaluateExpression(*expression, table, record.data(), 1);
  if (value.Kind != ExpressionKind(*expression)) __builtin_trap();
  if (value.Kind == TValueKind::Character &&
      value.Text.size() > size_t(ExpressionWidth(*expression))) {
    __builtin_trap();
  }
  if (value.Kind == TValueKind::Date && value.Text.size() != 8) __builtin_trap();
  // The result slots kept between evaluations must not leak one record into the next.
  const std::vector<uint8_t> blank(table.RecordLength, ' ');
  EvaluateExpression(*expression, table, blank.data(), 2);
  const TValue again = EvaluateExpression(*expression, table, record.data(), 1);
  const bool same = again.Text == value.Text && again.Logical == value.Logical &&
                    (again.Number == value.Number ||
                     (again.Number != again.Number && value.Number != value.Number));
  if (!same) __builtin_trap();
  DateFormat = 0;
  Century = false;
  return 0;
}
