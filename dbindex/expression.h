// The expression evaluator of index keys, FOR clauses and filters: xBase expression texts
// compiled against the fields of a table, then evaluated for record images of that table.
//
// Syntax (case-insensitive): field names, ALIAS->FIELD (the alias of an open work area),
// "strings" / 'strings' / [strings], numbers, .T. .F., + - * / on numbers, + and - on
// strings, date + days, days + date, date - days and date - date (days), comparisons
// (= == <> # != < <= > >= $), .NOT. / !, .AND., .OR., parentheses, and the functions UPPER
// LOWER LEFT RIGHT SUBSTR TRIM RTRIM LTRIM ALLTRIM STR VAL DTOS DTOC CTOD IIF DELETED RECNO
// (a function name may be cut to four letters or more).
//
// Every result has a width fixed at compile time (so index keys have a constant length): a
// field its width, a literal its length, A + B the sum, LEFT(s, n) n, TRIM(s) the width of
// s, STR its length argument (10 by default), DTOS 8, DTOC 8 or 10 by Century as it is when
// compiled, a date 8, a logical 1. A character value's text may be shorter than the width
// (TRIM, a LEFT by a computed count) and is never longer: an index key is the text padded
// with blanks to the width.
//
// Comparison of character values, by bytes (machine collation): "==" compares exactly,
// trailing blanks included; "=", "<>", "#", "!=" compare the left side cut to the right
// side's length when the right side is shorter (so "ABC" = "AB" is true and "AB" = "ABC"
// is false, and "X" = "" is true); "<", "<=", ">", ">=" compare the full texts byte by byte,
// a shorter text that is a prefix of the longer one sorting first. "$" is true when the left
// side occurs in the right side. Dates compare as their YYYYMMDD text (the blank date
// first), logicals take only the equality tests (= == <> # !=).
//
// Evaluation never fails: a field of an alias whose area was closed reads blank, a date
// that is not valid reads as the blank date, division by zero follows IEEE arithmetic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dbf4/table.h"

namespace zorva {

enum class TValueKind : uint8_t { Character, Numeric, Date, Logical };

// One value. Date: Text holds YYYYMMDD (a blank date is 8 blanks).
struct TValue {
  TValueKind Kind;
  std::string Text;
  double Number = 0;
  bool Logical = false;
};

struct TExpression;  // compiled, opaque
struct TExpressionDeleter {
  void operator()(TExpression* expression) const;
};
using TExpressionPtr = std::unique_ptr<TExpression, TExpressionDeleter>;

// Compiles `text` against the fields of `table` (field names, ALIAS->FIELD for the open
// work areas); null with DbStatus and ErrorContext set (and the error policy applied) when
// it cannot: the context names the expression.
TExpressionPtr CompileExpression(std::string_view text, const TDbfTable& table);

// Why a text did not compile: the status and the context CompileExpression reports.
struct TCompileFailure {
  uint16_t Code = 0;
  std::string Context;
};
// CompileExpression without the report: for callers that must carry on without the
// expression (an index whose tag cannot be compiled leaves the table usable) and decide
// themselves what to report.
TExpressionPtr CompileExpressionQuietly(std::string_view text, const TDbfTable& table,
                                        TCompileFailure& failure);

// Evaluates for a record image of `table` (not necessarily the table's own RecordImage),
// with `record_number` for RECNO() and the deletion byte of the image for DELETED().
TValue EvaluateExpression(const TExpression& expression, const TDbfTable& table,
                          const uint8_t* record, int32_t record_number);

// The result kind, known at compile time.
TValueKind ExpressionKind(const TExpression& expression);
// The fixed width of the result: of a character result its key length, 8 for dates, 1 for
// logicals, the STR-style width of a numeric result.
int ExpressionWidth(const TExpression& expression);
// The text the expression was compiled from.
const std::string& ExpressionText(const TExpression& expression);
// The field the expression is when it is nothing but one field of the table it was compiled
// against (a field name, or ALIAS->FIELD naming that table); null for anything else.
const TFieldDef* SingleFieldOf(const TExpression& expression);

// Evaluates a compiled logical expression for the current record of the current area:
// false when the area is empty (215 reported with `command_name`) or the expression is not
// logical (220).
bool EvaluateForCurrentRecord(const TExpression& expression, std::string_view command_name);

// The status an expression that cannot be compiled reports.
constexpr uint16_t kInvalidExpression = 220;

}  // namespace zorva
