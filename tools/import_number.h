// A CSV value as the text of a number field (N, F) of the new table: digits copied, never
// through a double, so nothing is rounded; a value the field cannot hold is refused, with
// the reason, and nothing is cut or starred.
#pragma once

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

// Writes the stored text of `value` (blanks around it allowed, empty: a blank field) into
// out[0..width). A value already in the field's stored form (digits without leading
// zeros, a '-' only before a non-zero number, exactly `decimals` decimals) is copied as it
// is; any other goes through StoreNumberTextDigitByDigit, which gives the same bytes.
// `out` is left as it was when the value is refused.
TNumberRefusal StoreNumberText(std::string_view value, int width, int decimals, char* out);

// The general way: the value parsed into sign, integer and fraction digits, then laid out
// right-aligned, the fraction filled with zeros to `decimals`.
TNumberRefusal StoreNumberTextDigitByDigit(std::string_view value, int width, int decimals,
                                           char* out);

}  // namespace zorva::cli
