// Conversion of record text between the ANSI and the OEM code page of the user's
// language: Russian 1251/866, English (US) 1252/437, every other language 1252/850.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// The code pages a table's language-driver byte (prolog byte 29) can name.
// 0 = the byte names none (or one of no single-byte page); then the user's language decides.
uint16_t CodePageOfDriver(uint8_t driver);
// The byte that names `code_page` in a new table; 0 for a page no byte names.
uint8_t DriverOfCodePage(uint16_t code_page);
// Whether the C library can convert the page (its tables are built once, from iconv).
bool CodePageSupported(uint16_t code_page);

// The user's ANSI and OEM pages (by the language of the environment).
uint16_t UserAnsiCodePage();
uint16_t UserOemCodePage();

// The translation between two pages, built once per pair and kept for the process.
const TCodePageTable& CodePageTranslation(uint16_t from_code_page, uint16_t to_code_page);

// Text of a single-byte page as UTF-8; a byte the page leaves undefined becomes U+FFFD.
void AppendAsUtf8(uint16_t code_page, const uint8_t* data, size_t length, std::string& out);

// UTF-8 into the bytes of a page. Returns false at the first character the page cannot
// hold (or at malformed UTF-8), with that character in `unmappable` (U+FFFD for malformed
// input); `out` then holds what came before it.
bool Utf8ToCodePage(uint16_t code_page, std::string_view utf8, std::string& out,
                    char32_t& unmappable);

// A character as UTF-8, for messages.
std::string CharacterAsUtf8(char32_t c);

}  // namespace zorva
