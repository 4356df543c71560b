// Index keys as bytes that sort in the order of their values when compared as unsigned
// bytes: character keys as their text, numbers and dates as ordered big-endian doubles,
// 4-byte integers with the sign bit flipped, logicals as 'T' / 'F'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorva {

enum class TCdxKeyType : uint8_t { Character, Double, Integer, Date, Logical };

// 0x20 pads character keys, 0x00 every other type.
inline uint8_t CdxKeyPad(TCdxKeyType type) { return type == TCdxKeyType::Character ? 0x20 : 0x00; }

// The 8-byte ordered form of x: for x >= 0 (-0 counted as +0) the IEEE bits big-endian with
// the sign bit set, for x < 0 every bit inverted.
std::string OrderedDoubleKey(double x);
double DoubleFromOrderedKey(std::string_view key);
std::string IntegerKey(int32_t n);
int32_t IntegerFromKey(std::string_view key);

// Julian day number of a YYYYMMDD text (proleptic Gregorian); 0 for a blank or invalid date.
int32_t JulianDayOfText(std::string_view yyyymmdd);
// YYYYMMDD of a Julian day number; 8 blanks for 0 or less.
std::string TextOfJulianDay(int32_t day);

// A key value made of its parts: the type, the text (characters or YYYYMMDD), the number,
// the truth value. Which one counts depends on the type.
struct TCdxKeyValue {
  std::string Text;
  double Number = 0;
  bool Logical = false;
};

// The key bytes of a value, `key_length` long. A character text is cut or padded with
// blanks; a null-prefixed key (one byte more) gets the "not null" byte 0x80 first.
std::string CdxKeyOf(const TCdxKeyValue& value, TCdxKeyType type, int key_length,
                     bool null_prefix);
// CdxKeyOf into `key` (its capacity reused) from the parts as views: the one encoder of
// stored keys, whether the parts come from the evaluator or straight from a field.
void CdxKeyInto(std::string_view text, double number, bool logical, TCdxKeyType type,
                int key_length, bool null_prefix, std::string& key);

// The search key of a Seek text: a character text as given (a prefix of the keys, cut to the
// key length), a number text, a YYYYMMDD date, T/F (also .T., Y, N). False when the text is
// not a value of the type.
bool CdxSeekKey(std::string_view text, TCdxKeyType type, int key_length, bool null_prefix,
                std::string& key);

// The text Seek takes back for stored key bytes: the text of a character key, the shortest
// decimal text of a number, YYYYMMDD of a date, "T" or "F".
std::string CdxKeyText(std::string_view key, TCdxKeyType type, bool null_prefix);

}  // namespace zorva
