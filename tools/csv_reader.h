// Reading CSV as RFC 4180 describes it, for import: fields separated by commas, records by
// CR LF (or LF alone), fields in double quotes holding commas, line breaks and doubled
// quotes. The file is read in blocks, so a large one takes no more memory than its longest
// record needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::cli {

// Malformed CSV, or a file that cannot be read; the text names the line where there is one.
struct TCsvError {
  std::string Text;
};

// One CSV record: its fields and the line it starts on. A field is a view of the reader's
// block, or of Unquoted where its quotes had to be taken out; both stay valid until the
// next record is read.
struct TCsvRecord {
  std::vector<std::string_view> Fields;
  std::deque<std::string> Unquoted;  // a deque: its strings stay in place as it grows
  int64_t Line = 0;
};

constexpr size_t kCsvBlockSize = 1024 * 1024;

class TCsvReader {
 public:
  // A UTF-8 mark at the start of the file is skipped. `block_size` is for tests.
  explicit TCsvReader(const std::string& path, size_t block_size = kCsvBlockSize);

  // The next record; false at the end of the file.
  bool Next(TCsvRecord& record);
  // How far into the file the records read so far reach, in bytes.
  int64_t Position() const { return consumed_ + int64_t(at_); }

  // The block's unread bytes, for a caller that splits a simple record itself (empty before
  // the first record). What it takes it gives back through SkipLine; a record it does not
  // take, Next reads as always.
  std::string_view Unread() const {
    return mark_checked_ ? std::string_view(block_.get() + at_, size_ - at_) : std::string_view();
  }
  // Takes the first `length` bytes of Unread(): one record of a single line, its line end
  // included.
  void SkipLine(size_t length) {
    at_ += length;
    ++line_;
  }

 private:
  enum class TStep : uint8_t { Record, End, NeedMore };
  // A record from the block, or NeedMore (nothing taken) when it may go on past the block.
  TStep TryNext(TCsvRecord& record);
  // Keeps the block's unread bytes, and reads on behind them (into a larger block when they
  // fill it).
  void Refill();

  std::ifstream in_;
  std::string path_;
  std::unique_ptr<char[]> block_;
  size_t capacity_ = 0;
  size_t size_ = 0;  // bytes in the block
  size_t at_ = 0;    // the next unread byte of the block
  bool final_ = false;       // the block holds the end of the file
  bool mark_checked_ = false;
  int64_t consumed_ = 0;  // bytes of the file before the block's first
  int64_t line_ = 1;
};

}  // namespace zorva::cli
