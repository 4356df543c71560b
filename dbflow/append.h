// Append: the area's buffer as a new last record.
#pragma once

namespace zorva {

// Appends the area's buffer as a new last record. In a shared area the caller must already
// hold the whole-file or the append lock; the record count is refreshed first so another
// process's records are not overwritten. The buffer then holds the values as stored.
void Append();

}  // namespace zorva
