// A table held in memory (fields laid out one after the other from byte 1), for tests of
// code that reads record images without a file: evaluators, key makers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dbf4/table.h"

namespace zorva::testing {

class MemoryTable {
 public:
  explicit MemoryTable(std::vector<TFieldDef> fields) : fields_(std::move(fields)) {
    uint16_t offset = 1;
    for (TFieldDef& f : fields_) {
      f.Offset = offset;
      offset = uint16_t(offset + f.Width);
    }
    table_.Fields = fields_.data();
    table_.FieldCount = uint8_t(fields_.size());
    table_.RecordLength = offset;
  }
  MemoryTable(const MemoryTable&) = delete;
  MemoryTable& operator=(const MemoryTable&) = delete;

  const TDbfTable& table() const { return table_; }
  TDbfTable& mutable_table() { return table_; }

  // A record image from the field texts (each padded or cut to its width).
  std::string Record(char deleted, const std::vector<std::string>& texts) const {
    std::string record(table_.RecordLength, ' ');
    record[0] = deleted;
    for (size_t i = 0; i < texts.size() && i < fields_.size(); ++i) {
      std::string text = texts[i];
      text.resize(fields_[i].Width, ' ');
      record.replace(fields_[i].Offset, fields_[i].Width, text);
    }
    return record;
  }

 private:
  std::vector<TFieldDef> fields_;
  TDbfTable table_;
};

}  // namespace zorva::testing
