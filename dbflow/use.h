// Use: opening a table into the current work area from an xBase-style command string.
//
//   <file name> [EXCLUSIVE] [ALIAS <name>]
//
// Letter case never matters; EXCLUSIVE counts only as a whole word; everything from
// " ALIAS " on is dropped from the file name. An empty command only closes the area. The
// buffer and its size go together: both given (the caller's typed buffer, which must stay in
// place until the area is closed) or both left out (null and 0: Use allocates one).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf4/table.h"

namespace zorva {

// The largest typed buffer a work area can hold (its size is 16-bit).
constexpr uint32_t kMaxBufferSize = 65535;

void Use(const std::string& command, void* buffer, uint16_t size);

// The typed-buffer size the table's fields require: 1 for the deleted flag, then C width + 1,
// D width + 3, N and F 8 with decimals or 4 without, M 4, L 1, others 0. Computed wide: a
// table may require more than kMaxBufferSize, which Use refuses.
uint32_t ExpectedBufferSize(const TDbfTable& table);

// Deletes the first occurrence of clause (at most 13 characters) from command.
void RemoveClause(std::string& command, std::string_view clause);

// The path of commands naming "LINKED LIST" or "VIRTUAL FILE": they need a virtual file
// manager (VirtualFileHandler), which the engine does not contain.
void UseVirtual(const std::string& command, void* buffer, uint16_t size);

}  // namespace zorva
