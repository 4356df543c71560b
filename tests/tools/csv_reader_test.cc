// The CSV reader gives the same records, lines and failures whatever the size of its
// block, so records, quotes, doubled quotes and CR LF pairs cut by a block's end read as
// whole ones.
#include "tools/csv_reader.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"
#include "tests/tools/csv_file_test.h"

namespace zorva::cli {
namespace {

using zorva::testing::TempDir;
using zorva::testing::WriteFileBytes;

// The outcome of one complete reading. The three vectors run in parallel with one entry per
// record, and Failure is empty when the end was reached without an error.
struct TRead {
  std::vector<std::vector<std::string>> Records;
  std::vector<int64_t> Lines;
  std::vector<int64_t> Positions;
  std::string Failure;
};

// Opening and reading both happen inside the try, so a file that cannot be opened ends up in
// Failure too. Records read before an error are kept.
TRead ReadAll(const std::string& path, size_t block_size) {
  TRead read;
  try {
    TCsvReader reader(path, block_size);
    TCsvRecord record;
    while (reader.Next(record)) {
      // The fields are copied into strings of their own, since the same record object is filled
      // again by the next call.
      read.Records.emplace_back(record.Fields.begin(), record.Fields.end());
      read.Lines.push_back(record.Line);
      read.Positions.push_back(reader.Position());
    }
  } catch (const TCsvError& error) {
    read.Failure = error.Text;
  }
  return read;
}

using CsvReaderTest = zorva::testing::CsvFileTest;

TEST_F(CsvReaderTest, RecordsReadTheSameWhateverTheBlockSize) {
  // Beside quotes and mixed line ends these hold a byte order mark, the first two bytes of one, an
  // empty file and a CR with no LF after it.
  const std::string texts[] = {
      "\xEF\xBB\xBFNAME,QTY\r\n\"Smith, J\",12.5\r\n\"two\r\nlines \"\"q\"\"\",-3\n"
      "plain,0.25\r\n,\r\n\r\n\"\"\"\",\"\"\r\nlast,1",
      "A,B\n1,2\n" + std::string(100, 'x') + ",\"" + std::string(50, '"') + "\"\n3,4\r\n",
      "\xEF\xBB", "", "A\r", "\"a\"\"\",\"\r\n\"\r\n"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string path = Write(text);
    const TRead whole = ReadAll(path, kCsvBlockSize);
    ASSERT_EQ(whole.Failure, "");
    // Block size 1 puts a boundary between all bytes; the larger sizes move it through the text.
    for (size_t block = 1; block <= 64; ++block) {
      SCOPED_TRACE(block);
      const TRead read = ReadAll(path, block);
      EXPECT_EQ(read.Failure, "");
      EXPECT_EQ(read.Records, whole.Records);
      EXPECT_EQ(read.Lines, whole.Lines);
      EXPECT_EQ(read.Positions, whole.Positions);
    }
  }
  // What the first text holds, read once in a large block.
  const TRead first = ReadAll(Write(texts[0]), kCsvBlockSize);
  // An empty line is a record with one empty field, a single comma one with two.
  const std::vector<std::vector<std::string>> expected = {
      {"NAME", "QTY"}, {"Smith, J", "12.5"}, {"two\r\nlines \"q\"", "-3"}, {"plain", "0.25"},
      {"", ""},        {""},                 {"\"", ""},                    {"last", "1"}};
  EXPECT_EQ(first.Records, expected);
  EXPECT_EQ(first.Lines, (std::vector<int64_t>{1, 2, 3, 5, 6, 7, 8, 9}));
  // The position counts file bytes, including the byte order mark, and reaches the end although
  // the last record has no line end.
  EXPECT_EQ(first.Positions.back(), int64_t(texts[0].size()));
}

TEST_F(CsvReaderTest, MalformedTextFailsAtTheSameLineWhateverTheBlockSize) {
  const struct {
    std::string text;
    std::string failure;
  } cases[] = {
      {"A,B\r\n1,2\r\n\"open,3\r\n", "line 3: a quoted field is never closed"},
      {"A,B\r\n\"a\r\nb\"x,2\r\n", "line 3: text after the closing quote of a field"},
      {"A,B\r\n1,2\r\n3,a\"b\r\n", "line 3: a quote inside a field that is not quoted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = Write(c.text);
    for (size_t block = 1; block <= 32; ++block) {
      SCOPED_TRACE(block);
      EXPECT_EQ(ReadAll(path, block).Failure, c.failure);
    }
    EXPECT_EQ(ReadAll(path, kCsvBlockSize).Failure, c.failure);
  }
}

TEST_F(CsvReaderTest, AMissingFileCannotBeRead) {
  EXPECT_EQ(ReadAll(dir_.File("none.csv"), 16).Failure, "cannot read " + dir_.File("none.csv"));
}

TEST_F(CsvReaderTest, APipeIsReadInBlocks) {
  // A pipe (zorva import /dev/stdin) reads as the file of the same bytes.
  const std::string text = "A,B\r\n1,\"x\r\ny\"\r\n" + std::string(3000, 'z') + ",2\n";
  const std::string path = Write(text);
  const TRead from_file = ReadAll(path, kCsvBlockSize);
  const std::string fifo = dir_.File("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits until a reader opens it, so the writer needs its own thread;
  // in this one it would block before ReadAll starts.
  std::thread writer([&] {
    std::FILE* out = std::fopen(fifo.c_str(), "wb");
    if (out == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), out);
    // Closing the last writing end is what gives the reader its end of file.
    std::fclose(out);
  });
  const TRead from_pipe = ReadAll(fifo, kCsvBlockSize);
  writer.join();
  EXPECT_EQ(from_pipe.Failure, "");
  EXPECT_EQ(from_pipe.Records, from_file.Records);
  EXPECT_EQ(from_pipe.Lines, from_file.Lines);
  EXPECT_EQ(from_pipe.Positions, from_file.Positions);
  ASSERT_EQ(from_file.Records.size(), 3u);
  EXPECT_EQ(from_file.Records[1][1], "x\r\ny");
}

}  // namespace
}  // namespace zorva::cli
