// Side-by-side benchmark of shared appends: what keeping a shared table current costs.
//
//   exclusive   Use ... EXCLUSIVE, N appends, close: the engine's fastest path
//   held        shared Use, FLock, N appends (each record and the header count written
//               before Append returns), Unlock, close
//   held-append the same under one AppendLock
//   per-record  shared Use, N x (AppendLock, Append, Unlock), close
//   raw-floor   a plain C loop doing exactly the system calls a per-record shared append
//               needs: lock, size, write the record, write the header count, unlock
//   raw-pwrite  a plain C loop writing each record with one pwrite (nothing else)
// Every writer produces the same record bytes (checked). Each run alternates the writers;
// the ratios are medians over the runs.
//
//   zorva-shared-append-bench [--records N] [--runs R] [--quick]
//   zorva-shared-append-bench --only exclusive|held|held-append|per-record [--records N]
// --only runs one engine writer once and checks nothing: for counting its instructions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/demo_table.h"
#include "zorva.h"

namespace {

using Clock = std::chrono::steady_clock;

using zorva::bench::DemoBuffer;
using zorva::bench::Median;

constexpr int kHeaderLength = 129;
constexpr int kRecordLength = 28;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void CreateDemoTable(const std::string& path) {
  zorva::TFieldDef fields[3];
  zorva::bench::DemoFields(fields);
  std::filesystem::remove(path);
  zorva::TDbfTable table;
  zorva::CreateDbf(table, path, 3, fields);
}

enum class Mode { kExclusive, kHeld, kHeldAppendLock, kPerRecord };

double EngineRun(const std::string& path, int records, Mode mode) {
  CreateDemoTable(path);
  DemoBuffer buffer{};
  const auto start = Clock::now();
  zorva::Use(path + (mode == Mode::kExclusive ? " EXCLUSIVE" : ""), &buffer, sizeof buffer);
  if (mode == Mode::kHeld) zorva::FLock();
  if (mode == Mode::kHeldAppendLock) zorva::AppendLock();
  for (int i = 1; i <= records; ++i) {
    buffer.id = i;
    buffer.minute = (i % 1440) / 1.0;
    buffer.q = (i % 977) / 8.0;
    if (mode == Mode::kPerRecord) zorva::AppendLock();
    zorva::Append();
    if (mode == Mode::kPerRecord) zorva::Unlock();
  }
  if (mode == Mode::kHeld || mode == Mode::kHeldAppendLock) zorva::Unlock();
  zorva::Use("", nullptr, 0);
  return Seconds(Clock::now() - start);
}

// The bytes each raw writer writes: the records as the engine stored them.
std::vector<uint8_t> RecordBytes(const std::string& path, int records) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(size_t(records) * kRecordLength);
  in.seekg(kHeaderLength);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  return bytes;
}

int RangeLock(int fd, short type, off_t start, off_t length) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return fcntl(fd, F_OFD_SETLK, &lock);
}

// The floor of a shared append with a lock per record.
double RawFloorRun(const std::string& path, const std::vector<uint8_t>& records, int count) {
  CreateDemoTable(path);
  const auto start = Clock::now();
  const int fd = open(path.c_str(), O_RDWR);
  uint8_t header[7] = {126, 12, 22, 0, 0, 0, 0};
  for (int i = 0; i < count; ++i) {
    if (RangeLock(fd, F_WRLCK, 0x40000001, 1) != 0) std::abort();
    struct stat info;
    fstat(fd, &info);
    const int64_t n = (int64_t(info.st_size) - kHeaderLength) / kRecordLength;
    if (pwrite(fd, records.data() + size_t(i) * kRecordLength, kRecordLength,
               off_t(kHeaderLength + n * kRecordLength)) != kRecordLength) {
      std::abort();
    }
    const uint32_t written = uint32_t(n + 1);
    for (int b = 0; b < 4; ++b) header[3 + b] = uint8_t(written >> (8 * b));
    if (pwrite(fd, header, sizeof header, 1) != sizeof header) std::abort();
    RangeLock(fd, F_UNLCK, 0x40000001, 1);
  }
  close(fd);
  return Seconds(Clock::now() - start);
}

double RawPwriteRun(const std::string& path, const std::vector<uint8_t>& records, int count) {
  CreateDemoTable(path);
  const auto start = Clock::now();
  const int fd = open(path.c_str(), O_RDWR);
  for (int i = 0; i < count; ++i) {
    if (pwrite(fd, records.data() + size_t(i) * kRecordLength, kRecordLength,
               off_t(kHeaderLength + int64_t(i) * kRecordLength)) != kRecordLength) {
      std::abort();
    }
  }
  close(fd);
  return Seconds(Clock::now() - start);
}


}  // namespace

int main(int argc, char** argv) {
  int records = 100000;
  int runs = 5;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--records" && i + 1 < argc) records = std::atoi(argv[++i]);
    if (arg == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    if (arg == "--only" && i + 1 < argc) only = argv[++i];
    if (arg == "--quick") {
      records = 2000;
      runs = 1;
    }
  }
  zorva::StartEngine();
  const std::string dir = std::filesystem::temp_directory_path() / "zorva-shared-bench";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/bench.dbf";
  if (!only.empty()) {
    const Mode mode = only == "held"          ? Mode::kHeld
                      : only == "held-append" ? Mode::kHeldAppendLock
                      : only == "per-record"  ? Mode::kPerRecord
                                              : Mode::kExclusive;
    std::printf("%s: %.1f ms\n", only.c_str(), EngineRun(path, records, mode) * 1e3);
    std::filesystem::remove_all(dir);
    return 0;
  }

  std::vector<double> exclusive, held, held_append, per_record, floor, plain;
  std::vector<uint8_t> reference;
  bool same = true;
  for (int run = 0; run < runs; ++run) {
    exclusive.push_back(EngineRun(path, records, Mode::kExclusive));
    if (reference.empty()) reference = RecordBytes(path, records);
    held.push_back(EngineRun(path, records, Mode::kHeld));
    same = same && RecordBytes(path, records) == reference;
    held_append.push_back(EngineRun(path, records, Mode::kHeldAppendLock));
    same = same && RecordBytes(path, records) == reference;
    per_record.push_back(EngineRun(path, records, Mode::kPerRecord));
    same = same && RecordBytes(path, records) == reference;
    floor.push_back(RawFloorRun(path, reference, records));
    same = same && RecordBytes(path, records) == reference;
    plain.push_back(RawPwriteRun(path, reference, records));
    same = same && RecordBytes(path, records) == reference;
  }
  std::vector<double> held_ratio, held_append_ratio, per_record_ratio, held_pwrite_ratio;
  for (int run = 0; run < runs; ++run) {
    held_ratio.push_back(held[size_t(run)] / exclusive[size_t(run)]);
    held_append_ratio.push_back(held_append[size_t(run)] / exclusive[size_t(run)]);
    per_record_ratio.push_back(per_record[size_t(run)] / floor[size_t(run)]);
    held_pwrite_ratio.push_back(held[size_t(run)] / plain[size_t(run)]);
  }
  std::printf("%d records, %d runs (medians)\n", records, runs);
  std::printf("  exclusive   %8.1f ms\n", Median(exclusive) * 1e3);
  std::printf("  held        %8.1f ms   %5.2fx exclusive   %5.2fx raw-pwrite\n",
              Median(held) * 1e3, Median(held_ratio), Median(held_pwrite_ratio));
  std::printf("  held-append %8.1f ms   %5.2fx exclusive\n", Median(held_append) * 1e3,
              Median(held_append_ratio));
  std::printf("  per-record  %8.1f ms   %5.2fx raw-floor\n", Median(per_record) * 1e3,
              Median(per_record_ratio));
  std::printf("  raw-floor   %8.1f ms\n", Median(floor) * 1e3);
  std::printf("  raw-pwrite  %8.1f ms\n", Median(plain) * 1e3);
  std::printf("  same record bytes: %s\n", same ? "yes" : "NO");
  std::filesystem::remove_all(dir);
  return same ? 0 : 1;
}
