/*
 * Checks the conversion between numbers and DBF field text in both directions. The small wrappers
 * at the top hand the formatters buffers of exactly the field width, and case tables pin the
 * chosen edge results. Long runs with fixed random seeds then compare the code with something
 * independent of it: a digit-string reference for fixed-point text, std::to_string for integers,
 * and std::to_chars for reading doubles back. The field parsers are held to the general parsers
 * after trimming, so a change to either side of such a pair shows up as a disagreement.
 */
#include "dbf4/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zorva {
namespace {

// The vector starts out as zero bytes, so a position the formatter leaves unwritten ends up as a
// NUL in the returned string and fails the comparison. At width 0 the result is the empty string.
std::string Fixed(double value, int decimals, size_t width) {
  std::vector<char> out(width);  // exact size on the heap: ASan sees any overrun
  FormatFixedPoint(value, decimals, out.data(), width);
  return std::string(out.data(), width);
}

std::string Integer(int32_t value, size_t width) {
  std::vector<char> out(width);
  FormatInteger(value, out.data(), width);
  return std::string(out.data(), width);
}

std::string Memo(int32_t value, size_t width) {
  std::vector<char> out(width);
  FormatMemoBlock(value, out.data(), width);
  return std::string(out.data(), width);
}

// `expected` is a std::string and not a char pointer because one row builds its 60 stars at run
// time.
struct FixedCase {
  double value;
  int decimals;
  size_t width;
  std::string expected;
};

// The rows fix two roundings in sequence, each half away from zero: first to at most 18 digits,
// then to the wanted decimals. For 2.675 the first step gives 2.67499999999999982, which still
// rounds down to 2.67. For 0.045 it already gives 0.04500000000000000, so the second step yields
// 0.05. The sign survives a result of zero, hence "-0.00". Text wider than the field becomes
// stars, and so does 1e36 in 60 columns, where its digits would have fitted: the limit there is
// magnitude, not width.
TEST(FormatFixedPoint, Cases) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  const FixedCase kCases[] = {
      {1.0, 2, 8, "    1.00"},
      {1.0, 4, 9, "   1.0000"},
      {0.125, 2, 5, " 0.13"},
      {0.375, 2, 5, " 0.38"},
      {-0.125, 2, 5, "-0.13"},
      {0.25, 1, 4, " 0.3"},
      {-0.25, 1, 4, "-0.3"},
      {2.5, 0, 3, "  3"},
      {-2.5, 0, 3, " -3"},
      {2.675, 2, 5, " 2.67"},  // binary value just below 2.675
      {1.005, 2, 5, " 1.00"},  // binary value just below 1.005
      {0.045, 2, 5, " 0.05"},  // below 0.045, but 0.045000... at 17 places
      {-0.001, 2, 5, "-0.00"},
      {-0.0, 2, 5, "-0.00"},
      {0.0, 2, 5, " 0.00"},
      {1e-20, 2, 5, " 0.00"},
      {5e-324, 3, 6, " 0.000"},
      {0.5, 17, 19, "0.50000000000000000"},
      {0.1, 17, 20, " 0.10000000000000001"},  // 0.1000000000000000055...
      {0.1, 20, 22, "0.10000000000000001000"},
      {9.999999999999999999, 2, 6, " 10.00"},
      {1e15 + 0.5, 1, 18, "1000000000000000.5"},
      {1e15 + 0.5, 0, 17, " 1000000000000001"},
      {-(1e15 + 0.5), 0, 17, "-1000000000000001"},
      {1e17, 2, 21, "100000000000000000.00"},
      {123456789012345678.0, 1, 20, "123456789012345680.0"},  // the double is ...680
      {1.2345678901234568e23, 2, 27, "123456789012345686000000.00"},  // ...685|803008
      {123456.789, 2, 8, "********"},
      {65535.0, 2, 8, "65535.00"},
      {65535.0, 2, 7, "*******"},
      {4095.0, 4, 9, "4095.0000"},
      {-4095.0, 4, 9, "*********"},
      {99.995, 2, 6, "100.00"},  // the double is 99.99500000000000454...
      {1.0, 2, 0, ""},
      {1e36, 2, 60, std::string(60, '*')},
      {9.999e35, 0, 36, "999899999999999960000000000000000000"},  // ...959|819...
      {kNaN, 2, 6, "******"},
      {kInf, 2, 6, "******"},
      {-kInf, 2, 6, "******"},
  };
  for (const FixedCase& c : kCases) {
    EXPECT_EQ(Fixed(c.value, c.decimals, c.width), c.expected)
        << "value " << c.value << " decimals " << c.decimals << " width " << c.width;
  }
}

TEST(FormatFixedPoint, WideFieldsNeedNoScratchLimit) {
  // Sign, one digit, point and 250 decimals make 253 characters, which leaves two blanks in 255.
  // "-1.50" takes up two of the decimals, so 248 zeros must follow.
  const std::string text = Fixed(-1.5, 250, 255);
  EXPECT_EQ(text.substr(0, 2), "  ");
  EXPECT_EQ(text.substr(2, 5), "-1.50");
  EXPECT_EQ(text.substr(7), std::string(248, '0'));
  // One digit, the point and 255 decimals need 257 characters, two more than the field has.
  EXPECT_EQ(Fixed(1.0, 255, 255), std::string(255, '*'));
}

// Used by both the integer and the memo table; the two formatters differ only in what they do when
// the text is too wide.
struct IntegerCase {
  int32_t value;
  size_t width;
  const char* expected;
};

// The sign counts towards the width: -1234 just fits in 5 while -12345 needs 6 and turns into
// stars. The smallest int32 has no positive counterpart in the type, so a formatter that simply
// negates its argument would fail on that row; it needs 11 characters.
TEST(FormatInteger, Cases) {
  const IntegerCase kCases[] = {
      {1, 10, "         1"},
      {0, 3, "  0"},
      {-1234, 5, "-1234"},
      {-12345, 5, "*****"},
      {12345, 5, "12345"},
      {123456, 5, "*****"},
      {std::numeric_limits<int32_t>::min(), 11, "-2147483648"},
      {std::numeric_limits<int32_t>::max(), 11, " 2147483647"},
      {std::numeric_limits<int32_t>::min(), 10, "**********"},
      {7, 0, ""},
  };
  for (const IntegerCase& c : kCases) {
    EXPECT_EQ(Integer(c.value, c.width), c.expected) << c.value << " in " << c.width;
  }
}

// A number too wide for the field keeps its leftmost characters, sign included: 123456 in 4 gives
// "1234" and -123 in 3 gives "-12".
TEST(FormatMemoBlock, CutsInsteadOfStarring) {
  const IntegerCase kCases[] = {
      {0, 10, "         0"}, {17, 4, "  17"},   {123456, 4, "1234"},
      {-5, 3, " -5"},        {-123, 3, "-12"},  {std::numeric_limits<int32_t>::min(), 4, "-214"},
  };
  for (const IntegerCase& c : kCases) {
    EXPECT_EQ(Memo(c.value, c.width), c.expected) << c.value << " in " << c.width;
  }
}

// ---------------------------------------------------------------------------------------
// An independent reference: the exact decimal expansion of the double by digit-string
// arithmetic, then the two roundings half away from zero.

// Decimal digits (most significant first) of an arbitrarily large number.
using Digits = std::string;

// Schoolbook multiplication from the last digit to the first, in place. "75" times 2: 5 gives 10,
// so write 0 and carry 1; 7 gives 15, so write 5 and carry 1; the leftover carry is put in front,
// giving "150".
void MultiplySmall(Digits& d, int factor) {
  int carry = 0;
  for (size_t i = d.size(); i-- > 0;) {
    const int v = (d[i] - '0') * factor + carry;
    d[i] = char('0' + v % 10);
    carry = v / 10;
  }
  // The carry stays below the factor, so with the factors 2 and 5 used here at most one digit is
  // added.
  while (carry > 0) {
    d.insert(d.begin(), char('0' + carry % 10));
    carry /= 10;
  }
}

// An exact decimal: `digits` with the point after `integer_digits` of them.
struct Decimal {
  Digits digits;
  // Counted from the left of `digits`: "0125" with 1 integer digit is 0.125.
  int integer_digits;
};

// Needs a finite, non-negative value; converting an infinity or NaN to uint64_t is undefined. A
// double has 53 significant bits, so the fraction times 2^53 is a whole number and nothing is lost
// in the cast. Example 0.125: mantissa 2^52 and exponent -55, so the digits are 2^52 * 5^55, that
// is 125 and 52 zeros, with the point 55 places from the right.
Decimal ExactExpansion(double magnitude) {
  int exponent = 0;
  const double fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exp
  uint64_t mantissa = uint64_t(std::ldexp(fraction, 53));
  exponent -= 53;
  Digits d = std::to_string(mantissa);
  if (exponent >= 0) {
    for (int i = 0; i < exponent; ++i) MultiplySmall(d, 2);
    return {d, int(d.size())};
  }
  // m / 2^k = m * 5^k / 10^k
  const int k = -exponent;
  for (int i = 0; i < k; ++i) MultiplySmall(d, 5);
  // Pads to k + 1 digits so that at least one stands before the point. For 0.125 there are 55
  // digits and k is 55, so one zero goes in front. Zero itself becomes 54 zeros with one integer
  // digit.
  if (int(d.size()) < k + 1) d.insert(0, size_t(k + 1 - int(d.size())), '0');
  return {d, int(d.size()) - k};
}

// Rounds half away from zero to `places` digits after the point (negative: before it).
Decimal RoundDecimal(Decimal x, int places) {
  // The number of digits that survive, counted from the left; the digit at this index decides the
  // rounding.
  const int keep = x.integer_digits + places;
  // The value is then below a tenth of the rounding unit, so it can only round to zero.
  if (keep < 0) return {"0", 1};
  // Nothing to drop. The result may have fewer than `places` decimals, and ReferenceFixed pads
  // them.
  if (keep >= int(x.digits.size())) return x;
  // The expansion is exact, so a first dropped digit of 5 or more means at least half a unit. A
  // tie goes up here, which is away from zero because the sign is kept elsewhere.
  const bool up = x.digits[size_t(keep)] >= '5';
  Digits kept = x.digits.substr(0, size_t(keep));
  if (kept.empty()) kept = "0", ++x.integer_digits;  // keep == 0: rounds to 0 or 10^k
  if (up) {
    int i = int(kept.size()) - 1;
    while (i >= 0 && kept[size_t(i)] == '9') kept[size_t(i--)] = '0';
    if (i >= 0) {
      ++kept[size_t(i)];
    } else {
      // Every kept digit was a 9, so the number gains a digit and the point moves with it.
      // 999.9999 to 2 places keeps "99999", which turns into "00000", then "100000" with 4 integer
      // digits: 1000.00.
      kept.insert(kept.begin(), '1');
      ++x.integer_digits;
    }
  }
  // Dropped integer digits become zeros again.
  if (int(kept.size()) < x.integer_digits) kept.append(size_t(x.integer_digits) - kept.size(), '0');
  return {kept, x.integer_digits};
}

// The sign is taken off first and put back on the finished text, so negative zero and small
// negative values that round to zero still print a minus. Unlike the formatter it has no upper
// limit on magnitude, so callers must stay below 1e36 for the two to agree.
std::string ReferenceFixed(double value, int decimals, size_t width) {
  const bool negative = std::signbit(value);
  Decimal x = ExactExpansion(std::fabs(value));
  // Strip leading zeros of the integer part, keeping one.
  while (x.integer_digits > 1 && x.digits[0] == '0') x.digits.erase(0, 1), --x.integer_digits;
  const bool below_ten = x.integer_digits == 1;
  // Either way 18 digits are kept. Below ten the single integer digit counts even when it is 0, so
  // 0.1 keeps 17 places; a number with 24 integer digits loses its last 6 to rounding.
  x = RoundDecimal(x, below_ten ? 17 : 18 - x.integer_digits);
  x = RoundDecimal(x, decimals);
  while (x.integer_digits > 1 && x.digits[0] == '0') x.digits.erase(0, 1), --x.integer_digits;
  std::string integer = x.digits.substr(0, size_t(x.integer_digits));
  std::string fraction = x.digits.substr(size_t(x.integer_digits));
  if (integer.empty()) integer = "0";
  // Only ever lengthens: after rounding there are at most `decimals` digits. This gives the zeros
  // behind 0.10000000000000001 when 20 decimals are asked for.
  fraction.resize(size_t(decimals), '0');
  std::string text = (negative ? "-" : "") + integer;
  if (decimals > 0) text += "." + fraction;
  if (text.size() > width) return std::string(width, '*');
  return std::string(width - text.size(), ' ') + text;
}

// Ties the reference to results known beforehand, so that agreement with it in the tests below
// carries weight.
TEST(FormatFixedPoint, ReferenceSelfCheck) {
  EXPECT_EQ(ReferenceFixed(2.675, 2, 5), " 2.67");
  EXPECT_EQ(ReferenceFixed(0.125, 2, 5), " 0.13");
  EXPECT_EQ(ReferenceFixed(-0.001, 2, 5), "-0.00");
  EXPECT_EQ(ReferenceFixed(999.9999, 2, 8), " 1000.00");
}

TEST(FormatFixedPoint, AgreesWithExactReference) {
  std::vector<double> values;
  for (int i = -2000; i <= 2000; ++i) values.push_back(i);
  for (int i = -400; i <= 400; ++i) values.push_back(i + 0.5);
  for (int k = -3000; k <= 3000; ++k) values.push_back(k / 100.0);
  for (int k = -5000; k <= 5000; k += 7) values.push_back(k / 1000.0);
  for (int k = 0; k < 2000; ++k) values.push_back(k / 10000.0 + 12345.0);
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<double> unit(1.0, 10.0);
  // The largest product is about 1e36, the magnitude from which the formatter answers with stars
  // and the reference does not.
  std::uniform_int_distribution<int> power(-25, 35);
  for (int i = 0; i < 20000; ++i) {
    const double v = unit(random) * std::pow(10.0, power(random));
    values.push_back(i % 2 ? -v : v);
  }
  std::uniform_int_distribution<uint64_t> any_bits;
  // The lists above add up to 34232 values, so 25768 accepted bit patterns follow. Arbitrary bits
  // reach long mantissas that the decimal-looking values miss; isfinite keeps infinities and NaN
  // away from the reference.
  while (values.size() < 60000) {
    const uint64_t bits = any_bits(random);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v) && std::fabs(v) < 1e35 && std::fabs(v) > 1e-30) values.push_back(v);
  }
  int failures = 0;
  for (size_t i = 0; i < values.size() && failures < 20; ++i) {
    // Decimals run from 1 to 15 and widths from 20 to 49. Both follow i, so 30 pairs occur, from 1
    // decimal in 20 columns to 15 decimals in 49; wide values in narrow pairs exercise the stars.
    const int decimals = 1 + int(i % 15);
    const size_t width = 20 + i % 30;
    const std::string expected = ReferenceFixed(values[i], decimals, width);
    const std::string actual = Fixed(values[i], decimals, width);
    if (actual != expected) {
      ++failures;
      ADD_FAILURE() << "value " << values[i] << " decimals " << decimals << "\n  got      ["
                    << actual << "]\n  expected [" << expected << "]";
    }
  }
}

// Whole numbers take their own path, which builds short fields (up to 32 wide) in a block
// and writes wider ones in place: every width and decimals count against the reference.
TEST(FormatFixedPoint, WholeNumbersOfEveryWidthAgreeWithExactReference) {
  std::vector<double> values = {0.0, -0.0, 1, -1, 9, 10, 99, 100, 65535, 4095, 1e6, -1e6};
  std::mt19937_64 random(77);
  std::uniform_int_distribution<int> digits(1, 15);
  for (int i = 0; i < 400; ++i) {
    const double magnitude = std::floor(std::pow(10.0, digits(random)) *
                                        std::uniform_real_distribution<double>(0.1, 1.0)(random));
    values.push_back(i % 3 ? magnitude : -magnitude);
  }
  int failures = 0;
  for (double value : values) {
    // The cap of 20 is tested once per width, so the 18 decimals of the last width may take the
    // reports somewhat past it.
    for (size_t width = 1; width <= 40 && failures < 20; ++width) {
      for (int decimals = 1; decimals <= 18; ++decimals) {
        const std::string expected = ReferenceFixed(value, decimals, width);
        const std::string actual = Fixed(value, decimals, width);
        if (actual != expected) {
          ++failures;
          ADD_FAILURE() << value << " decimals " << decimals << " width " << width << "\n  got ["
                        << actual << "]\n  expected [" << expected << "]";
        }
      }
    }
  }
}

TEST(FormatInteger, EveryWidthAgreesWithDecimalText) {
  std::mt19937 random(99);
  std::vector<int32_t> values = {0, 1, -1, 9, -9, 10, 99999, std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<int32_t>::max()};
  // The right shift keeps the sign and shrinks the number: a shift of 0 leaves the full range and
  // a shift of 30 leaves -2 to 1, so texts of many lengths occur.
  for (int i = 0; i < 500; ++i) values.push_back(int32_t(random()) >> (i % 31));
  for (int32_t value : values) {
    const std::string text = std::to_string(value);
    for (size_t width = 1; width <= 40; ++width) {
      const std::string expected =
          text.size() > width ? std::string(width, '*') : std::string(width - text.size(), ' ') + text;
      ASSERT_EQ(Integer(value, width), expected) << value << " in " << width;
    }
  }
}

// ---------------------------------------------------------------------------------------

struct DoubleParseCase {
  const char* text;
  double expected;
};

// The parser reads the longest prefix that forms a number and ignores the rest; without a digit
// the result is 0. An exponent mark with no digits behind it is dropped, so "1e+" is 1. Too large
// gives infinity and too small gives 0, while a zero mantissa stays 0 whatever the exponent.
TEST(ParseDecimalDouble, Cases) {
  const double kInf = std::numeric_limits<double>::infinity();
  const DoubleParseCase kCases[] = {
      {"", 0.0},
      {"1.00", 1.0},
      {"-1.5", -1.5},
      {"+2.25", 2.25},
      {".5", 0.5},
      {"5.", 5.0},
      {"0.1", 0.1},
      {"1.5E-3", 0.0015},
      {"-2e2", -200.0},
      {"1e", 1.0},
      {"1e+", 1.0},
      {"12abc", 12.0},
      {"1.2.3", 1.2},
      {"1 2", 1.0},
      {"abc", 0.0},
      {"-", 0.0},
      {".", 0.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.000000000000000000000000000000000001", 1e-36},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"1e99999999999999", kInf},
      {"0e99999999999999", 0.0},
      {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
  };
  for (const DoubleParseCase& c : kCases) {
    EXPECT_EQ(ParseDecimalDouble(c.text), c.expected) << "[" << c.text << "]";
  }
  // Needs its own check because -0.0 == 0.0, so the table comparison cannot see the sign.
  EXPECT_TRUE(std::signbit(ParseDecimalDouble("-0.00")));
}

TEST(ParseDecimalDouble, ReadsShortestTextsBackExactly) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<uint64_t> any_bits;
  for (int i = 0; i < 50000; ++i) {
    const uint64_t bits = any_bits(random);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaN have no decimal text to read back.
    if (!std::isfinite(v)) continue;
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, v);
    // std::to_chars writes no closing NUL, so the length has to come from the returned pointer.
    const std::string_view written(text, size_t(result.ptr - text));
    const double back = ParseDecimalDouble(written);
    // Compares bits, which catches a wrong last bit and also a lost sign on zero.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << written;
  }
}

TEST(ParseDecimalDouble, ReadsFixedTextsWrittenByTheFormatter) {
  for (int i = 0; i < 100000; i += 3) {
    // Example: i = 42 gives 42.42, written with seven blanks in front. Dividing the rounded 4242
    // by 100 gives the double nearest to 42.42, which is what parsing the text must return.
    const double v = (i % 65536) + (i % 100) / 100.0;
    const std::string text = Fixed(v, 2, 12);
    EXPECT_EQ(ParseDecimalDouble(TrimBlankLikeBoth(text)), std::round(v * 100) / 100) << text;
  }
}

struct IntParseCase {
  const char* text;
  int32_t expected;
};

// Reading stops at the first character that is not a digit, so "12.7" is cut to 12 and "1e3" is 1.
// Values out of range stick at the nearest limit instead of wrapping, and leading zeros do not
// count as overflow.
TEST(ParseDecimalInt32, Cases) {
  const IntParseCase kCases[] = {
      {"", 0},
      {"1", 1},
      {"+12", 12},
      {"-1234", -1234},
      {"12.7", 12},
      {"1e3", 1},
      {"x", 0},
      {"-", 0},
      {"2147483647", std::numeric_limits<int32_t>::max()},
      {"2147483648", std::numeric_limits<int32_t>::max()},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"-2147483649", std::numeric_limits<int32_t>::min()},
      {"99999999999999999999999999", std::numeric_limits<int32_t>::max()},
      {"00000000000000000000000042", 42},
  };
  for (const IntParseCase& c : kCases) {
    EXPECT_EQ(ParseDecimalInt32(c.text), c.expected) << "[" << c.text << "]";
  }
}

// Field texts of many widths in the shapes a field takes (blank-likes, a sign, digits) and
// near misses, read by the word-at-a-time path and by the general one.
TEST(ParseFieldInt32, AgreesWithTheGeneralParserOnFieldTexts) {
  std::mt19937_64 random(99);
  // "\x20" is the blank again, so a blank is drawn half of the time.
  const std::string kLeading[] = {" ", "\t", "\x01", "\x20"};
  // '/' and ':' are the neighbours of '0' and '9' in ASCII, and the last bytes have the high bit
  // set; these are where a digit test on whole words goes wrong most easily.
  const std::string kOther[] = {"-", "+", ".", "x", " ", "\x7f", "\xa0", "/", ":", "\x80"};
  for (int i = 0; i < 200000; ++i) {
    const size_t width = 1 + random() % 20;
    std::string field;
    const size_t blanks = random() % (width + 1);
    for (size_t k = 0; k < blanks; ++k) field += kLeading[random() % 4];
    if (random() % 4 == 0) field += random() % 2 ? "-" : "+";
    while (field.size() < width) {
      field += random() % 16 == 0 ? kOther[random() % 10] : std::string(1, char('0' + random() % 10));
    }
    // Cuts off the sign when the blanks had already filled the field.
    field.resize(width);
    std::vector<char> exact(field.begin(), field.end());  // exact size: ASan sees overreads
    const std::string_view text(exact.data(), exact.size());
    ASSERT_EQ(ParseFieldInt32(text), ParseDecimalInt32(TrimBlankLikeLeading(text)))
        << "[" << field << "]";
  }
}

TEST(ParseFieldDouble, AgreesWithTheGeneralParserOnFieldTexts) {
  std::mt19937_64 random(123);
  const std::string kBlankLike[] = {" ", "\t", "\x01", "\x20"};
  const std::string kOther[] = {"-", "+", ".", "e", "E", "x", " ", "\xa0", "\x80", "\x01"};
  for (int i = 0; i < 200000; ++i) {
    const size_t width = 1 + random() % 24;
    std::string field;
    const size_t blanks = random() % (width + 1);
    for (size_t k = 0; k < blanks; ++k) field += kBlankLike[random() % 4];
    if (random() % 4 == 0) field += random() % 2 ? "-" : "+";
    bool point = false;
    while (field.size() < width) {
      // Of 20 draws one gives a stray character, one a point and one a blank-like; the rest are
      // digits. After the first point, draw 1 gives a digit too, but a stray character can still
      // be a second point or an exponent mark.
      const unsigned pick = unsigned(random() % 20);
      if (pick == 0) {
        field += kOther[random() % 10];
      } else if (pick == 1 && !point) {
        field += '.';
        point = true;
      } else if (pick == 2) {
        field += kBlankLike[random() % 4];  // blanks after the number, or inside it
      } else {
        field += char('0' + random() % 10);
      }
    }
    field.resize(width);
    std::vector<char> exact(field.begin(), field.end());  // exact size: ASan sees overreads
    const std::string_view text(exact.data(), exact.size());
    const double fast = ParseFieldDouble(text);
    const double general = ParseDecimalDouble(TrimBlankLikeBoth(text));
    // A bitwise comparison, so "-0" must keep its sign on both paths.
    ASSERT_EQ(std::memcmp(&fast, &general, sizeof fast), 0)
        << "[" << field << "] " << fast << " vs " << general;
  }
}

TEST(TrimBlankLike, RemovesControlCharactersAndBlanksOnly) {
  // Trimming at the end stops at the kept 127, which is why the \x01 and the blank before it stay.
  EXPECT_EQ(TrimBlankLikeBoth(" \t\r\n 1.5\x01 \x7f "), "1.5\x01 \x7f");  // 127 is kept
  EXPECT_EQ(TrimBlankLikeBoth(std::string_view(" \t1.5\x01 ", 7)), "1.5");
  // 0xA0 is negative where char is signed, so a signed comparison with the blank would wrongly
  // remove it. The literal is split because "\xa01" would be read as a single escape.
  EXPECT_EQ(TrimBlankLikeBoth(std::string_view("\xa0" "1\xa0", 3)), "\xa0" "1\xa0");
  EXPECT_EQ(TrimBlankLikeBoth("   "), "");
  EXPECT_EQ(TrimBlankLikeLeading("  12  "), "12  ");
}

}  // namespace
}  // namespace zorva
