#include "tools/import_number.h"

#include <cstddef>
#include <cstring>

namespace zorva::cli {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the value is already the text the field stores for it, but for the blanks that
// right-align it: what the digit-by-digit way lays out is then the value itself.
inline bool IsStoredForm(const char* p, const char* end, int decimals) {
  const char* const digits = p < end && *p == '-' ? p + 1 : p;
  const char* q = digits;
  while (q < end && IsDigit(*q)) ++q;
  const size_t integer = size_t(q - digits);
  // "007" loses its zeros and "-0" its sign; such values take the general way.
  if (integer == 0 || (digits[0] == '0' && (integer > 1 || digits != p))) return false;
  if (decimals == 0) return q == end;
  if (end - q != decimals + 1 || *q != '.') return false;
  for (++q; q < end; ++q) {
    if (!IsDigit(*q)) return false;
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
      !IsStoredForm(value.data(), value.data() + n, decimals)) {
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
