// OpenDbf: an existing table file into a descriptor.
#pragma once

#include <string_view>

#include "dbf4/table.h"
#include "support/short_string.h"

namespace zorva {

// The caller sets FileName and OemTranslate first. On failure the file is closed again
// and every block given back.
void OpenDbf(TDbfTable& table);
void ReadDbfHeader(TDbfTable& table, int64_t file_size);
void ReadDbf3Header(TDbfTable& table, const uint8_t* prolog);
void ReadDbf2Header(TDbfTable& table, const uint8_t* prolog, int64_t file_size);
void LoadFieldDescriptor(const TDbfTable& table, const uint8_t* descriptor, TFieldDef& field,
                         uint16_t& running_offset);
ShortString<255> BareFileName(std::string_view path);

}  // namespace zorva
