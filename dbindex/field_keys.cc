/*
 * Builds index keys straight from a record's bytes for tags keyed on a single field.
 * FieldKeyMakerFor runs once per tag and captures the field and key layout; MakeFieldKey then runs
 * per record, cutting out the field, converting it by kind and passing the result to CdxKeyInto.
 * No state is kept between calls.
 */
#include "dbindex/field_keys.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "dbf4/number_text.h"
#include "support/strings.h"

namespace zorva {

namespace {
constexpr size_t kStoredDateWidth = 8;  // YYYYMMDD
}  // namespace

bool FieldKeyMakerFor(const TFieldDef& field, TCdxKeyType type, int key_length, bool null_prefix,
                      TFieldKeyMaker& maker) {
  char kind = UpperAscii(field.FieldType);
  if (kind == 'F') kind = 'N';
  if (kind != 'C' && kind != 'N' && kind != 'D' && kind != 'L') return false;
  // The maker is filled only once the type is accepted, so a refusal leaves the caller's maker
  // untouched.
  maker.Field = field;
  maker.Kind = kind;
  maker.Type = type;
  maker.KeyLength = key_length;
  maker.NullPrefix = null_prefix;
  return true;
}

void MakeFieldKey(const TFieldKeyMaker& maker, const uint8_t* record, uint16_t record_length,
                  std::string& key) {
  const TFieldDef& field = maker.Field;
  std::string_view bytes;
  std::string padded;  // only for a field that runs past the record's end
  if (record != nullptr && size_t(field.Offset) + field.Width <= record_length) {
    bytes = {reinterpret_cast<const char*>(record) + field.Offset, field.Width};
  } else {
    padded.assign(field.Width, ' ');
    if (record != nullptr && field.Offset < record_length) {
      // With Offset 10, Width 8 and a record of 14 bytes, 4 bytes are copied and the other 4 stay
      // blank.
      const size_t present = std::min<size_t>(field.Width, size_t(record_length) - field.Offset);
      std::memcpy(padded.data(), record + field.Offset, present);
    }
    bytes = padded;
  }
  std::string_view text;
  double number = 0;
  bool logical = false;
  // Declared outside the switch because text points into it until CdxKeyInto has read it.
  char date[kStoredDateWidth];
  switch (maker.Kind) {
    case 'C':
      text = bytes;
      break;
    case 'N':
      number = ParseFieldDouble(bytes);
      break;
    case 'D': {
      // The first eight bytes, blanks for any the field lacks.
      std::memset(date, ' ', sizeof date);
      std::memcpy(date, bytes.data(), std::min(bytes.size(), sizeof date));
      text = {date, sizeof date};
      break;
    }
    case 'L': {
      // A zero-width field has no first byte to read; the blank used instead counts as false.
      const char c = bytes.empty() ? ' ' : bytes[0];
      logical = c == 'T' || c == 't' || c == 'Y' || c == 'y';
      break;
    }
    default:
      break;
  }
  CdxKeyInto(text, number, logical, maker.Type, maker.KeyLength, maker.NullPrefix, key);
}

}  // namespace zorva
