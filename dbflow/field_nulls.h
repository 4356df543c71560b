// NULL values of the current record's nullable fields (those of Visual FoxPro tables
// declared nullable). Field numbers are 1-based.
#pragma once

#include <cstdint>

namespace zorva {

// Whether field n of the current record holds NULL; false for a field that cannot.
bool FieldIsNull(int n);

// Makes field n of the current record NULL and writes the record; the area's buffer then
// holds the field's empty value. A field that is not nullable is refused (220). In a
// shared area the caller holds a lock, as for any change of a record.
void FieldSetNull(int n);

}  // namespace zorva
