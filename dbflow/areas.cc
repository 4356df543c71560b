/*
 * Resets the work-area table and the layer's defaults at start-up, and builds the error text for
 * commands run on an empty area.
 */
#include "dbflow/areas.h"

#include <charconv>

#include "support/error_codes.h"
#include "support/errors.h"

namespace zorva {

namespace {
constexpr size_t kMaxNumberText = 10;
}  // namespace

std::string IntToText(int32_t n) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, n);
  size_t length = size_t(result.ptr - digits);
  // Only negative ten-digit values are longer: -2147483648 has 11 characters and becomes
  // -214748364.
  if (length > kMaxNumberText) length = kMaxNumberText;
  return std::string(digits, length);
}

bool ReportNoDatabaseInUse(std::string_view command_name) {
  std::string context = "No database in use [";
  context.append(command_name);
  context += "]  WorkArea = " + IntToText(CurrentArea);
  ReportError(kNoDatabaseInUse, context);
  // Constant, so NoDatabaseInUse can chain this call with && and return its result.
  return true;
}

void StartCommandLayer() {
  DefaultOpenMode = kOpenModeReadWriteShared;
  // Drops the pointers without closing or freeing the areas, so none may be open yet.
  WorkAreas.fill(nullptr);
  MemoOpenHook = nullptr;
  MemoCloseHook = nullptr;
  CloseAreasAtExit = true;
}

}  // namespace zorva
