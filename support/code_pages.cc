/*
 * Converts text between single-byte code pages, and between them and UTF-8, by table lookup; iconv
 * is used only to fill the tables. AnsiToOem and OemToAnsi share one pair of tables chosen by the
 * user's language at first use, while CodePageTranslation and UnicodePage build theirs on demand
 * under a mutex and keep them for the process. Cached tables are not changed once handed out, so
 * callers can read the returned references without a lock. Bytes below 0x80 are taken to mean the
 * same in every page, which lets plain ASCII bypass the lookup.
 */
#include "support/code_pages.h"

#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/platform.h"

namespace zorva {
namespace {

constexpr uint16_t kPrimaryLanguageMask = 0x03FF;
constexpr uint16_t kLangRussian = 0x19;
constexpr uint16_t kLangEnglishUs = 0x0409;
constexpr uint8_t kFirstHighByte = 0x80;
// Bit 7 of each byte in a 64-bit word, so one AND tests eight bytes, whatever the byte order of
// the host.
constexpr uint64_t kHighBits = 0x8080808080808080ull;

constexpr uint16_t kMacRoman = 10000;

// The number is not checked here: one that iconv does not know still gets a name, and iconv_open
// then refuses it.
std::string IconvName(uint16_t code_page) {
  // glibc names the Windows pages CP125x and the DOS pages IBMnnn; a few only CPnnn.
  if (code_page >= 1250 && code_page <= 1258) return "CP" + std::to_string(code_page);
  if (code_page == kMacRoman) return "MACINTOSH";
  if (code_page == 737 || code_page == 874) return "CP" + std::to_string(code_page);
  return "IBM" + std::to_string(code_page);
}

// The language-driver ids of the single-byte pages, as the table programs of the family
// write them. The first entry of a page is the one written at create.
struct TDriverPage {
  uint8_t Driver;
  uint16_t CodePage;
};
// Order matters to DriverOfCodePage, which returns the first match: 865 is written as 0x66
// although 0x08 is read as 865 too. Sorting the list by driver byte would change what new tables
// receive.
constexpr TDriverPage kDriverPages[] = {
    {0x01, 437},  {0x02, 850},  {0x03, 1252}, {0x04, 10000}, {0x64, 852},  {0x65, 866},
    {0x66, 865},  {0x67, 861},  {0x6A, 737},  {0x6B, 857},   {0x6C, 863},  {0x7C, 874},
    {0x7D, 1255}, {0x7E, 1256}, {0xC8, 1250}, {0xC9, 1251},  {0xCA, 1254}, {0xCB, 1253},
    {0xCC, 1257}, {0x08, 865},  {0x09, 437},  {0x0A, 850},   {0x0B, 437},  {0x0D, 437},
    {0x0E, 850},  {0x0F, 437},  {0x10, 850},  {0x11, 437},   {0x12, 850},  {0x14, 850},
    {0x15, 437},  {0x16, 850},  {0x17, 865},  {0x18, 437},   {0x19, 437},  {0x1A, 850},
    {0x1B, 437},  {0x1C, 863},  {0x1D, 850},  {0x1F, 852},   {0x22, 852},  {0x23, 852},
    {0x25, 850},  {0x26, 866},  {0x37, 850},  {0x40, 852},   {0x57, 1252}, {0x58, 1252},
    {0x59, 1252}, {0x86, 737},  {0x87, 852},  {0x88, 857},
};

// One page's bytes as Unicode, and the way back, built once from iconv.
struct TUnicodePage {
  char32_t ToUnicode[256];  // 0 = undefined (byte 0 itself maps to U+0000)
  std::vector<std::pair<char32_t, uint8_t>> FromUnicode;  // sorted by character
  // Tells that iconv knows the page at all; single bytes may still be undefined in it.
  bool Supported = false;
};

// If iconv lacks the page, the result still maps the 128 ASCII bytes, and every higher byte stays
// 0, that is, undefined.
TUnicodePage BuildUnicodePage(uint16_t code_page) {
  TUnicodePage page{};
  for (int b = 0; b < kFirstHighByte; ++b) page.ToUnicode[b] = char32_t(b);
  // Naming the byte order keeps iconv from writing a byte order mark, so each character comes out
  // as exactly four bytes.
  iconv_t converter = iconv_open("UTF-32LE", IconvName(code_page).c_str());
  if (converter != iconv_t(-1)) {
    page.Supported = true;
    for (int b = kFirstHighByte; b < 256; ++b) {
      char in_byte = char(b);
      uint8_t out_bytes[8];
      char* in = &in_byte;
      char* out = reinterpret_cast<char*>(out_bytes);
      size_t in_left = 1;
      size_t out_left = sizeof(out_bytes);
      // Puts the converter back in its initial state, so a failed byte cannot affect the next one.
      iconv(converter, nullptr, nullptr, nullptr, nullptr);
      const size_t result = iconv(converter, &in, &in_left, &out, &out_left);
      if (result == 0 && in_left == 0 && sizeof(out_bytes) - out_left == 4) {
        // Built from the lowest byte up, so the value is right on a host of either byte order. The
        // top byte is widened to unsigned first, which keeps the shift by 24 out of the sign bit
        // of an int.
        page.ToUnicode[b] = char32_t(out_bytes[0] | out_bytes[1] << 8 | out_bytes[2] << 16 |
                                     uint32_t(out_bytes[3]) << 24);
      }
    }
    iconv_close(converter);
  }
  for (int b = 0; b < 256; ++b) {
    // Undefined bytes are left out; their 0 would otherwise make U+0000 match bytes other than
    // byte 0.
    if (b == 0 || page.ToUnicode[b] != 0) page.FromUnicode.emplace_back(page.ToUnicode[b], b);
  }
  std::sort(page.FromUnicode.begin(), page.FromUnicode.end());
  return page;
}

const TUnicodePage& UnicodePage(uint16_t code_page) {
  static std::mutex guard;
  static std::map<uint16_t, std::unique_ptr<TUnicodePage>> pages;
  // Held during the build as well, so two threads asking for the same page build it once. A page
  // iconv refuses is also kept, and is not tried again.
  std::lock_guard<std::mutex> lock(guard);
  std::unique_ptr<TUnicodePage>& page = pages[code_page];
  if (!page) page = std::make_unique<TUnicodePage>(BuildUnicodePage(code_page));
  return *page;
}

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Three bytes carry 4 + 6 + 6 bits: U+20AC becomes E2 82 AC.
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// The next character of UTF-8 text at `i`, or U+FFFD (advancing one byte) when malformed.
char32_t NextUtf8(std::string_view text, size_t& i, bool& malformed) {
  const uint8_t lead = uint8_t(text[i]);
  malformed = false;
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // The number of continuation bytes the lead asks for. -1 marks bytes that cannot start a
  // character: 0x80 to 0xBF are continuations, 0xC0 and 0xC1 would only encode ASCII in two bytes,
  // and 0xF5 upward lies beyond U+10FFFF.
  const int count = lead >= 0xF5 ? -1 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
  // The last continuation byte sits at i + count, so that index must be inside the text.
  if (count < 0 || i + size_t(count) >= text.size()) {
    malformed = true;
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead: the mask is 0x1F, 0x0F or 0x07 for one, two or three
  // continuation bytes.
  char32_t c = lead & (0x3F >> count);
  for (int k = 1; k <= count; ++k) {
    const uint8_t next = uint8_t(text[i + size_t(k)]);
    if ((next & 0xC0) != 0x80) {
      malformed = true;
      ++i;
      return 0xFFFD;
    }
    c = c << 6 | (next & 0x3F);
  }
  // The smallest character that needs each length. E0 80 80 decodes to 0, below 0x800, and is
  // refused as overlong; surrogates and values above U+10FFFF are refused with it.
  constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[count] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    malformed = true;
    ++i;
    return 0xFFFD;
  }
  i += size_t(count) + 1;
  return c;
}

struct TDirectionTables {
  TCodePageTable AnsiToOem;
  TCodePageTable OemToAnsi;
};

// The language is read once, at the first text with a high byte. A later change of language does
// not reach these tables, while UserAnsiCodePage and UserOemCodePage ask again on each call.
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
  // Shorter texts need the byte loop, because the final read below starts at length - 8.
  if (length < 8) {
    for (size_t i = 0; i < length; ++i) {
      if (data[i] & kFirstHighByte) return true;
    }
    return false;
  }
  uint64_t seen = 0;
  for (size_t i = 0; i + 8 <= length; i += 8) {
    // memcpy allows a start at any alignment. For 13 bytes the loop reads bytes 0 to 7 and the
    // last read covers 5 to 12.
    std::memcpy(&word, data + i, 8);
    seen |= word;
  }
  // The last eight bytes, overlapping what was read: no byte loop for the tail.
  std::memcpy(&word, data + length - 8, 8);
  return ((seen | word) & kHighBits) != 0;
}

TCodePagePair CodePagesForLanguage(uint16_t language_id) {
  // Only the primary language counts for Russian (0x0419 & 0x03FF = 0x19), but English must match
  // in full: 0x0809 falls through to 1252/850.
  if ((language_id & kPrimaryLanguageMask) == kLangRussian) return {1251, 866};
  if (language_id == kLangEnglishUs) return {1252, 437};
  return {1252, 850};
}

TCodePageTable BuildCodePageTable(uint16_t from_code_page, uint16_t to_code_page) {
  TCodePageTable table;
  for (int b = 0; b < kFirstHighByte; ++b) table.Map[b] = uint8_t(b);
  // Filled in advance, so the loop below only has to store the bytes that do convert. From 1252 to
  // 437, 0xC4 becomes 0x8E, while the euro sign at 0x80 keeps the substitute.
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

uint16_t CodePageOfDriver(uint8_t driver) {
  for (const TDriverPage& entry : kDriverPages) {
    if (entry.Driver == driver) return entry.CodePage;
  }
  return 0;
}

uint8_t DriverOfCodePage(uint16_t code_page) {
  for (const TDriverPage& entry : kDriverPages) {
    if (entry.CodePage == code_page) return entry.Driver;
  }
  return 0;
}

bool CodePageSupported(uint16_t code_page) { return UnicodePage(code_page).Supported; }

uint16_t UserAnsiCodePage() { return CodePagesForLanguage(UserDefaultLanguageId()).Ansi; }
uint16_t UserOemCodePage() { return CodePagesForLanguage(UserDefaultLanguageId()).Oem; }

const TCodePageTable& CodePageTranslation(uint16_t from_code_page, uint16_t to_code_page) {
  static std::mutex guard;
  static std::map<std::pair<uint16_t, uint16_t>, std::unique_ptr<TCodePageTable>> tables;
  std::lock_guard<std::mutex> lock(guard);
  std::unique_ptr<TCodePageTable>& table = tables[{from_code_page, to_code_page}];
  if (!table) {
    // A page paired with itself gets the identity map without iconv; building it would turn
    // undefined bytes, or all high bytes of an unsupported page, into the substitute.
    table = std::make_unique<TCodePageTable>(
        from_code_page == to_code_page ? TCodePageTable{}
                                       : BuildCodePageTable(from_code_page, to_code_page));
    if (from_code_page == to_code_page) {
      for (int b = 0; b < 256; ++b) table->Map[b] = uint8_t(b);
    }
  }
  return *table;
}

void AppendAsUtf8(uint16_t code_page, const uint8_t* data, size_t length, std::string& out) {
  if (!HasHighByte(data, length)) {
    out.append(reinterpret_cast<const char*>(data), length);
    return;
  }
  const TUnicodePage& page = UnicodePage(code_page);
  for (size_t i = 0; i < length; ++i) {
    const char32_t c = page.ToUnicode[data[i]];
    // A 0 in the table means undefined except for byte 0 itself, which is text and is written as
    // U+0000.
    AppendUtf8(c != 0 || data[i] == 0 ? c : char32_t(0xFFFD), out);
  }
}

bool Utf8ToCodePage(uint16_t code_page, std::string_view utf8, std::string& out,
                    char32_t& unmappable) {
  const TUnicodePage* page = nullptr;
  size_t i = 0;
  while (i < utf8.size()) {
    if (uint8_t(utf8[i]) < kFirstHighByte) {
      out += utf8[i++];
      continue;
    }
    bool malformed = false;
    const char32_t c = NextUtf8(utf8, i, malformed);
    // Looked up at the first non-ASCII character only, so ASCII text takes no lock and builds no
    // table.
    if (page == nullptr) page = &UnicodePage(code_page);
    // Byte 0 sorts before any other byte of the same character, so the search lands on the first
    // entry for c if there is one, and the lowest byte wins among duplicates.
    const auto found = std::lower_bound(page->FromUnicode.begin(), page->FromUnicode.end(),
                                        std::make_pair(c, uint8_t(0)));
    if (malformed || found == page->FromUnicode.end() || found->first != c) {
      unmappable = malformed ? char32_t(0xFFFD) : c;
      return false;
    }
    out += char(found->second);
  }
  return true;
}

std::string CharacterAsUtf8(char32_t c) {
  std::string text;
  AppendUtf8(c, text);
  return text;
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
