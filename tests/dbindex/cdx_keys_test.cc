// The stored key bytes of every key type and shape, made into one buffer reused from key to
// key (as the upkeep of appends reuses it, whatever it held before), against the bytes
// written out here the long way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dbindex/cdx_keys.h"

namespace zorva::testing {
namespace {

// Big-endian bytes of the double's bits: the sign bit set for x >= 0 (-0 as +0), every bit
// inverted for x < 0.
std::string ReferenceDouble(double x) {
  if (x == 0) x = 0;
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  bits = std::signbit(x) ? ~bits : bits | 0x8000000000000000ull;
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes += char((bits >> shift) & 0xFF);
  return bytes;
}

// Big-endian bytes of n with the sign bit flipped.
std::string ReferenceInteger(int32_t n) {
  const uint32_t v = uint32_t(n) ^ 0x80000000u;
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes += char((v >> shift) & 0xFF);
  return bytes;
}

struct KeyCase {
  TCdxKeyType Type;
  std::string Text;
  double Number;
  bool Logical;
  int KeyLength;
  bool NullPrefix;
};

std::string ReferenceKey(const KeyCase& c) {
  std::string value;
  switch (c.Type) {
    case TCdxKeyType::Character:
      value = c.Text;
      break;
    case TCdxKeyType::Double:
      value = ReferenceDouble(c.Number);
      break;
    case TCdxKeyType::Integer:
      // A number a 4-byte integer cannot hold (or no number) is 0; the rest are rounded.
      value = ReferenceInteger(std::isfinite(c.Number) && std::fabs(c.Number) < 2147483648.0
                                   ? int32_t(std::llround(c.Number))
                                   : 0);
      break;
    case TCdxKeyType::Date:
      value = ReferenceDouble(double(JulianDayOfText(c.Text)));
      break;
    case TCdxKeyType::Logical:
      value = c.Logical ? "T" : "F";
      break;
  }
  const size_t length = size_t(c.KeyLength - (c.NullPrefix ? 1 : 0));
  value.resize(length, c.Type == TCdxKeyType::Character ? ' ' : '\0');
  return (c.NullPrefix ? std::string(1, '\x80') : std::string()) + value;
}

// Each shape next to shapes of other lengths, so that the buffer grows, shrinks and keeps
// bytes of the key before.
const std::vector<KeyCase> kCases = {
    {TCdxKeyType::Character, "N12345678", 0, false, 16, false},
    {TCdxKeyType::Double, "", 12345678, false, 8, false},
    {TCdxKeyType::Character, "", 0, false, 16, false},
    {TCdxKeyType::Double, "", -0.0, false, 8, false},
    {TCdxKeyType::Character, "longer than the key is", 0, false, 10, false},
    {TCdxKeyType::Double, "", -1.5, false, 9, true},
    {TCdxKeyType::Character, std::string("a\0b\xFF", 4), 0, false, 7, true},
    {TCdxKeyType::Double, "", 1e300, false, 5, false},
    {TCdxKeyType::Double, "", -1e-300, false, 12, false},
    {TCdxKeyType::Integer, "", 42.5, false, 4, false},
    {TCdxKeyType::Integer, "", -2147483648.0, false, 5, true},
    {TCdxKeyType::Integer, "", 3e9, false, 4, false},
    {TCdxKeyType::Integer, "", NAN, false, 4, false},
    {TCdxKeyType::Integer, "", -7, false, 2, false},
    {TCdxKeyType::Date, "20240229", 0, false, 8, false},
    {TCdxKeyType::Date, "        ", 0, false, 9, true},
    {TCdxKeyType::Date, "19000101", 0, false, 3, false},
    {TCdxKeyType::Logical, "", 0, true, 1, false},
    {TCdxKeyType::Logical, "", 0, false, 2, true},
    {TCdxKeyType::Logical, "", 0, true, 3, false},
    {TCdxKeyType::Character, "x", 0, false, 1, false},
    {TCdxKeyType::Character, "", 0, false, 1, true},
    {TCdxKeyType::Double, "", INFINITY, false, 8, false},
    {TCdxKeyType::Character, "ABC", 0, false, 240, false},
    {TCdxKeyType::Double, "", 0.1, false, 8, false},
};

TEST(CdxKeys, KeysIntoAReusedBufferAreTheLongWaysBytes) {
  std::string key = "what the buffer held before the first key";
  for (int round = 0; round < 2; ++round) {  // the second round starts from the last key
    for (size_t i = 0; i < kCases.size(); ++i) {
      const KeyCase& c = kCases[i];
      SCOPED_TRACE("case " + std::to_string(i));
      CdxKeyInto(c.Text, c.Number, c.Logical, c.Type, c.KeyLength, c.NullPrefix, key);
      const std::string expected = ReferenceKey(c);
      ASSERT_EQ(expected.size(), size_t(c.KeyLength));
      EXPECT_EQ(key, expected);
      TCdxKeyValue value{c.Text, c.Number, c.Logical};
      EXPECT_EQ(CdxKeyOf(value, c.Type, c.KeyLength, c.NullPrefix), expected);
    }
  }
}

TEST(CdxKeys, NumberAndIntegerKeysOfTheirOwn) {
  for (const double x : {0.0, -0.0, 1.0, -1.0, 123456789.0, -2.5e-7, 1e308, -1e308}) {
    EXPECT_EQ(OrderedDoubleKey(x), ReferenceDouble(x)) << x;
    EXPECT_EQ(DoubleFromOrderedKey(OrderedDoubleKey(x)), x == 0 ? 0.0 : x) << x;
  }
  for (const int32_t n : {0, 1, -1, 2147483647, -2147483647 - 1, 99999999}) {
    EXPECT_EQ(IntegerKey(n), ReferenceInteger(n)) << n;
    EXPECT_EQ(IntegerFromKey(IntegerKey(n)), n) << n;
  }
}

}  // namespace
}  // namespace zorva::testing
