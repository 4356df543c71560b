#include "dbindex/filter.h"

#include "dbflow/areas.h"
#include "dbflow/hooks.h"
#include "dbflow/navigation.h"
#include "dbindex/expression.h"
#include "support/errors.h"
#include "support/strings.h"

namespace zorva {

namespace {

// Release slot: frees the handle and empties the field that held it.
void ReleaseExpressionHandle(void** handle, uint8_t /*area*/) {
  if (handle == nullptr || *handle == nullptr) return;
  delete static_cast<TExpressionHandle*>(*handle);
  *handle = nullptr;
}

// Evaluate slot: the filter's result for the current area's record image. A handle whose
// result is not logical gives null, which navigation takes as "visible".
bool* EvaluateExpressionHandle(void** handle) {
  if (handle == nullptr || *handle == nullptr) return nullptr;
  TExpressionHandle& compiled = *static_cast<TExpressionHandle*>(*handle);
  const TWorkArea* area = CurrentWorkArea();
  if (area == nullptr || ExpressionKind(*compiled.Expression) != TValueKind::Logical) {
    return nullptr;
  }
  const TDbfTable& table = area->Table;
  compiled.Result =
      EvaluateExpression(*compiled.Expression, table, table.RecordImage, table.CurrentRecord)
          .Logical;
  return &compiled.Result;
}

}  // namespace

void StartFilterHooks() {
  ExpressionHooks[kExpressionSlotRelease - 1] =
      reinterpret_cast<THookSlot>(&ReleaseExpressionHandle);
  ExpressionHooks[kExpressionSlotEvaluate - 1] =
      reinterpret_cast<THookSlot>(&EvaluateExpressionHandle);
}

void SetFilter(std::string_view expression) {
  DbStatus = 0;
  if (NoDatabaseInUse("SetFilter")) return;
  TWorkArea& area = *CurrentWorkArea();
  // A host that cleared the slots after start-up gets this evaluator's back: a filter set
  // here can then still be released.
  if (ExpressionReleaseSlot() == nullptr) StartFilterHooks();
  if (TrimBoth(expression).empty()) {
    ReleaseFilterExpr();
    return;
  }
  TExpressionPtr compiled = CompileExpression(expression, area.Table);
  if (compiled == nullptr) return;
  if (ExpressionKind(*compiled) != TValueKind::Logical) {
    ReportError(kInvalidExpression,
                "Filter expression is not logical \"" + std::string(expression) + "\" [SetFilter]");
    return;
  }
  ReleaseFilterExpr();
  StartFilterHooks();
  area.FilterExpr = new TExpressionHandle{std::move(compiled), false};
}

std::string_view FilterText() {
  const TWorkArea* area = CurrentWorkArea();
  if (area == nullptr || area->FilterExpr == nullptr) return {};
  return ExpressionText(*static_cast<const TExpressionHandle*>(area->FilterExpr)->Expression);
}

}  // namespace zorva
