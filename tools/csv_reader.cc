#include "tools/csv_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zorva::cli {
namespace {

// The bytes that end an unquoted field, or make it malformed.
struct TFieldEnds {
  bool Ends[256] = {};
  constexpr TFieldEnds() { Ends[','] = Ends['\r'] = Ends['\n'] = Ends['"'] = true; }
};
constexpr TFieldEnds kFieldEnds;

// Where the unquoted field from `at` ends: at the first byte of kFieldEnds, or at `size`.
// Every such byte is below '-', as few bytes of a field are (numbers none at all), so eight
// bytes at a time are searched for one below it; each found is then looked up.
inline size_t FieldEnd(const char* p, size_t at, size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  static_assert(',' < '-' && '"' < '-' && '\r' < '-' && '\n' < '-');
  while (std::endian::native == std::endian::little && at + 8 <= size) {
    uint64_t word;
    std::memcpy(&word, p + at, 8);
    // The lowest byte flagged is the first below '-' (bytes above it may be flagged wrongly).
    const uint64_t below = (word - kOnes * '-') & ~word & kHighBits;
    if (below == 0) {
      at += 8;
      continue;
    }
    at += size_t(std::countr_zero(below)) / 8;
    if (kFieldEnds.Ends[uint8_t(p[at])]) return at;
    ++at;
  }
  while (at < size && !kFieldEnds.Ends[uint8_t(p[at])]) ++at;
  return at;
}

std::string LineText(int64_t line) { return "line " + std::to_string(line); }

}  // namespace

TCsvReader::TCsvReader(const std::string& path, size_t block_size)
    : in_(path, std::ios::binary), path_(path), block_(new char[block_size]),
      capacity_(block_size) {
  if (!in_) throw TCsvError{"cannot read " + path};
}

bool TCsvReader::Next(TCsvRecord& record) {
  while (true) {
    switch (TryNext(record)) {
      case TStep::Record:
        return true;
      case TStep::End:
        return false;
      case TStep::NeedMore:
        Refill();
        break;
    }
  }
}

void TCsvReader::Refill() {
  consumed_ += int64_t(at_);
  size_ -= at_;
  if (at_ > 0) {
    std::memmove(block_.get(), block_.get() + at_, size_);
  } else if (size_ == capacity_) {
    // One record fills the whole block.
    std::unique_ptr<char[]> larger(new char[2 * capacity_]);
    std::memcpy(larger.get(), block_.get(), size_);
    block_ = std::move(larger);
    capacity_ *= 2;
  }
  at_ = 0;
  const size_t wanted = capacity_ - size_;
  in_.read(block_.get() + size_, std::streamsize(wanted));
  if (in_.bad()) throw TCsvError{"cannot read " + path_};
  const size_t got = size_t(in_.gcount());
  size_ += got;
  if (got < wanted) final_ = true;  // a short read: the end of the file
}

TCsvReader::TStep TCsvReader::TryNext(TCsvRecord& record) {
  const char* const p = block_.get();
  const size_t size = size_;
  if (!mark_checked_) {
    if (size < 3 && !final_) return TStep::NeedMore;
    if (size >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) at_ = 3;  // a UTF-8 mark
    mark_checked_ = true;
  }
  if (at_ >= size) return final_ ? TStep::End : TStep::NeedMore;
  const size_t start = at_;
  const int64_t start_line = line_;
  const auto need_more = [&] {
    at_ = start;
    line_ = start_line;
    return TStep::NeedMore;
  };
  record.Line = line_;
  size_t used = 0;
  size_t unquoted = 0;
  while (true) {
    std::string_view field;
    if (at_ < size && p[at_] == '"') {
      if (unquoted == record.Unquoted.size()) record.Unquoted.emplace_back();
      std::string& value = record.Unquoted[unquoted++];
      value.clear();
      const int64_t opened = line_;
      ++at_;
      while (true) {
        const void* found = std::memchr(p + at_, '"', size - at_);
        if (found == nullptr) {
          if (!final_) return need_more();
          throw TCsvError{LineText(opened) + ": a quoted field is never closed"};
        }
        const size_t quote = size_t(static_cast<const char*>(found) - p);
        line_ += std::count(p + at_, p + quote, '\n');
        value.append(p + at_, quote - at_);
        at_ = quote + 1;
        // A quote at the block's end may be the first of a doubled one.
        if (at_ == size && !final_) return need_more();
        if (at_ < size && p[at_] == '"') {
          value += '"';
          ++at_;
          continue;
        }
        break;
      }
      if (at_ < size && p[at_] != ',' && p[at_] != '\r' && p[at_] != '\n') {
        throw TCsvError{LineText(line_) + ": text after the closing quote of a field"};
      }
      field = value;
    } else {
      const size_t stop = FieldEnd(p, at_, size);
      if (stop == size && !final_) return need_more();
      if (stop < size && p[stop] == '"') {
        throw TCsvError{LineText(line_) + ": a quote inside a field that is not quoted"};
      }
      field = std::string_view(p + at_, stop - at_);
      at_ = stop;
    }
    if (used == record.Fields.size()) record.Fields.emplace_back();
    record.Fields[used++] = field;
    if (at_ >= size) break;  // the end of the file
    const char separator = p[at_++];
    if (separator == ',') continue;
    if (separator == '\r') {
      // A CR at the block's end may be followed by its LF.
      if (at_ == size && !final_) return need_more();
      if (at_ < size && p[at_] == '\n') ++at_;
    }
    ++line_;
    break;
  }
  record.Fields.resize(used);
  return TStep::Record;
}

}  // namespace zorva::cli
