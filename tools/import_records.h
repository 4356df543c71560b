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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
inline size_t StorePlainRecordWordByWord(const std::vector<TPlainColumn>& columns,
                                         std::string_view text, uint8_t* image) {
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

// The bytes of the window that are ASCII digits, as the bits of a mask (bit i for byte i):
// a record's fields are then found by counting bits, with no load between the end of one
// field and the start of the next.
constexpr size_t kPlainWindow = 32;

// The mask made a word at a time, on any processor.
inline uint64_t DigitMaskOfWords(const char* p) {
  constexpr uint64_t kHigh = 0x8080808080808080;
  // Gathers the high bit of each byte into the top byte, byte i's as bit 56 + i; no two
  // products meet, so nothing carries.
  constexpr uint64_t kGather = 0x0002040810204081;
  uint64_t mask = 0;
  for (size_t word = 0; word < kPlainWindow / 8; ++word) {
    const uint64_t digits = ~number_text::NonDigits(number_text::LoadWord(p + 8 * word)) & kHigh;
    mask |= ((digits * kGather) >> 56) << (8 * word);
  }
  return mask;
}

// The same mask, sixteen bytes at a time where every processor of the build has SSE2 (every
// x86-64 one does): a digit is a byte whose distance from '0' is at most 9.
inline uint64_t DigitMask(const char* p) {
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  uint64_t mask = 0;
  for (size_t half = 0; half < kPlainWindow / 16; ++half) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * half));
    const __m128i distance = _mm_sub_epi8(bytes, zero);
    const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(distance, nine), distance);
    mask |= uint64_t(uint32_t(_mm_movemask_epi8(digits))) << (16 * half);
  }
  return mask;
#else
  return DigitMaskOfWords(p);
#endif
}

// StorePlainRecordWordByWord for a record that ends in the first kPlainWindow bytes of
// `text` (which holds at least as many): the same records are taken, stored the same way,
// and 0 is returned for any other (a longer record, which the word-by-word way may take).
inline size_t StorePlainRecordInWindow(const std::vector<TPlainColumn>& columns, const char* p,
                                       uint8_t* image) {
  const uint64_t digits = DigitMask(p);
  // Copies: a store into the image may alias the vector, which would be read again after
  // every store.
  const TPlainColumn* const plan = columns.data();
  const size_t count = columns.size();
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const TPlainColumn column = plan[i];
    // Each test of p[at] below has at < kPlainWindow: a run of digits stops at the
    // window's end, and every step past a run is checked first.
    if (at >= kPlainWindow) return 0;
    const size_t start = at;
    const bool negative = p[at] == '-';
    at += negative ? 1 : 0;
    const size_t integer = size_t(std::countr_one(digits >> at));
    if (integer == 0) return 0;
    if (p[at] == '0' && (integer > 1 || negative)) return 0;  // "007" and "-0.5" change
    at += integer;
    if (column.Decimals > 0) {
      if (at >= kPlainWindow || p[at] != '.') return 0;
      ++at;
      if (size_t(std::countr_one(digits >> at)) != size_t(column.Decimals)) return 0;
      at += size_t(column.Decimals);
    }
    const size_t n = at - start;
    if (n > column.Width || at >= kPlainWindow) return 0;
    // Right-aligned in blanks, as the general way lays it out: the whole field blanked
    // first, as wide for every record, then the digits.
    char* const out = reinterpret_cast<char*>(image + column.Offset);
    number_text::CopyShort(out, number_text::kBlanks, column.Width);
    number_text::CopyShort(out + column.Width - n, p + start, n);
    const char separator = p[at++];
    if (i + 1 < count) {
      if (separator != ',') return 0;
      continue;
    }
    if (separator == '\n') return at;
    if (separator == '\r' && at < kPlainWindow && p[at] == '\n') return at + 1;
  }
  return 0;
}

// The plain way for the record at the start of `text`: in a window when it ends in one,
// else word by word. Returns its length, or 0 for a record the general way is to store.
inline size_t StorePlainRecord(const std::vector<TPlainColumn>& columns, std::string_view text,
                               uint8_t* image) {
  if constexpr (std::endian::native != std::endian::little) return 0;
  if (text.size() >= kPlainWindow) {
    if (const size_t length = StorePlainRecordInWindow(columns, text.data(), image)) {
      return length;
    }
  }
  return StorePlainRecordWordByWord(columns, text, image);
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
