/*
 * Lays out a CSV value as a number field's text by cutting views out of it: blanks go first, then
 * ParseDecimal splits sign, integer and fraction, and the field is written last. The views in
 * TDecimal point into the caller's text, which must outlive them. Every refusal comes before the
 * first write to the field.
 */
#include "tools/import_number.h"

#include <cstddef>
#include <cstring>

namespace zorva::cli {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "-" and "." do
  // not.
  if (p != end || (int_end == int_start && frac_end == frac_start)) return false;
  while (int_start < int_end && *int_start == '0') ++int_start;
  while (frac_end > frac_start && frac_end[-1] == '0') --frac_end;
  decimal.Integer = std::string_view(int_start, size_t(int_end - int_start));
  decimal.Fraction = std::string_view(frac_start, size_t(frac_end - frac_start));
  // "-0.00" has lost all its digits here and becomes plain zero; "-0.50" keeps "5" and its sign.
  if (decimal.Integer.empty() && decimal.Fraction.empty()) decimal.Negative = false;
  return true;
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
  // Trailing zeros are already gone, so "1.500" fits a field with one decimal and "1.25" does not.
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
    // Fills up to the field's end: "-1.5" with width 8 and 3 decimals has length 6, giving two
    // blanks and "-1.500".
    for (char* const stop = out + width; p < stop;) *p++ = '0';
  }
  return TNumberRefusal::None;
}

}  // namespace zorva::cli
