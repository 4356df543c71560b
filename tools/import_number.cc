#include "tools/import_number.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zorva::cli {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes of a word that are no ASCII digit, each as its high bit. Every byte is tested
// on its own: no carry or borrow crosses into the next byte.
inline uint64_t NonDigits(uint64_t word) {
  constexpr uint64_t kHigh = 0x8080808080808080;
  constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7F;
  const uint64_t above_nine = ((word & kLow) + 0x4646464646464646) | word;
  const uint64_t below_zero = ~((word | kHigh) - 0x3030303030303030);
  return (above_nine | below_zero) & kHigh;
}

inline uint64_t LoadWord(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// Four bytes, the four above them '0'.
inline uint64_t LoadHalfWord(const char* p) {
  uint32_t half;
  std::memcpy(&half, p, 4);
  return 0x3030303000000000 | half;
}

// Whether the n bytes of the value (1 to 20) are already the text the field stores for it,
// but for the blanks that right-align it: what the digit-by-digit way lays out is then the
// value itself. The digits are tested eight bytes at a time, the sign and the point turned
// into '0' first (after a test of their own: other bytes would turn into digits too).
inline bool IsStoredForm(const char* p, size_t n, int decimals) {
  if constexpr (std::endian::native != std::endian::little) return false;
  const size_t first = p[0] == '-' ? 1 : 0;
  const size_t point = decimals > 0 ? n - size_t(decimals) - 1 : n;  // n: no point
  if (n < first + 1 + (decimals > 0 ? size_t(decimals) + 1 : 0)) return false;
  if (point < n && p[point] != '.') return false;
  // "007" loses its zeros and "-0" its sign; such values take the general way.
  if (p[first] == '0' && (point - first > 1 || first == 1)) return false;
  // What turns the point of the word (or half word) at `at` into '0': a point in its
  // bytes, or none.
  const auto point_turned = [point](size_t at, size_t word_size) {
    constexpr uint64_t kTurn = '.' ^ '0';
    static constexpr uint64_t kInWord[9] = {kTurn,       kTurn << 8,  kTurn << 16,
                                            kTurn << 24, kTurn << 32, kTurn << 40,
                                            kTurn << 48, kTurn << 56, 0};
    static constexpr uint64_t kInHalfWord[5] = {kTurn, kTurn << 8, kTurn << 16, kTurn << 24, 0};
    return word_size == 8 ? kInWord[std::min<size_t>(point - at, 8)]
                          : kInHalfWord[std::min<size_t>(point - at, 4)];
  };
  const uint64_t sign_turned = uint64_t(first) * uint64_t('-' ^ '0');
  if (n >= 8) {
    uint64_t bad = NonDigits(LoadWord(p) ^ sign_turned ^ point_turned(0, 8)) |
                   NonDigits(LoadWord(p + n - 8) ^ (n == 8 ? sign_turned : 0) ^
                             point_turned(n - 8, 8));
    if (n > 16) bad |= NonDigits(LoadWord(p + 8) ^ point_turned(8, 8));
    return bad == 0;
  }
  if (n >= 4) {
    return (NonDigits(LoadHalfWord(p) ^ sign_turned ^ point_turned(0, 4)) |
            NonDigits(LoadHalfWord(p + n - 4) ^ (n == 4 ? sign_turned : 0) ^
                      point_turned(n - 4, 4))) == 0;
  }
  for (size_t i = first; i < n; ++i) {
    if (i != point && !IsDigit(p[i])) return false;
  }
  return true;
}

// Copies n bytes (at most 24) in a few word moves rather than a call: number fields are
// short.
inline void CopyShort(char* target, const char* source, size_t n) {
  if (n >= 8) {
    std::memcpy(target, source, 8);
    if (n > 16) std::memcpy(target + 8, source + 8, 8);
    std::memcpy(target + n - 8, source + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(target, source, 4);
    std::memcpy(target + n - 4, source + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) target[i] = source[i];
  }
}

constexpr char kBlanks[] = "                        ";  // 24

}  // namespace

std::string_view TrimBlanks(std::string_view text) {
  const char* start = text.data();
  const char* end = start + text.size();
  while (start < end && (*start == ' ' || *start == '\t')) ++start;
  while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
  return std::string_view(start, size_t(end - start));
}

bool ParseDecimal(std::string_view text, TDecimal& decimal) {
  const char* p = text.data();
  const char* const end = p + text.size();
  decimal.Negative = false;
  if (p < end && (*p == '-' || *p == '+')) decimal.Negative = *p++ == '-';
  const char* int_start = p;
  while (p < end && IsDigit(*p)) ++p;
  const char* int_end = p;
  const char* frac_start = p;
  const char* frac_end = p;
  if (p < end && *p == '.') {
    frac_start = ++p;
    while (p < end && IsDigit(*p)) ++p;
    frac_end = p;
  }
  if (p != end || (int_end == int_start && frac_end == frac_start)) return false;
  while (int_start < int_end && *int_start == '0') ++int_start;
  while (frac_end > frac_start && frac_end[-1] == '0') --frac_end;
  decimal.Integer = std::string_view(int_start, size_t(int_end - int_start));
  decimal.Fraction = std::string_view(frac_start, size_t(frac_end - frac_start));
  if (decimal.Integer.empty() && decimal.Fraction.empty()) decimal.Negative = false;
  return true;
}

TNumberRefusal StoreNumberText(std::string_view value, int width, int decimals, char* out) {
  const size_t n = value.size();
  static_assert(sizeof kBlanks - 1 >= 20, "the widest number field");
  if (n == 0 || n > size_t(width) || width > 20 ||
      !IsStoredForm(value.data(), n, decimals)) {
    return StoreNumberTextDigitByDigit(value, width, decimals, out);
  }
  const size_t blanks = size_t(width) - n;
  CopyShort(out, kBlanks, blanks);
  CopyShort(out + blanks, value.data(), n);
  return TNumberRefusal::None;
}

TNumberRefusal StoreNumberTextDigitByDigit(std::string_view value, int width, int decimals,
                                           char* out) {
  const std::string_view trimmed = TrimBlanks(value);
  if (trimmed.empty()) {
    std::memset(out, ' ', size_t(width));
    return TNumberRefusal::None;
  }
  TDecimal decimal;
  if (!ParseDecimal(trimmed, decimal)) return TNumberRefusal::NoNumber;
  if (decimal.Fraction.size() > size_t(decimals)) return TNumberRefusal::TooManyDecimals;
  const size_t integer = decimal.Integer.empty() ? 1 : decimal.Integer.size();
  const size_t length =
      (decimal.Negative ? 1 : 0) + integer + (decimals > 0 ? size_t(decimals) + 1 : 0);
  if (length > size_t(width)) return TNumberRefusal::TooWide;
  char* p = out;
  for (char* const digits = out + width - length; p < digits;) *p++ = ' ';
  if (decimal.Negative) *p++ = '-';
  if (decimal.Integer.empty()) {
    *p++ = '0';
  } else {
    for (const char c : decimal.Integer) *p++ = c;
  }
  if (decimals > 0) {
    *p++ = '.';
    for (const char c : decimal.Fraction) *p++ = c;
    for (char* const stop = out + width; p < stop;) *p++ = '0';
  }
  return TNumberRefusal::None;
}

}  // namespace zorva::cli
