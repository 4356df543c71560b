#include "support/code_pages.h"

#include <iconv.h>

#include <cstring>
#include <string>

#include "support/platform.h"

namespace zorva {
namespace {

constexpr uint16_t kPrimaryLanguageMask = 0x03FF;
constexpr uint16_t kLangRussian = 0x19;
constexpr uint16_t kLangEnglishUs = 0x0409;
constexpr uint8_t kFirstHighByte = 0x80;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

std::string IconvName(uint16_t code_page) {
  // glibc names the Windows pages CP125x and the DOS pages IBMnnn.
  if (code_page >= 1250 && code_page <= 1258) return "CP" + std::to_string(code_page);
  return "IBM" + std::to_string(code_page);
}

struct TDirectionTables {
  TCodePageTable AnsiToOem;
  TCodePageTable OemToAnsi;
};

const TDirectionTables& Tables() {
  static const TDirectionTables tables = [] {
    const TCodePagePair pair = CodePagesForLanguage(UserDefaultLanguageId());
    return TDirectionTables{BuildCodePageTable(pair.Ansi, pair.Oem),
                            BuildCodePageTable(pair.Oem, pair.Ansi)};
  }();
  return tables;
}

void Translate(const TCodePageTable& table, uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) data[i] = table.Map[data[i]];
}

}  // namespace

// Eight bytes at a time, because the usual record is plain ASCII.
bool HasHighByte(const uint8_t* data, size_t length) {
  uint64_t word;
  if (length < 8) {
    for (size_t i = 0; i < length; ++i) {
      if (data[i] & kFirstHighByte) return true;
    }
    return false;
  }
  uint64_t seen = 0;
  for (size_t i = 0; i + 8 <= length; i += 8) {
    std::memcpy(&word, data + i, 8);
    seen |= word;
  }
  // The last eight bytes, overlapping what was read: no byte loop for the tail.
  std::memcpy(&word, data + length - 8, 8);
  return ((seen | word) & kHighBits) != 0;
}

TCodePagePair CodePagesForLanguage(uint16_t language_id) {
  if ((language_id & kPrimaryLanguageMask) == kLangRussian) return {1251, 866};
  if (language_id == kLangEnglishUs) return {1252, 437};
  return {1252, 850};
}

TCodePageTable BuildCodePageTable(uint16_t from_code_page, uint16_t to_code_page) {
  TCodePageTable table;
  for (int b = 0; b < kFirstHighByte; ++b) table.Map[b] = uint8_t(b);
  for (int b = kFirstHighByte; b < 256; ++b) table.Map[b] = kCodePageSubstitute;

  // Without the converter (a C library built without these pages) only ASCII is known;
  // every other byte becomes the substitute, as an unmappable character would.
  iconv_t converter =
      iconv_open(IconvName(to_code_page).c_str(), IconvName(from_code_page).c_str());
  if (converter == iconv_t(-1)) return table;
  for (int b = kFirstHighByte; b < 256; ++b) {
    char in_byte = char(b);
    char out_bytes[8];
    char* in = &in_byte;
    char* out = out_bytes;
    size_t in_left = 1;
    size_t out_left = sizeof(out_bytes);
    iconv(converter, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
    const size_t result = iconv(converter, &in, &in_left, &out, &out_left);
    // One byte in, exactly one byte out, no approximation: anything else has no
    // equivalent in the target page.
    if (result == 0 && in_left == 0 && sizeof(out_bytes) - out_left == 1) {
      table.Map[b] = uint8_t(out_bytes[0]);
    }
  }
  iconv_close(converter);
  return table;
}

// Text without a byte above 127 reads the same in every supported code page, so the
// tables are not even looked at for it.
void AnsiToOem(uint8_t* data, size_t length) {
  if (HasHighByte(data, length)) Translate(Tables().AnsiToOem, data, length);
}

void OemToAnsi(uint8_t* data, size_t length) {
  if (HasHighByte(data, length)) Translate(Tables().OemToAnsi, data, length);
}

}  // namespace zorva
