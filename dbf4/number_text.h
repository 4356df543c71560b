// The text of numeric fields: exact fixed-point formatting of doubles, decimal integers, and
// the parsing of field text back into numbers. Nothing here allocates, uses the locale or
// keeps state; every writer fills exactly `width` characters of its target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/strings.h"

namespace zorva {

// The text without blank-like characters at either end; no copy is made.
std::string_view TrimBlankLikeBoth(std::string_view text);
std::string_view TrimBlankLikeLeading(std::string_view text);

// Writes `value` with exactly `decimals` digits after the point (none and no point when
// `decimals` is 0), right-aligned in `width` characters with leading blanks and a '-' whenever
// the sign bit is set. Rounding is half away from zero, in two stages: the exact binary value
// is first rounded to 17 decimal places (|value| < 10) or 18 significant digits (otherwise),
// then that decimal is rounded to `decimals` places. A text longer than `width`, NaN, the
// infinities and magnitudes of 10^36 and above fill the whole field with '*'.
//
// The three writers return true when the text is known to read back as exactly `value`
// (ParseFieldDouble / ParseFieldInt32 give the same bits): here, a whole number below 2^53
// written out in full. False means starred, cut, or digits that may have been rounded.
bool FormatFixedPoint(double value, int decimals, char* out, size_t width);

// The integer in decimal, right-aligned in `width` characters; '*' everywhere when it does
// not fit.
bool FormatInteger(int32_t value, char* out, size_t width);

// A memo block number: right-aligned in `width` characters, but a longer text is cut to its
// first `width` characters instead of being starred.
bool FormatMemoBlock(int32_t value, char* out, size_t width);

// Parsing takes the longest valid prefix of the text (after the caller's trimming) and ignores
// the rest: "12abc" gives 12, text without any digit gives 0.
//
// Doubles: an optional sign, digits with an optional '.', an optional exponent (e or E, an
// optional sign, digits). Correctly rounded; decimal exponents beyond the double range give
// an infinity or zero of the text's sign.
double ParseDecimalDouble(std::string_view text);
// ParseDecimalDouble of the field text trimmed of blank-like characters at both ends, in
// one pass for the plain form a field usually holds.
double ParseFieldDouble(std::string_view field);
// Integers: an optional sign and digits. Values beyond the int32 range saturate at
// INT32_MIN or INT32_MAX.
int32_t ParseDecimalInt32(std::string_view text);
// ParseDecimalInt32 of the field text without its leading blank-like characters.
int32_t ParseFieldInt32(std::string_view field);

}  // namespace zorva
