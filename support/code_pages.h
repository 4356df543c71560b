// Conversion of record text between the ANSI and the OEM code page of the user's
// language: Russian 1251/866, English (US) 1252/437, every other language 1252/850.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorva {

// The byte every character without an equivalent in the other code page becomes.
constexpr uint8_t kCodePageSubstitute = '?';

struct TCodePagePair {
  uint16_t Ansi;
  uint16_t Oem;
};

// The pair for a Windows language identifier (primary language in the low 10 bits).
TCodePagePair CodePagesForLanguage(uint16_t language_id);

// Whether any byte has its high bit set. Text without one reads the same in every
// supported code page, so it needs no translation at all.
bool HasHighByte(const uint8_t* data, size_t length);

// In place; bytes below 0x80 are the same in every supported code page.
void AnsiToOem(uint8_t* data, size_t length);
void OemToAnsi(uint8_t* data, size_t length);

// The 256-byte table of one direction for a pair (index = source byte).
struct TCodePageTable {
  uint8_t Map[256];
};
TCodePageTable BuildCodePageTable(uint16_t from_code_page, uint16_t to_code_page);

}  // namespace zorva
