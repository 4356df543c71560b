// The index commands of the current area: choosing the controlling tag, searching it,
// opening further index files, the facts of the controlling tag, rebuilding and adding tags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorva {

// Whether a Seek that finds no key stops on the next key (true) or after the last record.
inline bool SoftSeek = false;
// How long a change to a shared index waits for another process's writer lock on it.
inline uint32_t IndexLockWaitMilliseconds = 10000;

// Makes tag `tag` (any open index file of the area, letter case ignored) control the
// order; an empty name returns to natural order. The record position is kept.
void SetOrder(std::string_view tag);
// Searches the controlling tag for the first key that begins with `key` (a character
// key's text, a number, a YYYYMMDD date, T/F) and moves there. Found tells whether it
// found one; otherwise the area is after the last record, or with SoftSeek on the record
// of the next greater key.
void Seek(std::string_view key);
bool Found();
// Opens another compound index file (default extension CDX) for the current area;
// an empty name closes every index file but the production index.
void SetIndex(std::string_view name);

// Facts of the controlling tag: the number of keys (the record count in natural order),
// the tag name, the key expression, and the current record's key in the form Seek takes
// (empty in natural order or after the last record).
int32_t OrdKeyCount();
std::string OrdName();
std::string OrdKey();
std::string OrdKeyVal();

// Rebuilds every tag of every open index file from the records.
void Reindex();
// Adds tag `tag` keyed by `expression` (only records for which `for_expression` is true
// when it is not empty) to the production index, creating that file (and setting the
// table's flag) when there is none; the new tag then controls the order. Descending tags
// are refused: their byte layout is not one this engine can keep up to date.
void IndexOn(std::string_view expression, std::string_view tag, std::string_view for_expression,
             bool unique, bool descending);

}  // namespace zorva
