// TEMPORARY stand-in until the evaluator lands: bare field names and UPPER(field) only.
#include <cstring>
#include <charconv>
#include "dbindex/expression.h"
#include "support/errors.h"
#include "support/strings.h"
namespace zorva {
// Field indexes the Fields of the table the text was compiled against, so a record to evaluate
// must have that table's layout. CompileExpression never returns an expression whose Field is
// still -1.
struct TExpression { std::string Text; int Field = -1; bool Upper = false; TValueKind Kind{}; int Width = 0; };
void TExpressionDeleter::operator()(TExpression* e) const { delete e; }
TExpressionPtr CompileExpression(std::string_view text, const TDbfTable& table) {
  std::string t = UpperText(TrimBoth(text));
  auto e = std::make_unique<TExpression>();
  e->Text = std::string(text);
  // The closing-parenthesis test also keeps the length from underflowing: the shortest text that
  // passes is UPPER(), whose 7 characters leave an empty name. For UPPER(NAME), 11 characters,
  // substr(6, 4) gives NAME.
  if (t.rfind("UPPER(", 0) == 0 && t.back() == ')') { e->Upper = true; t = TrimBoth(t.substr(6, t.size() - 7)); }
  // The loop does not stop at a match, so the last of several equally named fields wins.
  for (int i = 0; i < table.FieldCount; ++i) if (table.Fields[i].Name.str() == t) e->Field = i;
  if (e->Field < 0) { ReportError(kInvalidExpression, "Cannot compile: " + std::string(text)); return nullptr; }
  const TFieldDef& f = table.Fields[e->Field];
  e->Width = f.Width;
  switch (f.FieldType) { case 'C': e->Kind = TValueKind::Character; break; case 'D': e->Kind = TValueKind::Date; break;
    case 'L': e->Kind = TValueKind::Logical; break; default: e->Kind = TValueKind::Numeric; }
  return TExpressionPtr(e.release());
}
TValue EvaluateExpression(const TExpression& e, const TDbfTable& table, const uint8_t* record, int32_t) {
  const TFieldDef& f = table.Fields[e.Field];
  std::string raw(reinterpret_cast<const char*>(record) + f.Offset, f.Width);
  TValue v{e.Kind, "", 0, false};
  if (e.Kind == TValueKind::Character) v.Text = e.Upper ? UpperText(raw) : raw;
  else if (e.Kind == TValueKind::Date) v.Text = raw;
  else if (e.Kind == TValueKind::Logical) v.Logical = raw[0] == 'T' || raw[0] == 't' || raw[0] == 'Y' || raw[0] == 'y';
  else { std::string s = TrimBoth(raw); std::from_chars(s.data(), s.data() + s.size(), v.Number); }
  return v;
}
TValueKind ExpressionKind(const TExpression& e) { return e.Kind; }
// Dates and logicals report 8 and 1 whatever width the field declares; a character field of 20
// bytes reports 20, with or without UPPER.
int ExpressionWidth(const TExpression& e) { return e.Kind == TValueKind::Date ? 8 : e.Kind == TValueKind::Logical ? 1 : e.Width; }
const std::string& ExpressionText(const TExpression& e) { return e.Text; }
}
