// A field definition in one expression, for tests that build tables.
#pragma once

#include <cstdint>

#include "dbf4/table.h"

namespace zorva::testing {

inline TFieldDef MakeField(const char* name, char type, uint8_t width, uint8_t decimals = 0) {
  TFieldDef field;
  field.Name = name;
  field.FieldType = type;
  field.Width = width;
  field.Decimals = decimals;
  return field;
}

}  // namespace zorva::testing
