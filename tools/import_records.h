// The record loop of import: a record of only unquoted numbers already in their fields'
// stored form (the bulk of a numeric CSV file) is split and stored in one pass straight
// from the reader's block; any other record goes the general way, field by field, which
// gives the same bytes and names the line and the field of a value that does not fit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/csv_reader.h"
#include "tools/import_number.h"

namespace zorva::cli {

// Where the value of one CSV column goes: a number field (N or F) of the record.
struct TPlainColumn {
  size_t Offset = 0;  // in the record image
  size_t Width = 1;   // 1 to 20
  int Decimals = 0;
};

// The number of ASCII digits from `at`, counted eight bytes at a time; SIZE_MAX when
// there are 24 or more, or the words would reach past `size`.
inline size_t DigitRun(const char* p, size_t at, size_t size) {
  for (size_t run = 0; run < 24; run += 8) {
    if (at + run + 8 > size) return SIZE_MAX;
    const uint64_t other = number_text::NonDigits(number_text::LoadWord(p + at + run));
    if (other != 0) return run + size_t(std::countr_zero(other)) / 8;
  }
  return SIZE_MAX;
}

// Stores the record at the start of `text` into `image` when it is one line of unquoted
// fields, one per column of `columns` (in the CSV's order), each already in its field's
// stored form: an optional '-', digits without a leading zero (but "0" itself, and not
// after a '-'), and exactly the field's decimals after a point. Each field is split and
// checked in one pass, its end being the first byte after the digits. Returns the record's
// length, its line end (LF or CR LF) included, or 0 when it is anything else (a quote, an
// empty value, another form of number, another number of fields, no line end in the words
// read): the general way then stores the whole record again.
inline size_t StorePlainRecord(const std::vector<TPlainColumn>& columns, std::string_view text,
                               uint8_t* image) {
  if constexpr (std::endian::native != std::endian::little) return 0;
  const char* const p = text.data();
  const size_t size = text.size();
  size_t at = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    const TPlainColumn& column = columns[i];
    if (at >= size) return 0;
    const size_t start = at;
    const bool negative = p[at] == '-';
    at += negative ? 1 : 0;
    // Every byte tested below lies in a word DigitRun has read, so inside `text`.
    const size_t integer = DigitRun(p, at, size);
    if (integer == 0 || integer == SIZE_MAX) return 0;
    if (p[at] == '0' && (integer > 1 || negative)) return 0;  // "007" and "-0.5" change
    at += integer;
    if (column.Decimals > 0) {
      if (p[at] != '.') return 0;
      ++at;
      if (DigitRun(p, at, size) != size_t(column.Decimals)) return 0;
      at += size_t(column.Decimals);
    }
    const size_t n = at - start;
    if (n > column.Width) return 0;
    // Right-aligned in blanks, as the general way lays it out.
    char* const out = reinterpret_cast<char*>(image + column.Offset);
    const size_t blanks = column.Width - n;
    number_text::CopyShort(out, number_text::kBlanks, blanks);
    number_text::CopyShort(out + blanks, p + start, n);
    const char separator = p[at++];
    if (i + 1 < columns.size()) {
      if (separator != ',') return 0;
      continue;
    }
    if (separator == '\n') return at;
    if (separator == '\r' && at < size && p[at] == '\n') return at + 1;
  }
  return 0;
}

// Reads the records after the header, each into the image `next_image()` gives: the plain
// way when `plain` is not empty (it has a column for every CSV column), else and for every
// record the plain way does not take, `general(record, image)`, which returns false for a
// record it skips (an empty line) and throws for one that cannot be stored. `stored()`
// follows each record stored. Returns the number of records stored.
template <typename NextImage, typename General, typename Stored>
int64_t StoreCsvRecords(TCsvReader& reader, const std::vector<TPlainColumn>& plain,
                        NextImage&& next_image, General&& general, Stored&& stored) {
  TCsvRecord record;
  int64_t count = 0;
  while (true) {
    uint8_t* const image = next_image();
    if (!plain.empty()) {
      if (const size_t length = StorePlainRecord(plain, reader.Unread(), image)) {
        reader.SkipLine(length);
        ++count;
        stored();
        continue;
      }
    }
    if (!reader.Next(record)) break;
    if (!general(record, image)) continue;
    ++count;
    stored();
  }
  return count;
}

}  // namespace zorva::cli
