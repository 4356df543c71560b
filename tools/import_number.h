// A CSV value as the text of a number field (N, F) of the new table: digits copied, never
// through a double, so nothing is rounded; a value the field cannot hold is refused, with
// the reason, and nothing is cut or starred.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zorva::cli {

// The value without the blanks and tabs around it.
std::string_view TrimBlanks(std::string_view text);

// A plain decimal: an optional sign, digits, an optional point and digits.
struct TDecimal {
  bool Negative = false;      // never for zero
  std::string_view Integer;   // without leading zeros
  std::string_view Fraction;  // without trailing zeros
};
bool ParseDecimal(std::string_view text, TDecimal& decimal);

enum class TNumberRefusal : char {
  None,             // stored
  NoNumber,         // not a plain decimal (sign, digits, point, digits)
  TooManyDecimals,  // more non-zero decimals than the field has
  TooWide,          // the digits need more than the field's width
};

// The general way: the value parsed into sign, integer and fraction digits, then laid out
// right-aligned, the fraction filled with zeros to `decimals`.
TNumberRefusal StoreNumberTextDigitByDigit(std::string_view value, int width, int decimals,
                                           char* out);

// The short way, inline: it runs for every number of every record.
namespace number_text {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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
  } else if (n > 0) {
    // 1 to 3 bytes in three stores, some of them the same byte.
    target[0] = source[0];
    target[n / 2] = source[n / 2];
    target[n - 1] = source[n - 1];
  }
}

inline constexpr char kBlanks[] = "                        ";  // 24

}  // namespace number_text

// Writes the stored text of `value` (blanks around it allowed, empty: a blank field) into
// out[0..width). A value already in the field's stored form (digits without leading
// zeros, a '-' only before a non-zero number, exactly `decimals` decimals) is copied as it
// is; any other goes through StoreNumberTextDigitByDigit, which gives the same bytes.
// `out` is left as it was when the value is refused.
inline TNumberRefusal StoreNumberText(std::string_view value, int width, int decimals, char* out) {
  const size_t n = value.size();
  static_assert(sizeof number_text::kBlanks - 1 >= 20, "the widest number field");
  if (n == 0 || n > size_t(width) || width > 20 ||
      !number_text::IsStoredForm(value.data(), n, decimals)) {
    return StoreNumberTextDigitByDigit(value, width, decimals, out);
  }
  const size_t blanks = size_t(width) - n;
  number_text::CopyShort(out, number_text::kBlanks, blanks);
  number_text::CopyShort(out + blanks, value.data(), n);
  return TNumberRefusal::None;
}

}  // namespace zorva::cli
