#include "dbf4/number_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

namespace zorva {

namespace {

using Wide = unsigned __int128;

constexpr int kSmallValueDecimals = 17;    // places kept for magnitudes below 10
constexpr int kSignificantDigits = 18;     // digits kept for magnitudes of 10 and above
constexpr int kLargestIntegerDigits = 36;  // 10^36 and above are not written out
constexpr int kFractionBits = 52;
constexpr int kExponentMask = 0x7FF;
constexpr int kExponentBias = 1075;  // bias plus the fraction bits
constexpr int kSubnormalExponent = -1074;
constexpr int kLargestShiftBeforeStars = 67;  // 2^52 * 2^68 > 10^36
constexpr int kMaxDigitsU64 = 20;
constexpr char kStar = '*';

// Exact double arithmetic holds while the mantissa fits 53 bits and the power of ten is exact.
constexpr uint64_t kExactMantissaLimit = uint64_t(1) << 53;
constexpr int kExactPowerLimit = 22;
constexpr int kMaxParsedDigits = 19;      // a u64 holds any 19 decimal digits
constexpr int kExponentTextCap = 100000;  // far beyond any double, far below int overflow

// base^0, base^1, ... base^(N-1).
template <typename T, size_t N>
constexpr std::array<T, N> Powers(T base) {
  std::array<T, N> powers{};
  T power = 1;
  for (T& entry : powers) {
    entry = power;
    power *= base;
  }
  return powers;
}

constexpr auto kPow10 = Powers<uint64_t, kMaxDigitsU64>(10);
constexpr auto kPow10Wide = Powers<Wide, kLargestIntegerDigits + 1>(10);
constexpr auto kPow5 = Powers<uint64_t, kSmallValueDecimals + 1>(5);
constexpr auto kExactPow10 = Powers<double, kExactPowerLimit + 1>(10);

void FillStars(char* out, size_t width) { std::memset(out, kStar, width); }

// The number of decimal digits of v (1 for 0): from the bit length (1233 / 4096 is just
// above log10 2), then one correction.
int CountDigits(uint64_t v) {
  const int bits = 64 - __builtin_clzll(v | 1);
  const int guess = (bits * 1233) >> 12;
  // Compared as v | 1 so that 0 counts as the one digit it is written with.
  return guess + 1 - ((v | 1) < kPow10[size_t(guess)] ? 1 : 0);
}

// The same counter for the wide products of the exact formatter, at most
// kLargestIntegerDigits + 1.
int CountDigits(Wide v) {
  if (v >> 64 == 0) return CountDigits(uint64_t(v));
  int count = kMaxDigitsU64;  // 2^64 has 20 digits
  while (count < kLargestIntegerDigits + 1 && v >= kPow10Wide[count]) ++count;
  return count;
}

// x / 2^shift rounded half away from zero (x is a magnitude, so: half rounds up).
Wide ShiftRightRounded(Wide x, int shift) {
  if (shift <= 0) return x << -shift;
  if (shift > 128) return 0;
  const Wide half_bit = (x >> (shift - 1)) & 1;
  const Wide floor = shift == 128 ? 0 : x >> shift;
  return floor + half_bit;
}

template <typename T>
T DivideRounded(T x, T divisor) {
  const T quotient = x / divisor;
  const T remainder = x % divisor;
  return quotient + (remainder >= divisor - remainder ? 1 : 0);
}

// Digits of v, most significant first; returns their count.
int WriteDigits(uint64_t v, char* digits) {
  const int count = CountDigits(v);
  for (int i = count - 1; i >= 0; --i) {
    digits[i] = char('0' + v % 10);
    v /= 10;
  }
  return count;
}

int UnsignedDigits(int32_t value, char* digits) {
  const uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
  return WriteDigits(magnitude, digits);
}

// The fast paths below write a field from its right end backwards, straight into the
// record, two digits at a time and blanks eight at a time: no scratch text and no library
// calls for a handful of bytes.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* PutDigitsBackward(char* end, uint64_t v) {
  while (v >= uint64_t(1) << 32) {
    const uint64_t pair = v % 100;
    v /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * pair, 2);
  }
  auto small = uint32_t(v);  // 32-bit division is the cheaper one
  while (small >= 100) {
    const uint32_t pair = small % 100;
    small /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * pair, 2);
  }
  if (small >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * small, 2);
  } else {
    *--end = char('0' + small);
  }
  return end;
}

// Fills [begin, end) with one character: a short run in two overlapping stores, a longer
// one eight at a time with an overlapping last store.
void FillRun(char* begin, char* end, char c) {
  const uint64_t word = 0x0101010101010101ull * uint8_t(c);
  const size_t n = size_t(end - begin);
  if (n >= 8) {
    for (; end - begin > 8; begin += 8) std::memcpy(begin, &word, 8);
    std::memcpy(end - 8, &word, 8);
  } else if (n >= 4) {
    std::memcpy(begin, &word, 4);
    std::memcpy(end - 4, &word, 4);
  } else if (n >= 2) {
    std::memcpy(begin, &word, 2);
    std::memcpy(end - 2, &word, 2);
  } else if (n == 1) {
    *begin = c;
  }
}

// Eight characters at a time (SWAR): a 64-bit word holds one per byte, the first in memory in
// the lowest byte on this byte order.
static_assert(std::endian::native == std::endian::little);

constexpr uint64_t kEachByte = 0x0101010101010101ull;
constexpr uint64_t kAsciiZeros = kEachByte * '0';

uint64_t LoadWord(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Whether every byte of the word is an ASCII digit: the high nibble must be 3 and stay 3
// after adding 6 (which lifts ':' to '?' and above into the next nibble).
bool AllDigits(uint64_t word) {
  const uint64_t high_nibbles = kEachByte * 0xF0;
  return (word & high_nibbles) == kAsciiZeros &&
         ((word + kEachByte * 6) & high_nibbles) == kAsciiZeros;
}

// The value of eight ASCII digits, the first in the lowest byte: pairs, then fours, then
// all eight, each step in parallel lanes.
uint32_t EightDigitsValue(uint64_t word) {
  word -= kAsciiZeros;
  word = (word * 10 + (word >> 8)) & 0x00FF00FF00FF00FFull;
  word = (word * 100 + (word >> 16)) & 0x0000FFFF0000FFFFull;
  return uint32_t((word * 10000 + (word >> 32)) & 0xFFFFFFFFull);
}

// The text [begin, end) of a field of at least 8 bytes, 1 to 8 of them, as a word of eight
// characters right-aligned behind '0's. Reads only inside the field.
uint64_t RightAlignedWord(const char* text, size_t begin, size_t end) {
  uint64_t word;
  if (end >= 8) {
    word = LoadWord(text + end - 8);
  } else {
    word = LoadWord(text) << (8 * (8 - end));  // moves text[end - 1] into the last byte
  }
  const uint64_t kept = ~uint64_t(0) << (8 * (8 - (end - begin)));
  return (word & kept) | (kAsciiZeros & ~kept);
}

// Flags (bit 7) the bytes above 32, the ones that are not blank-like: adding 0x5F to the
// low seven bits reaches bit 7 from 33 up, and bytes of 128 and above carry it already.
uint64_t NotBlankLikeBytes(uint64_t word) {
  const uint64_t low_bits = kEachByte * 0x7F;
  return (((word & low_bits) + kEachByte * 0x5F) | word) & (kEachByte * 0x80);
}

// The position of the first byte that is not blank-like, n if there is none.
size_t SkipBlankLike(const char* text, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t other = NotBlankLikeBytes(LoadWord(text + i));
    if (other != 0) return i + size_t(__builtin_ctzll(other)) / 8;
  }
  while (i < n && IsBlankLike(text[i])) ++i;
  return i;
}

// Appends the digits that start at i to value, two at a time (half the branches), and
// returns the position after them. Past 19 digits value wraps: callers check the count.
inline size_t AccumulateDigits(const char* text, size_t i, size_t n, uint64_t& value) {
  while (i + 2 <= n) {
    const unsigned first = unsigned(uint8_t(text[i])) - '0';
    const unsigned second = unsigned(uint8_t(text[i + 1])) - '0';
    if (first >= 10) return i;
    if (second >= 10) {
      value = value * 10 + first;
      return i + 1;
    }
    value = value * 100 + first * 10 + second;
    i += 2;
  }
  if (i < n) {
    const unsigned digit = unsigned(uint8_t(text[i])) - '0';
    if (digit < 10) {
      value = value * 10 + digit;
      ++i;
    }
  }
  return i;
}

// The text of a whole number with `decimals` zeros after the point, right-aligned in the
// field with blanks, or stars when it does not fit; returns whether it fitted.
inline bool FormatWholeNumber(uint64_t integer, bool negative, int decimals, char* out,
                              size_t width) {
  const size_t length =
      size_t(CountDigits(integer)) + (decimals > 0 ? size_t(decimals) + 1 : 0) + negative;
  if (length > width) {
    FillStars(out, width);
    return false;
  }
  char* p = out + width;
  if (decimals > 0) {
    FillRun(p - decimals, p, '0');
    p -= decimals;
    *--p = '.';
  }
  p = PutDigitsBackward(p, integer);
  if (negative) *--p = '-';
  FillRun(out, p, ' ');
  return true;
}

}  // namespace

std::string_view TrimBlankLikeBoth(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && IsBlankLike(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && IsBlankLike(text[begin])) ++begin;
  return text.substr(begin, end - begin);
}

std::string_view TrimBlankLikeLeading(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsBlankLike(text[begin])) ++begin;
  return text.substr(begin);
}

// Every double: the exact decimal expansion, rounded twice.
[[gnu::noinline]] static void FormatFixedPointExact(double value, int decimals, char* out,
                                                    size_t width);

bool FormatFixedPoint(double value, int decimals, char* out, size_t width) {
  if (width == 0) return false;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  // A whole number below 2^53 is exact as it stands: both roundings leave it alone, so its
  // text is the integer, the point and zeros. (NaN fails the comparison.)
  const double magnitude = negative ? -value : value;
  if (!(magnitude < double(kExactMantissaLimit) && decimals >= 0 &&
        magnitude == double(uint64_t(magnitude)))) {
    FormatFixedPointExact(value, decimals, out, width);
    return false;  // the digits may have been rounded
  }
  return FormatWholeNumber(uint64_t(magnitude), negative, decimals, out, width);
}

static void FormatFixedPointExact(double value, int decimals, char* out, size_t width) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int exponent_bits = int((bits >> kFractionBits) & kExponentMask);
  uint64_t mantissa = bits & ((uint64_t(1) << kFractionBits) - 1);
  // NaN and the infinities have no digits to show: treated as a value that does not fit.
  if (exponent_bits == kExponentMask || decimals < 0) {
    FillStars(out, width);
    return;
  }
  int exponent = kSubnormalExponent;
  if (exponent_bits != 0) {
    mantissa |= uint64_t(1) << kFractionBits;
    exponent = exponent_bits - kExponentBias;
  }

  // After the first rounding the magnitude is rounded_digits * 10^-scale.
  uint64_t rounded_digits = 0;
  int scale = 0;
  if (mantissa == 0) {
    rounded_digits = 0;
  } else if (exponent >= 0) {
    // An integer; at 10^36 the digits would stop meaning anything, so that is an overflow.
    if (exponent > kLargestShiftBeforeStars) {
      FillStars(out, width);
      return;
    }
    const Wide integer = Wide(mantissa) << exponent;
    if (integer >= kPow10Wide[kLargestIntegerDigits]) {
      FillStars(out, width);
      return;
    }
    const int digit_count = CountDigits(integer);
    if (digit_count <= kSignificantDigits) {
      rounded_digits = uint64_t(integer);
    } else {
      const int cut = digit_count - kSignificantDigits;
      rounded_digits = uint64_t(DivideRounded(integer, kPow10Wide[cut]));
      scale = -cut;
    }
  } else {
    const int shift = -exponent;
    if (shift < 64 && (mantissa & ((uint64_t(1) << shift) - 1)) == 0) {
      rounded_digits = mantissa >> shift;  // an integer below 2^53: exact as it stands
    } else {
      const uint64_t integer_part = shift >= 64 ? 0 : mantissa >> shift;
      scale =
          integer_part < 10 ? kSmallValueDecimals : kSignificantDigits - CountDigits(integer_part);
      rounded_digits = uint64_t(ShiftRightRounded(Wide(mantissa) * kPow5[scale], shift - scale));
    }
  }

  // Second rounding, to the field's decimals.
  if (decimals < scale) {
    rounded_digits = DivideRounded(rounded_digits, kPow10[scale - decimals]);
    scale = decimals;
  }

  char digits[kMaxDigitsU64];
  const int digit_count = WriteDigits(rounded_digits, digits);
  // The decimal text is the digits followed by (decimals - scale) zeros, with leading zeros
  // so that at least one digit stands before the point.
  const int total = digit_count + (decimals - scale);
  const int padded = total > decimals ? total : decimals + 1;
  const int leading_zeros = padded - total;
  const size_t length = size_t(padded) + (decimals > 0 ? 1 : 0) + (negative ? 1 : 0);
  if (length > width) {
    FillStars(out, width);
    return;
  }
  const size_t blanks = width - length;
  std::memset(out, ' ', blanks);
  char* p = out + blanks;
  if (negative) *p++ = '-';
  // The padded digits in one run, then the fraction moved right to make room for the point.
  std::memset(p, '0', size_t(leading_zeros));
  std::memcpy(p + leading_zeros, digits, size_t(digit_count));
  std::memset(p + leading_zeros + digit_count, '0', size_t(total - digit_count));
  if (decimals > 0) {
    const int integer_digits = padded - decimals;
    std::memmove(p + integer_digits + 1, p + integer_digits, size_t(decimals));
    p[integer_digits] = '.';
  }
}

bool FormatInteger(int32_t value, char* out, size_t width) {
  if (width == 0) return false;
  const bool negative = value < 0;
  return FormatWholeNumber(negative ? 0u - uint32_t(value) : uint32_t(value), negative, 0, out,
                           width);
}

bool FormatMemoBlock(int32_t value, char* out, size_t width) {
  if (width == 0) return false;
  char text[kMaxDigitsU64 + 1];
  size_t length = 0;
  if (value < 0) text[length++] = '-';
  length += size_t(UnsignedDigits(value, text + length));
  if (length > width) {
    std::memcpy(out, text, width);
    return false;
  }
  std::memset(out, ' ', width - length);
  std::memcpy(out + (width - length), text, length);
  return true;
}

double ParseDecimalDouble(std::string_view text) {
  // The plain form a field usually holds has its own fast path in ParseFieldDouble; the
  // exact branch below gives it the same value.
  const size_t n = text.size();
  size_t i = 0;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t number_start = i;
  uint64_t mantissa = 0;
  int kept_digits = 0;
  int decimal_exponent = 0;
  bool digits_dropped = false;
  bool any_digit = false;
  bool seen_point = false;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c == '.' && !seen_point) {
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any_digit = true;
    const int digit = c - '0';
    if (mantissa == 0 && digit == 0) {
      if (seen_point) --decimal_exponent;
      continue;
    }
    if (kept_digits < kMaxParsedDigits) {
      mantissa = mantissa * 10 + uint64_t(digit);
      ++kept_digits;
      if (seen_point) --decimal_exponent;
    } else {
      digits_dropped |= digit != 0;
      if (!seen_point) ++decimal_exponent;
    }
  }
  if (!any_digit) return 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    bool exponent_negative = false;
    if (j < n && (text[j] == '+' || text[j] == '-')) {
      exponent_negative = text[j] == '-';
      ++j;
    }
    if (j < n && text[j] >= '0' && text[j] <= '9') {
      int exponent_value = 0;
      for (; j < n && text[j] >= '0' && text[j] <= '9'; ++j) {
        if (exponent_value < kExponentTextCap)
          exponent_value = exponent_value * 10 + (text[j] - '0');
      }
      decimal_exponent += exponent_negative ? -exponent_value : exponent_value;
      i = j;
    }
  }

  double result = 0;
  if (mantissa == 0) {
    result = 0;
  } else if (!digits_dropped && mantissa < kExactMantissaLimit &&
             decimal_exponent >= -kExactPowerLimit && decimal_exponent <= kExactPowerLimit) {
    // Both operands exact, so the one rounding of the product or quotient is the right one.
    result = decimal_exponent >= 0 ? double(mantissa) * kExactPow10[decimal_exponent]
                                   : double(mantissa) / kExactPow10[-decimal_exponent];
  } else {
    const auto [end, error] = std::from_chars(text.data() + number_start, text.data() + i, result);
    (void)end;
    if (error == std::errc::result_out_of_range) {
      result = decimal_exponent + kept_digits > 0 ? std::numeric_limits<double>::infinity() : 0;
    } else if (error != std::errc()) {
      result = 0;
    }
  }
  return negative ? -result : result;
}

// The one fast path of the plain form: a sign, at most 19 digits with one point, blank-like
// characters around; its value is one exact operation away, the one ParseDecimalDouble's
// exact branch takes.
double ParseFieldDouble(std::string_view field) {
  const char* text = field.data();
  const size_t n = field.size();
  size_t i = SkipBlankLike(text, n);
  const bool negative = i < n && text[i] == '-';
  if (i < n && (text[i] == '-' || text[i] == '+')) ++i;
  if (n >= 8 && i < n && n - i <= 8) {
    // The usual shape: 1 to 8 digits up to the end of the field, read in one word (the
    // value the digit loop below gives, exact in a double).
    const uint64_t digits = RightAlignedWord(text, i, n);
    if (AllDigits(digits)) {
      const double result = double(EightDigitsValue(digits));
      return negative ? -result : result;
    }
  }
  const size_t integer_start = i;
  uint64_t mantissa = 0;
  i = AccumulateDigits(text, i, n, mantissa);
  size_t digits = i - integer_start;
  size_t fraction_digits = 0;
  if (i < n && text[i] == '.') {
    const size_t fraction_start = ++i;
    i = AccumulateDigits(text, i, n, mantissa);
    fraction_digits = i - fraction_start;
    digits += fraction_digits;
  }
  size_t rest = i;
  while (rest < n && IsBlankLike(text[rest])) ++rest;
  if (rest == n && digits > 0 && digits <= size_t(kMaxParsedDigits) &&
      mantissa < kExactMantissaLimit) {
    const double result = fraction_digits > 0 ? double(mantissa) / kExactPow10[fraction_digits]
                                              : double(mantissa);
    return negative ? -result : result;
  }
  return ParseDecimalDouble(TrimBlankLikeBoth(field));
}

int32_t ParseFieldInt32(std::string_view field) {
  const char* text = field.data();
  const size_t n = field.size();
  size_t i = SkipBlankLike(text, n);
  // Up to nine digits cannot reach the saturation point; longer texts take the full path.
  const bool negative = i < n && text[i] == '-';
  const size_t sign_at = i;
  if (i < n && (text[i] == '-' || text[i] == '+')) ++i;
  const size_t start = i;
  if (n >= 8 && i < n && n - i <= 8) {
    // The usual shape: 1 to 8 digits up to the end of the field, read in one word.
    const uint64_t digits = RightAlignedWord(text, i, n);
    if (AllDigits(digits)) {
      const auto magnitude = int32_t(EightDigitsValue(digits));
      return negative ? -magnitude : magnitude;
    }
  }
  uint64_t magnitude = 0;
  i = AccumulateDigits(text, i, n, magnitude);
  if (i - start > 9) return ParseDecimalInt32(field.substr(sign_at));
  return negative ? -int32_t(magnitude) : int32_t(magnitude);  // at most nine digits
}

int32_t ParseDecimalInt32(std::string_view text) {
  constexpr int64_t kSaturation = int64_t(std::numeric_limits<int32_t>::max()) + 1;
  const size_t n = text.size();
  size_t i = 0;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t magnitude = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kSaturation) magnitude = kSaturation;
  }
  if (negative) return int32_t(-magnitude);  // -2^31 at most
  return magnitude >= kSaturation ? std::numeric_limits<int32_t>::max() : int32_t(magnitude);
}

}  // namespace zorva
