// OpenDbf: an existing table file into a descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf4/formats.h"
#include "dbf4/table.h"
#include "support/short_string.h"

namespace zorva {

// The caller sets FileName and OemTranslate first. On failure the file is closed again
// and every block given back. A failure of the operating system itself while the header
// is read raises EInOutError (after the same clean-up).
void OpenDbf(TDbfTable& table);

// The steps of OpenDbf; `file_size` is the size of the open table file. Each reports its
// own failure and leaves the file closed and no block taken; on success the descriptor
// holds the header facts, Fields and RecordImage.
void ReadDbfHeader(TDbfTable& table, int64_t file_size);
void ReadDbf3Header(TDbfTable& table, int64_t file_size);
void ReadDbf2Header(TDbfTable& table, int64_t file_size);

// One field descriptor in the layout of the table's variant into `field`, at the running
// offset, which it advances. Returns the context text of a type that is not accepted
// ("Field: NAME [X] in file is not a valid field type", with DbStatus 211), else empty;
// the caller reports it once it has given back what it holds.
std::string LoadFieldDescriptor(const TDbfTable& table, const uint8_t* descriptor, TFieldDef& field,
                                uint16_t& running_offset);

// The number of the last of records 1..whole whose deletion byte is neither NUL nor the end
// marker (0 when none is): a writer killed with space reserved ahead leaves a tail of zero
// bytes behind its records (perhaps behind the marker), and so does a shared writer
// appending under its lock, which are no records. A
// failed read counts the records it did not read. -1 when a read found the file shorter
// than `whole` records (a shared writer cut its tail meanwhile): learn the size again.
int32_t CountBeforeZeroTail(TDbfTable& table, int64_t whole);

// The letters beyond the plain ones that a table may hold (the version byte decides what
// some of them mean).
bool IsExtendedFieldType(char type);
// The width every field of a binary extended type has (I and + 4, Y, T, B, O and @ 8);
// 0 for the types whose width is free.
int ExtendedFixedWidth(char type);

// After the descriptors are loaded: the facts beyond TFieldDef (flags, memo kinds, long
// character widths and the offsets they move, _NullFlags bits) into table.FieldExtras.
void ResolveExtendedFields(TDbfTable& table, TFieldDef* fields, const uint8_t* descriptors,
                           const TDescriptorLayout& layout);

// The code page of the table's text (the language-driver byte, else the user's rule) and
// how its text fields are translated; see TDbfTable::CodePage.
void SetUpTextCodePage(TDbfTable& table);

ShortString<255> BareFileName(std::string_view path);

}  // namespace zorva
