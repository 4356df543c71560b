/*
 * Encodes typed values as byte strings whose unsigned byte order is the order of the values, and
 * decodes them again. CdxKeyInto does the encoding: CdxKeyOf wraps it for a new string, and
 * CdxSeekKey parses a search text into a value and passes it on, except for character texts, which
 * it cuts itself. CdxKeyText goes the other way for display and for seeking again. Dates pass
 * through Julian day numbers and are stored as doubles, so they share the number encoding. Nothing
 * is kept between calls.
 */
#include "dbindex/cdx_keys.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "support/dates.h"

namespace zorva {

namespace {

constexpr uint8_t kNotNull = 0x80;
// Added to an ordinal day this gives the Julian day, so 19700101 becomes 719163 + 1721425 =
// 2440588.
constexpr int32_t kJulianOfOrdinalZero = 1721425;

// 1970-01-01 is ordinal 719163 (0001-01-01 being 1).
constexpr int64_t kOrdinalOfEpoch = 719163;

// The whole text must be consumed, so blanks or stray letters fail. A minus sign does parse, and
// the lower bounds in JulianDayOfText turn such values away.
bool ParseDigits(std::string_view text, int& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The 8 bytes of OrderedDoubleKey(x) at `out`.
void PutOrderedDouble(double x, char* out) {
  if (x == 0) x = 0;  // -0 sorts as +0
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  // A negative has its sign bit set and grows in magnitude as its bits grow, so inverting all bits
  // reverses that order and clears the top bit. 1.0 (3FF0...) becomes BFF0..., -1.0 (BFF0...)
  // becomes 400F FF..., and -2.0 (C000...) becomes 3FFF FF..., below -1.0.
  bits = (bits >> 63) != 0 ? ~bits : bits | (uint64_t(1) << 63);
  for (int i = 0; i < 8; ++i) out[i] = char(uint8_t(bits >> (56 - 8 * i)));
}

// The 4 bytes of IntegerKey(n) at `out`.
void PutIntegerKey(int32_t n, char* out) {
  // Flipping the sign bit moves negatives below positives: -1 becomes 7FFFFFFF, 0 becomes
  // 80000000.
  const uint32_t v = uint32_t(n) ^ 0x80000000u;
  for (int i = 0; i < 4; ++i) out[i] = char(uint8_t(v >> (24 - 8 * i)));
}

}  // namespace

std::string OrderedDoubleKey(double x) {
  std::string key(8, '\0');
  PutOrderedDouble(x, key.data());
  return key;
}

double DoubleFromOrderedKey(std::string_view key) {
  uint64_t bits = 0;
  // Bytes absent from a short key count as zeros and bytes past the eighth are ignored, which fits
  // the cutting and zero padding done by CdxKeyInto.
  for (size_t i = 0; i < 8; ++i) bits = bits << 8 | (i < key.size() ? uint8_t(key[i]) : 0);
  // A set top bit marks a value that was not negative, so only that bit is removed; otherwise all
  // bits are inverted back.
  bits = (bits >> 63) != 0 ? bits & ~(uint64_t(1) << 63) : ~bits;
  double x = 0;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

std::string IntegerKey(int32_t n) {
  std::string key(4, '\0');
  PutIntegerKey(n, key.data());
  return key;
}

int32_t IntegerFromKey(std::string_view key) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | (i < key.size() ? uint8_t(key[i]) : 0);
  return int32_t(v ^ 0x80000000u);
}

int32_t JulianDayOfText(std::string_view text) {
  int y = 0, m = 0, d = 0;
  if (text.size() != 8 || !ParseDigits(text.substr(0, 4), y) ||
      !ParseDigits(text.substr(4, 2), m) || !ParseDigits(text.substr(6, 2), d)) {
    return 0;
  }
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > 31) return 0;
  return int32_t(DaysFromCivil(y, m, d) + kOrdinalOfEpoch + kJulianOfOrdinalZero);
}

std::string TextOfJulianDay(int32_t day) {
  // The first day with a text is 1721426, 00010101. Day 0, which stands for a blank date,
  // therefore comes back as blanks.
  if (day <= kJulianOfOrdinalZero) return std::string(8, ' ');
  int64_t y = 0, m = 0, d = 0;
  CivilFromDays(int64_t(day) - kJulianOfOrdinalZero - kOrdinalOfEpoch, y, m, d);
  // A fifth year digit has no place in the eight characters.
  if (y > 9999) return std::string(8, ' ');
  char text[9];
  text[0] = char('0' + y / 1000);
  text[1] = char('0' + y / 100 % 10);
  text[2] = char('0' + y / 10 % 10);
  text[3] = char('0' + y % 10);
  text[4] = char('0' + m / 10);
  text[5] = char('0' + m % 10);
  text[6] = char('0' + d / 10);
  text[7] = char('0' + d % 10);
  return std::string(text, 8);
}

// The text must not view into key, because the resize and the writes below change that buffer
// before or while the text is read.
void CdxKeyInto(std::string_view text, double number, bool logical, TCdxKeyType type,
                int key_length, bool null_prefix, std::string& key) {
  // key_length counts the prefix byte, so it must be at least 1 when null_prefix is set; a
  // negative difference would become a huge size_t.
  const size_t length = size_t(key_length - (null_prefix ? 1 : 0));
  const size_t start = null_prefix ? 1 : 0;
  // The key's length is set once (mostly it is already: the buffer holds the tag's last
  // key), then the value and its pad are written in place, cut to the key's length.
  key.resize(start + length);
  if (null_prefix) key[0] = char(kNotNull);
  char* const out = key.data() + start;
  const auto put = [&](const char* bytes, size_t count, char pad) {
    const size_t kept = std::min(count, length);
    if (kept > 0) std::memcpy(out, bytes, kept);
    if (kept < length) std::memset(out + kept, pad, length - kept);
  };
  char bytes[8];
  switch (type) {
    case TCdxKeyType::Character:
      put(text.data(), text.size(), char(CdxKeyPad(type)));
      return;
    case TCdxKeyType::Double:
    case TCdxKeyType::Date: {
      // A blank or invalid date becomes day 0, whose key sorts before that of every valid date.
      const double value = type == TCdxKeyType::Date ? double(JulianDayOfText(text)) : number;
      if (length >= 8) {
        PutOrderedDouble(value, out);
        if (length > 8) std::memset(out + 8, 0, length - 8);
      } else {
        // A key shorter than eight bytes keeps only the leading ones, so the full form is built
        // aside and cut. Close values may then share a key.
        PutOrderedDouble(value, bytes);
        put(bytes, 8, 0);
      }
      return;
    }
    case TCdxKeyType::Integer:
      // NaN, infinities and magnitudes of 2^31 or more are stored as 0, since llround has no
      // usable result for them. Other values round to the nearest integer, halves away from zero:
      // 2.5 gives 3.
      PutIntegerKey(std::isfinite(number) && std::fabs(number) < 2147483648.0
                        ? int32_t(std::llround(number))
                        : 0,
                    bytes);
      put(bytes, 4, 0);
      return;
    case TCdxKeyType::Logical:
      bytes[0] = logical ? 'T' : 'F';
      put(bytes, 1, 0);
      return;
  }
}

std::string CdxKeyOf(const TCdxKeyValue& value, TCdxKeyType type, int key_length,
                     bool null_prefix) {
  std::string key;
  CdxKeyInto(value.Text, value.Number, value.Logical, type, key_length, null_prefix, key);
  return key;
}

bool CdxSeekKey(std::string_view text, TCdxKeyType type, int key_length, bool null_prefix,
                std::string& key) {
  TCdxKeyValue value;
  if (type == TCdxKeyType::Character) {
    // The key is left unpadded so that it can match as a prefix: "AB" for a ten-byte key stays two
    // bytes, or three with the null prefix.
    key.assign(text.substr(0, size_t(key_length - (null_prefix ? 1 : 0))));
    if (null_prefix) key.insert(key.begin(), char(kNotNull));
    return true;
  }
  const std::string_view trimmed = Trimmed(text);
  switch (type) {
    case TCdxKeyType::Double:
    case TCdxKeyType::Integer: {
      const char* begin = trimmed.data();
      // std::from_chars takes a minus sign but no plus sign, so a plus is stepped over first.
      if (!trimmed.empty() && *begin == '+') ++begin;
      const auto result = std::from_chars(begin, trimmed.data() + trimmed.size(), value.Number);
      if (trimmed.empty() || result.ec != std::errc() ||
          result.ptr != trimmed.data() + trimmed.size()) {
        return false;
      }
      break;
    }
    case TCdxKeyType::Date:
      // A blank text is accepted and yields the key of day 0, the same bytes a stored blank date
      // has.
      if (!trimmed.empty() && JulianDayOfText(trimmed) == 0) return false;
      value.Text = std::string(trimmed);
      break;
    case TCdxKeyType::Logical: {
      const std::string_view t = trimmed;
      if (t == "T" || t == "t" || t == ".T." || t == ".t." || t == "Y" || t == "y") {
        value.Logical = true;
      } else if (!(t == "F" || t == "f" || t == ".F." || t == ".f." || t == "N" || t == "n")) {
        return false;
      }
      break;
    }
    case TCdxKeyType::Character:
      break;
  }
  // Unlike a character key, this one has the full key length, padding included, and so equals the
  // stored key of the same value.
  key = CdxKeyOf(value, type, key_length, null_prefix);
  return true;
}

std::string CdxKeyText(std::string_view key, TCdxKeyType type, bool null_prefix) {
  // The decoders below expect the value to start at the first byte.
  if (null_prefix && !key.empty()) key.remove_prefix(1);
  char digits[40];
  switch (type) {
    case TCdxKeyType::Character:
      return std::string(key);
    case TCdxKeyType::Double: {
      const auto result = std::to_chars(digits, digits + sizeof digits, DoubleFromOrderedKey(key));
      return std::string(digits, result.ptr);
    }
    case TCdxKeyType::Integer: {
      const auto result = std::to_chars(digits, digits + sizeof digits, IntegerFromKey(key));
      return std::string(digits, result.ptr);
    }
    case TCdxKeyType::Date:
      return TextOfJulianDay(int32_t(std::lround(DoubleFromOrderedKey(key))));
    case TCdxKeyType::Logical:
      return key.empty() ? std::string("F") : std::string(1, key[0]);
  }
  return std::string();
}

}  // namespace zorva
