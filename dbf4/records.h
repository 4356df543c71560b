// Reading and writing one record by number, with code-page translation and record hooks.
#pragma once

#include <cstdint>

#include "dbf4/table.h"

namespace zorva {

// Copied into every table that Use opens; nothing in the engine sets them.
inline TRecordHook DefaultWriteHook = nullptr;
inline TRecordHook DefaultReadHook = nullptr;

void GetDbfRecord(TDbfTable& table, int32_t n);
// GetDbfRecord, giving the bytes the record image now holds: the read-ahead block's, when
// they were copied from there as they are (valid until the file is read again), else the
// image; null when nothing was read (a failure, a virtual table). A reader decoding them
// there does not wait for the copy's stores.
const uint8_t* ReadDbfRecord(TDbfTable& table, int32_t n);
// ReadDbfRecord, then the record into the typed buffer as RecordBytesToBuffer converts it:
// Skip's step. Only for a table without a read hook: the program's code could close the
// table between the two. False when nothing was read (ReadDbfRecord's null); the buffer is
// then as it was.
bool ReadDbfRecordToBuffer(TDbfTable& table, int32_t n, void* buffer);
void PutDbfRecord(TDbfTable& table, int32_t n);
void AppendDbfRecord(TDbfTable& table);
// AppendDbfRecord, telling whether the record image is still what it was before: written
// without an error, and without a hook or a code-page translation run over it and back.
// The image is the one BufferToRecord has just made from the area's typed buffer.
bool AppendDbfRecordKeepingImage(TDbfTable& table);
// Appends `count` record images (RecordLength bytes each, one after the other) as that many
// AppendDbfRecord calls would, with the same result in the file and the header state. On a
// table held exclusively for writing whose records need no step of their own (no hook, no
// code-page translation, no autoincrement field) they go out in one write: none is counted
// unless all of them were written. Any other table takes them one by one.
void AppendDbfRecords(TDbfTable& table, const uint8_t* records, uint32_t count);

// The append of a record that needs nothing but its own bytes to a table the caller holds
// exclusively (a shared file growing under a lock has a window too): a table with a
// plan that converts into the window (numbers, text, logicals filling the record), no memo,
// hook or flush after every write, no text byte above 127 where the table translates to
// OEM, and its next record inside the file's window past the data. Then the buffer is
// converted straight into the window (and the image), the record counted and made current
// (neither Eof nor Bof), and true returned, with `reversible` telling whether the buffer
// holds what a read of the record gives. Otherwise false, and nothing is touched.
bool AppendPlainRecord(TDbfTable& table, const void* buffer, bool& reversible);
// Reads up to `count` whole records from record `first` on into `block` (room for `count`
// records), in one system call per batch, translated as GetDbfRecord translates them, and
// returns how many arrived whole; records past RecordCount are not read. Nothing is
// reported: when fewer arrive than asked for, GetDbfRecord of the next record says why
// (and reads it, should the failure have passed). Reads bypass the read-ahead block, so a
// table open for shared use sees the file as it is now.
uint32_t ReadDbfRecords(TDbfTable& table, int32_t first, uint32_t count, uint8_t* block);
// Whether every field is a number (N, F) and the fields fill the record after its
// deletion byte, one after the other: such a record, formatted by the engine, is ASCII.
bool FieldsAreNumbersOnly(const TFieldDef* fields, int count, uint16_t record_length);
void TranslateRecords(bool to_file, bool oem, TRecordHook hook, uint8_t* data,
                      uint16_t record_length, uint16_t total_length);

}  // namespace zorva
