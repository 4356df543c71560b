// CreateDbf and the creation of empty memo files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf4/table.h"
#include "support/short_string.h"

namespace zorva {

// What a field of a new table may be beyond its TFieldDef. Nullable fields, autoincrement
// and the types I, Y, T, V, Q and W make a Visual FoxPro table (0x30; 0x31 with
// autoincrement, 0x32 with V or Q), unless the tables are created as dBASE 7, where I, +,
// O and @ are that variant's own.
struct TFieldOptions {
  bool Nullable = false;
  bool AutoIncrement = false;  // an I field: its next value and step in the descriptor
  int32_t NextValue = 1;
  uint8_t Step = 1;
  bool Binary = false;  // a C or V field whose bytes are never translated
};

// Creates an empty table (replacing any file of that name) and, for memo fields, its
// empty memo file. `fields` is normalised in place, also when the creation fails.
// `options` is null or holds one entry per field.
void CreateDbf(TDbfTable& table, const std::string& name, uint16_t count, TFieldDef* fields);
void CreateDbf(TDbfTable& table, const std::string& name, uint16_t count, TFieldDef* fields,
               const TFieldOptions* options);
void BuildDbfHeader(TDbfTable& table, uint8_t* image, uint16_t count, TFieldDef* fields,
                    uint8_t creation_version, bool has_memo,
                    const TFieldOptions* options = nullptr);
void PrepareFieldDescriptor(TDbfTable& table, uint8_t* descriptor, TFieldDef& field,
                            bool dbase7_layout, uint8_t creation_version,
                            const TFieldOptions* option = nullptr);
std::string MemoFileExtension(uint8_t version);
void CreateMemoFile(const std::string& name, uint8_t version, uint16_t block_size,
                    const std::string& context);
// The empty memo file of the layout that `version` uses, built in `image` (at least 513
// bytes); returns its size.
int BuildMemoHeader(uint8_t* image, uint8_t version, uint16_t block_size,
                    std::string_view memo_name);
ShortString<64> BaseFileName(std::string_view path);
uint32_t SwapBytes32(uint32_t value);
uint16_t SwapBytes16(uint16_t value);

}  // namespace zorva
