// Filters of work areas: SetFilter compiles a logical expression and hands it to navigation
// through the area's FilterExpr and the ExpressionHooks slots.
#pragma once

#include <string_view>

#include "dbindex/expression.h"

namespace zorva {

// What FilterExpr and RelationExpr hold when this evaluator set them: the release slot
// frees one, the evaluate slot answers with the address of Result.
struct TExpressionHandle {
  TExpressionPtr Expression;
  bool Result = false;
};

// Sets the current area's filter: navigation (GoTop, Skip, GoBottom) then stops only on
// records for which `expression` is true. An empty expression clears the filter. A text
// that does not compile, or whose result is not logical, is refused (220) and the old
// filter stays. The record position is not changed: call GoTop to move onto a visible one.
void SetFilter(std::string_view expression);

// The current area's filter text (valid until the filter changes); empty when there is
// none or the area is empty.
std::string_view FilterText();

// Fills the ExpressionHooks slots of filters (release, evaluate); StartEngine calls it after
// the command layer's start-up.
void StartFilterHooks();

}  // namespace zorva
