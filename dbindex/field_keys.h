// Keys of a tag whose key expression is one field, made from the record's bytes without the
// evaluator: the field read as the evaluator reads it (character bytes as they stand, a
// number parsed the same way, a date's YYYYMMDD, a logical's truth) and encoded by the same
// CdxKeyInto, so the bytes are the evaluator's for every record.
#pragma once

#include <cstdint>
#include <string>

#include "dbf4/table.h"
#include "dbindex/cdx_keys.h"

namespace zorva {

struct TFieldKeyMaker {
  TFieldDef Field;
  char Kind = 0;  // 'C', 'N' (also F), 'D', 'L'
  TCdxKeyType Type = TCdxKeyType::Character;
  int KeyLength = 0;
  bool NullPrefix = false;
};

// The maker for a key that is `field`: false for a field type it does not read (a memo's
// block number), which leaves the key to the evaluator.
bool FieldKeyMakerFor(const TFieldDef& field, TCdxKeyType type, int key_length, bool null_prefix,
                      TFieldKeyMaker& maker);

// The key of `record` (`record_length` bytes; bytes past its end read as blanks) into `key`.
void MakeFieldKey(const TFieldKeyMaker& maker, const uint8_t* record, uint16_t record_length,
                  std::string& key);

}  // namespace zorva
