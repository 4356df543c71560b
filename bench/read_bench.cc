// Side-by-side benchmark of reading the demo table, in one process, in alternating runs:
//   raw block reader  read()s the file in 64 KiB blocks and touches every record: the floor
//   raw parser        the same blocks, every field decoded into the demo's typed values
//   record loop       OpenDbf, then GetDbfRecord + RecordToBuffer for every record number
//   skip loop         Use EXCLUSIVE, then GoTop / Skip until Eof, values from the buffer
// Every reader but the floor folds the values it decoded into one checksum, and all of
// them must agree (the floor must at least see every record). The ratios are per run pair
// (the engine's reader over its raw counterpart in the same round); the medians are
// printed.
//
//   zorva-read-bench [--records N] [--runs R] [--quick]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/demo_table.h"
#include "zorva.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHeaderLength = 129;
constexpr int kRecordLength = 28;
constexpr size_t kBlockSize = 64 * 1024;

using zorva::bench::DemoBuffer;
using zorva::bench::Median;
using zorva::bench::WriteDemoTable;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What a reader saw: the number of records and a fold of every value's bits.
struct Seen {
  int64_t records = 0;
  uint64_t fold = 0;
  bool operator==(const Seen&) const = default;
};

inline void Fold(Seen& seen, int32_t id, double minute, double q) {
  uint64_t m, r;
  std::memcpy(&m, &minute, 8);
  std::memcpy(&r, &q, 8);
  seen.fold = seen.fold * 1099511628211ULL + (uint64_t(uint32_t(id)) ^ m ^ (r << 1));
  ++seen.records;
}

// Reads the whole file in 64 KiB blocks; calls `record` for each whole record.
template <typename F>
bool ReadBlocks(const std::string& path, F&& record) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<uint8_t> block(kBlockSize + kRecordLength);
  uint8_t header[32];
  if (read(fd, header, 32) != 32) return close(fd), false;
  const int64_t count = int64_t(header[4] | header[5] << 8 | header[6] << 16) |
                        int64_t(header[7]) << 24;
  if (lseek(fd, kHeaderLength, SEEK_SET) != kHeaderLength) return close(fd), false;
  int64_t seen = 0;
  size_t carried = 0;
  while (seen < count) {
    const ssize_t got = read(fd, block.data() + carried, kBlockSize);
    if (got <= 0) break;
    const size_t have = carried + size_t(got);
    size_t at = 0;
    for (; at + kRecordLength <= have && seen < count; at += kRecordLength, ++seen) {
      record(block.data() + at);
    }
    carried = have - at;
    std::memmove(block.data(), block.data() + at, carried);
  }
  close(fd);
  return seen == count;
}

// The floor: every record is touched (its deletion byte read), nothing decoded.
double RawBlocks(const std::string& path, Seen& seen) {
  const auto start = Clock::now();
  uint64_t live = 0;
  int64_t records = 0;
  ReadBlocks(path, [&](const uint8_t* r) {
    live += r[0] == ' ';
    ++records;
  });
  const double seconds = Seconds(Clock::now() - start);
  seen = {records, live};
  return seconds;
}

const double kPowersOfTen[] = {1, 10, 100, 1000, 10000};

// A fixed-point field's value: digits (blanks and the point skipped) over 10^decimals.
// Both are exact doubles below 2^53, so the quotient is the correctly rounded value, as the
// engine's parser gives it.
inline double DecodeFixed(const uint8_t* p, int width, int decimals) {
  int64_t digits = 0;
  bool negative = false;
  for (int i = 0; i < width; ++i) {
    const uint8_t c = p[i];
    if (c >= '0' && c <= '9') {
      digits = digits * 10 + (c - '0');
    } else if (c == '-') {
      negative = true;
    }
  }
  const double value = double(digits) / kPowersOfTen[decimals];
  return negative ? -value : value;
}

inline int32_t DecodeInteger(const uint8_t* p, int width) {
  int32_t value = 0;
  for (int i = 0; i < width; ++i) {
    if (p[i] >= '0' && p[i] <= '9') value = value * 10 + (p[i] - '0');
  }
  return value;
}

double RawParser(const std::string& path, Seen& seen) {
  const auto start = Clock::now();
  seen = {};
  ReadBlocks(path, [&](const uint8_t* r) {
    DemoBuffer b;
    b.deleted = r[0] == '*';
    b.id = DecodeInteger(r + 1, 10);
    b.minute = DecodeFixed(r + 11, 8, 2);
    b.q = DecodeFixed(r + 19, 9, 4);
    Fold(seen, b.id, b.minute, b.q);
  });
  return Seconds(Clock::now() - start);
}

double RecordLoop(const std::string& path, Seen& seen) {
  const auto start = Clock::now();
  zorva::TDbfTable table;
  table.FileName = path;
  zorva::FileOpenMode = 16;  // read access, held exclusively: nothing is written
  zorva::OpenDbf(table);
  zorva::FileOpenMode = 18;
  seen = {};
  if (zorva::DbStatus != 0) return -1;
  DemoBuffer buffer;
  for (int32_t n = 1; n <= table.RecordCount; ++n) {
    zorva::GetDbfRecord(table, n);
    zorva::RecordToBuffer(table, &buffer);
    Fold(seen, buffer.id, buffer.minute, buffer.q);
  }
  zorva::CloseDbf(table);
  return Seconds(Clock::now() - start);
}

double SkipLoop(const std::string& path, Seen& seen) {
  const auto start = Clock::now();
  static DemoBuffer buffer;
  zorva::Use(path + " EXCLUSIVE", &buffer, sizeof buffer);
  seen = {};
  if (zorva::DbStatus != 0) return -1;
  for (zorva::GoTop(); !zorva::Eof(); zorva::Skip()) {
    Fold(seen, buffer.id, buffer.minute, buffer.q);
  }
  zorva::Use("", nullptr, 0);
  return Seconds(Clock::now() - start);
}


}  // namespace

int main(int argc, char** argv) {
  int32_t records = 1000000;
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--records" && i + 1 < argc) {
      records = std::atoi(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--quick") {
      records = 100000;
      runs = 1;
    } else {
      std::fprintf(stderr, "usage: %s [--records N] [--runs R] [--quick]\n", argv[0]);
      return 2;
    }
  }
  zorva::StartEngine();
  zorva::RaiseOnError = true;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zorva-read-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "read_demo.dbf").string();
  int failures = 0;
  try {
    if (!WriteDemoTable(path, records)) return 1;
    struct Reader {
      const char* name;
      double (*run)(const std::string&, Seen&);
      std::vector<double> seconds;
      Seen seen;
    } readers[] = {{"raw block reader", RawBlocks, {}, {}},
                   {"raw parser", RawParser, {}, {}},
                   {"record loop", RecordLoop, {}, {}},
                   {"skip loop", SkipLoop, {}, {}}};
    // One pass of each warms the page cache and the code.
    for (Reader& reader : readers) reader.run(path, reader.seen);
    for (int run = 0; run < runs; ++run) {
      for (Reader& reader : readers) {
        Seen seen;
        reader.seconds.push_back(reader.run(path, seen));
        if (!(seen == reader.seen)) ++failures;
      }
    }
    std::printf("%d records, %d runs (median ms)\n", records, runs);
    for (const Reader& reader : readers) {
      std::printf("  %-17s %8.2f ms\n", reader.name, Median(reader.seconds) * 1000);
    }
    // The floor sees every record; the three decoders must agree value for value.
    if (readers[0].seen.records != records || readers[0].seen.fold != uint64_t(records)) {
      std::printf("raw block reader did not see every record\n");
      ++failures;
    }
    for (int k = 2; k < 4; ++k) {
      if (!(readers[k].seen == readers[1].seen)) {
        std::printf("%s decoded other values than the raw parser\n", readers[k].name);
        ++failures;
      }
    }
    struct Pair {
      const char* name;
      int engine, raw;
      double limit;
    } pairs[] = {{"skip loop / raw block reader", 3, 0, 2.0},
                 {"record loop / raw parser", 2, 1, 1.3},
                 {"skip loop / raw parser", 3, 1, 1.3}};
    std::printf("ratios (median of per-run pairs; goal in brackets):\n");
    for (const Pair& pair : pairs) {
      std::vector<double> ratios;
      for (int run = 0; run < runs; ++run) {
        ratios.push_back(readers[pair.engine].seconds[size_t(run)] /
                         readers[pair.raw].seconds[size_t(run)]);
      }
      std::printf("  %-30s %5.2fx  (< %.1fx)\n", pair.name, Median(ratios), pair.limit);
    }
  } catch (const zorva::EZorvaError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    ++failures;
  }
  std::filesystem::remove_all(dir);
  if (failures != 0) std::printf("FAILED: %d reader results differ\n", failures);
  return failures == 0 ? 0 : 1;
}
