// Side-by-side benchmark of the demo table's append path.
//
// Every writer runs in a child process of its own, so wall time and peak resident memory
// are those of a whole process, as a user would see them:
//   demo-cli  the demo's headless program (create, open, appends, close)
//   raw       formats every record itself and writes the file in 64 KiB blocks: the limit
//             of a writer that may lose its last block when it is killed
//   raw-mapped formats the same bytes into a shared mapping of space reserved ahead with
//             fallocate in 32 MiB steps, cut to length at the end: the limit of a writer
//             whose every record is in the operating system's hands once it is stored,
//             as the engine's are
//   raw-mapped-zeros the same, writing zeros over each MiB of the reservation with a call
//             before the stores reach it, as the engine does (fewer, cheaper page faults)
//   shapelib  the classic C library writing the same table
// It then times the engine at several table sizes (cost per record should be flat) and a
// read pass (GetDbfRecord + RecordToBuffer over every record), and checks that all writers
// produced the same record bytes.
//
//   zorva-append-bench [--records N] [--runs R] [--sizes a,b,c] [--quick]
#include <fcntl.h>
#include <shapefil.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include <tuple>
#include <vector>

#include "bench/demo_table.h"
#include "zorva.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHeaderLength = 129;
constexpr int kRecordLength = 28;

using zorva::bench::DemoBuffer;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Right-aligns the decimal digits of value in width characters, then appends suffix.
char* PutRightAligned(char* out, int width, uint32_t value, const char* suffix, int suffix_len) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  const int blanks = width - suffix_len - n;
  for (int i = 0; i < blanks; ++i) *out++ = ' ';
  while (n) *out++ = digits[--n];
  std::memcpy(out, suffix, size_t(suffix_len));
  return out + suffix_len;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void FormatHeader(uint8_t* header, int32_t records) {
  std::memset(header, 0, kHeaderLength);
  const std::time_t now = std::time(nullptr);
  std::tm today;
  localtime_r(&now, &today);
  header[0] = 3;
  header[1] = uint8_t(today.tm_year);
  header[2] = uint8_t(today.tm_mon + 1);
  header[3] = uint8_t(today.tm_mday);
  PutLe32(header + 4, uint32_t(records));
  header[8] = kHeaderLength;
  header[10] = kRecordLength;
  const struct {
    const char* name;
    uint8_t width, decimals;
  } fields[] = {{"C_ID", 10, 0}, {"MINUTE", 8, 2}, {"Q", 9, 4}};
  for (int i = 0; i < 3; ++i) {
    uint8_t* d = header + 32 + 32 * i;
    std::memcpy(d, fields[i].name, std::strlen(fields[i].name));
    d[11] = 'N';
    d[16] = fields[i].width;
    d[17] = fields[i].decimals;
  }
  header[kHeaderLength - 1] = 0x0D;
}

// The three fields of record i, after its deletion byte.
inline char* FormatRecord(char* p, int32_t i) {
  *p++ = ' ';
  p = PutRightAligned(p, 10, uint32_t(i), "", 0);
  p = PutRightAligned(p, 8, uint32_t(i % 65536), ".00", 3);
  return PutRightAligned(p, 9, uint32_t(i % 4096), ".0000", 5);
}

// The raw limit: the whole file formatted by hand and written in 64 KiB blocks.
int WriteRaw(const std::string& path, int32_t records) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 1;
  uint8_t header[kHeaderLength];
  FormatHeader(header, records);
  std::fwrite(header, 1, sizeof header, file);

  std::vector<char> block(65536);
  size_t used = 0;
  for (int32_t i = 1; i <= records; ++i) {
    if (used + kRecordLength > block.size()) {
      std::fwrite(block.data(), 1, used, file);
      used = 0;
    }
    FormatRecord(block.data() + used, i);
    used += kRecordLength;
  }
  block[used++] = 0x1A;
  std::fwrite(block.data(), 1, used, file);
  return std::fclose(file) == 0 ? 0 : 1;
}

// The crash-safe raw limit: every record is stored into a shared mapping of space
// reserved ahead (fallocate, 32 MiB a step), so it is in the page cache once formatted;
// the file is cut to its length at the end.
// zeros_ahead: before the stores reach each MiB of the reservation, zeros are written over
// it with a call, so its pages come into the page cache in large pieces (as the engine's
// windows do) instead of one fault each.
int WriteRawMapped(const std::string& path, int32_t records, bool zeros_ahead) {
  constexpr int64_t kStep = 32 * 1024 * 1024;
  constexpr int64_t kZeroPiece = 1024 * 1024;
  static const std::vector<char> zeros(kZeroPiece, 0);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return 1;
  char* map = nullptr;
  int64_t mapped_at = 0, reserved = 0, zeroed = 0;
  // Reserves and maps the next step, from the page that holds `at`.
  auto next_step = [&](int64_t at) {
    if (map != nullptr) munmap(map, size_t(reserved - mapped_at));
    map = nullptr;
    mapped_at = at - at % 4096;
    reserved = mapped_at + kStep;
    if (fallocate(fd, 0, mapped_at, reserved - mapped_at) != 0) return false;
    void* m = mmap(nullptr, size_t(reserved - mapped_at), PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd, mapped_at);
    if (m == MAP_FAILED) return false;
    map = static_cast<char*>(m);
    zeroed = std::max(zeroed, mapped_at + 4096);  // the page being written is in the cache
    return true;
  };
  // The end of the bytes the stores may reach now.
  auto store_end = [&](int64_t at) {
    if (!zeros_ahead) return reserved;
    if (zeroed < at + kRecordLength && zeroed < reserved) {
      const int64_t to = std::min(reserved, zeroed + kZeroPiece);
      if (pwrite(fd, zeros.data(), size_t(to - zeroed), zeroed) != to - zeroed) return int64_t(-1);
      zeroed = to;
    }
    return zeroed;
  };
  if (!next_step(0)) return 1;
  zeroed = 0;
  if (store_end(0) < 0) return 1;
  FormatHeader(reinterpret_cast<uint8_t*>(map), records);
  int64_t at = kHeaderLength;
  for (int32_t i = 1; i <= records;) {
    // The records that fit in this step (and its zeros), formatted without a check each.
    char* p = map + (at - mapped_at);
    const int64_t end = store_end(at);
    if (end < 0) return 1;
    const int64_t fit = (std::min(reserved, end) - at) / kRecordLength;
    const int32_t last = int32_t(std::min<int64_t>(records, i - 1 + fit));
    for (; i <= last; ++i, p += kRecordLength) FormatRecord(p, i);
    at = kHeaderLength + int64_t(i - 1) * kRecordLength;
    if (i <= records && at + kRecordLength > reserved && !next_step(at)) return 1;
  }
  if (at + 1 > reserved && !next_step(at)) return 1;
  map[at - mapped_at] = 0x1A;
  munmap(map, size_t(reserved - mapped_at));
  if (ftruncate(fd, at + 1) != 0) return 1;
  return close(fd) == 0 ? 0 : 1;
}

int WriteShapelib(const std::string& path, int32_t records) {
  DBFHandle dbf = DBFCreate(path.c_str());
  if (!dbf) return 1;
  DBFAddField(dbf, "C_ID", FTInteger, 10, 0);
  DBFAddField(dbf, "MINUTE", FTDouble, 8, 2);
  DBFAddField(dbf, "Q", FTDouble, 9, 4);
  for (int32_t i = 1; i <= records; ++i) {
    DBFWriteIntegerAttribute(dbf, i - 1, 0, i);
    DBFWriteDoubleAttribute(dbf, i - 1, 1, double(i % 65536));
    DBFWriteDoubleAttribute(dbf, i - 1, 2, double(i % 4096));
  }
  DBFClose(dbf);
  return 0;
}

// The demo's calls (CreateDbf, Use EXCLUSIVE, Append, Use "") for any number of records;
// returns the seconds of the appends alone (without start-up, create and close), or -1.
double TimeAppends(const std::string& path, int32_t records) {
  zorva::TFieldDef* fields = nullptr;
  zorva::GetMem(fields, 255 * sizeof(zorva::TFieldDef));
  std::memset(static_cast<void*>(fields), 0, 255 * sizeof(zorva::TFieldDef));
  fields[0] = {"C_ID", 'N', 10, 0, 0};
  fields[1] = {"MINUTE", 'N', 8, 2, 0};
  fields[2] = {"Q", 'N', 9, 4, 0};
  zorva::TDbfTable scratch;
  zorva::CreateDbf(scratch, path, 3, fields);
  zorva::FreeMem(fields, 255 * sizeof(zorva::TFieldDef));
  static DemoBuffer buffer;
  zorva::Use(path + " EXCLUSIVE", &buffer, sizeof buffer);
  const auto start = Clock::now();
  for (int32_t i = 1; i <= records; ++i) {
    buffer.id = i;
    buffer.minute = double(i % 65536);
    buffer.q = double(i % 4096);
    zorva::Append();
  }
  const double seconds = Seconds(Clock::now() - start);
  zorva::Use("", nullptr, 0);
  return zorva::DbStatus == 0 ? seconds : -1;
}

int WriteEngine(const std::string& path, int32_t records) {
  const double seconds = TimeAppends(path, records);
  std::printf("%.6f\n", seconds);
  return seconds >= 0 ? 0 : 1;
}

// The cost per record of growing a table to each of `sizes`: a first table warms the
// process (code, allocator, page tables), then new tables are built and each is timed whole
// (its first blocks included). A table of 10,000 records takes well under a millisecond, too
// short for one sample on a machine whose speed drifts, so every size gets many tables, and
// the sizes take turns in five rounds so that a slow stretch of the machine does not fall on
// one size alone. Prints "size median-seconds tables" per size.
int WriteEngineSized(const std::string& path, const std::vector<int32_t>& sizes) {
  const std::string warm = path + ".warm.dbf";
  if (TimeAppends(warm, 20000) < 0) return 1;
  std::remove(warm.c_str());
  constexpr int kRounds = 5;
  constexpr int32_t kRecordsPerRound = 1000000;
  std::vector<std::vector<double>> times(sizes.size());
  for (int round = 0; round < kRounds; ++round) {
    for (size_t k = 0; k < sizes.size(); ++k) {
      const int32_t size = std::max(sizes[k], 1);
      // Sizes beyond a round's share are built once in all.
      if (size > kRecordsPerRound && round > 0) continue;
      for (int t = 0; t < std::max(1, kRecordsPerRound / size); ++t) {
        const double seconds = TimeAppends(path, size);
        if (seconds < 0) return 1;
        times[k].push_back(seconds);
        std::remove(path.c_str());
      }
    }
  }
  for (size_t k = 0; k < sizes.size(); ++k) {
    std::sort(times[k].begin(), times[k].end());
    std::printf("%d %.9f %zu\n", sizes[k], times[k][times[k].size() / 2], times[k].size());
  }
  return 0;
}

// Reads every record through the engine and checks the values; prints the seconds.
int ReadEngine(const std::string& path) {
  zorva::TDbfTable table;
  table.FileName = path;
  zorva::FileOpenMode = 16;  // read access, held exclusively: nothing is written
  zorva::OpenDbf(table);
  if (zorva::DbStatus != 0) return 1;
  DemoBuffer buffer;
  int64_t check = 0;
  const auto start = Clock::now();
  for (int32_t n = 1; n <= table.RecordCount; ++n) {
    zorva::GetDbfRecord(table, n);
    zorva::RecordToBuffer(table, &buffer);
    check += buffer.id + int64_t(buffer.minute) + int64_t(buffer.q);
  }
  const double seconds = Seconds(Clock::now() - start);
  int64_t expected = 0;
  for (int64_t n = 1; n <= table.RecordCount; ++n) expected += n + n % 65536 + n % 4096;
  const int32_t count = table.RecordCount;
  zorva::CloseDbf(table);
  std::printf("%.6f %d\n", seconds, count);
  return check == expected ? 0 : 3;
}

struct RunResult {
  bool ok = false;
  double seconds = 0;
  long max_rss_kb = 0;
  std::string out;
};

// Runs argv in dir as a child process; measures its wall time and peak RSS.
RunResult RunChild(const std::vector<std::string>& argv, const std::string& dir) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  RunResult result;
  char chunk[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0) result.out.append(chunk, size_t(n));
  close(pipe_fds[0]);
  int status = 0;
  rusage usage = {};
  wait4(pid, &status, 0, &usage);
  result.seconds = Seconds(Clock::now() - start);
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.max_rss_kb = usage.ru_maxrss;
  return result;
}

std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = 0;
  return path;
}

struct Summary {
  std::string name;
  double median = 0;
  long max_rss_kb = 0;
  bool ok = true;
};

Summary Measure(const std::string& name, const std::vector<std::string>& argv,
                const std::string& dir, int runs) {
  std::vector<double> times;
  Summary summary{name};
  for (int r = 0; r < runs; ++r) {
    RunResult result = RunChild(argv, dir);
    summary.ok = summary.ok && result.ok;
    summary.max_rss_kb = std::max(summary.max_rss_kb, result.max_rss_kb);
    times.push_back(result.seconds);
  }
  std::sort(times.begin(), times.end());
  summary.median = times[times.size() / 2];
  return summary;
}

// The record area (everything between header and end marker) of a demo-table file.
std::string RecordBytes(const std::string& path, int32_t records) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t length = size_t(records) * kRecordLength;
  if (bytes.size() < kHeaderLength + length) return "(short file)";
  return bytes.substr(kHeaderLength, length);
}

std::vector<int32_t> ParseSizes(const std::string& text) {
  std::vector<int32_t> sizes;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    sizes.push_back(std::atoi(text.substr(start, end - start).c_str()));
    start = end + 1;
  }
  return sizes;
}

int Orchestrate(int32_t records, int runs, const std::vector<int32_t>& sizes) {
  namespace fs = std::filesystem;
  const std::string self = SelfPath();
  const fs::path root = fs::temp_directory_path() / ("zorva-bench-" + std::to_string(getpid()));
  const std::string raw_dir = (root / "raw").string(), shp_dir = (root / "shapelib").string(),
                    cli_dir = (root / "cli").string(), size_dir = (root / "sizes").string(),
                    mapped_dir = (root / "mapped").string(), zeros_dir = (root / "zeros").string();
  for (const auto& d : {raw_dir, shp_dir, cli_dir, size_dir, mapped_dir, zeros_dir}) {
    fs::create_directories(d);
  }
  const std::string n = std::to_string(records);
  int failures = 0;

  std::printf(
      "Appending %d records of the demo table, whole process, %d runs of the raw writer and "
      "the engine taken in turns (this machine's speed drifts; the ratio is per pair):\n\n",
      records, runs);
  const bool cli = records == 1000000 && std::strlen(ZORVA_DEMO_CLI) > 0;
  const std::vector<std::string> engine_argv =
      cli ? std::vector<std::string>{ZORVA_DEMO_CLI}
          : std::vector<std::string>{self, "--engine", "out_dbf.dbf", n};
  Summary raw{"raw writer (64 KiB blocks)"};
  Summary mapped{"raw writer (mapping, crash-safe)"};
  Summary zeros{"raw writer (mapping, zeros written ahead)"};
  Summary engine{cli ? "zorva-demo-cli (RunDemo)" : "zorva engine (demo calls)"};
  std::vector<double> raw_times, mapped_times, zeros_times, engine_times, ratios, mapped_ratios,
      zeros_ratios;
  for (int r = 0; r < runs; ++r) {
    const RunResult raw_run = RunChild({self, "--raw", "out_dbf.dbf", n}, raw_dir);
    const RunResult mapped_run = RunChild({self, "--raw-mapped", "out_dbf.dbf", n}, mapped_dir);
    const RunResult zeros_run = RunChild({self, "--raw-mapped-zeros", "out_dbf.dbf", n}, zeros_dir);
    const RunResult engine_run = RunChild(engine_argv, cli_dir);
    for (auto [summary, run, times] :
         {std::tuple{&raw, &raw_run, &raw_times}, std::tuple{&mapped, &mapped_run, &mapped_times},
          std::tuple{&zeros, &zeros_run, &zeros_times},
          std::tuple{&engine, &engine_run, &engine_times}}) {
      summary->ok = summary->ok && run->ok;
      summary->max_rss_kb = std::max(summary->max_rss_kb, run->max_rss_kb);
      times->push_back(run->seconds);
    }
    ratios.push_back(engine_run.seconds / raw_run.seconds);
    mapped_ratios.push_back(engine_run.seconds / mapped_run.seconds);
    zeros_ratios.push_back(engine_run.seconds / zeros_run.seconds);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  raw.median = median(raw_times);
  mapped.median = median(mapped_times);
  zeros.median = median(zeros_times);
  engine.median = median(engine_times);
  Summary shapelib =
      Measure("shapelib", {self, "--shapelib", "out_dbf.dbf", n}, shp_dir, std::min(runs, 3));
  std::printf(
      "| writer | median | vs raw | vs raw mapped | vs raw mapped, zeros ahead | peak RSS |\n"
      "|---|---|---|---|---|---|\n");
  for (const Summary* w : {&raw, &mapped, &zeros, &engine, &shapelib}) {
    const double ratio = w == &engine ? median(ratios) : w->median / raw.median;
    const double mapped_ratio = w == &engine ? median(mapped_ratios) : w->median / mapped.median;
    const double zeros_ratio = w == &engine ? median(zeros_ratios) : w->median / zeros.median;
    std::printf("| %s | %.1f ms | %.2fx | %.2fx | %.2fx | %.1f MiB |%s\n", w->name.c_str(),
                w->median * 1000, ratio, mapped_ratio, zeros_ratio, double(w->max_rss_kb) / 1024,
                w->ok ? "" : " FAILED");
    if (!w->ok) ++failures;
  }
  for (auto [name, list] : {std::pair{"engine / raw", &ratios},
                            std::pair{"engine / raw mapped", &mapped_ratios},
                            std::pair{"engine / raw mapped, zeros ahead", &zeros_ratios}}) {
    std::printf("%s by run, sorted:", name);
    std::sort(list->begin(), list->end());
    for (double r : *list) std::printf(" %.2f", r);
    std::printf("\n");
  }
  Summary& append_run = engine;

  const std::string reference = RecordBytes(raw_dir + "/out_dbf.dbf", records);
  for (const auto& [name, dir] : {std::pair{"engine", cli_dir}, std::pair{"shapelib", shp_dir},
                                  std::pair{"the mapping writer", mapped_dir},
                                  std::pair{"the mapping writer with zeros ahead", zeros_dir}}) {
    const bool same = RecordBytes(dir + "/out_dbf.dbf", records) == reference;
    std::printf("record bytes of %s %s the raw writer's\n", name, same ? "equal" : "DIFFER FROM");
    if (!same) ++failures;
  }

  RunResult read = RunChild({self, "--read", "out_dbf.dbf"}, cli_dir);
  double read_seconds = 0;
  std::sscanf(read.out.c_str(), "%lf", &read_seconds);
  std::printf("\nread pass (GetDbfRecord + RecordToBuffer, %d records): %.1f ms, %.2fx the append run%s\n",
              records, read_seconds * 1000, read_seconds / append_run.median,
              read.ok ? "" : " FAILED");
  if (!read.ok) ++failures;

  std::printf(
      "\nengine cost per record by table size (the Append loop alone in a warmed process, "
      "median over new tables of that size, the sizes taking turns):\n\n");
  std::printf("| records | tables | ns per record | vs 1,000,000 |\n|---|---|---|---|\n");
  struct SizeResult {
    int32_t size;
    double ns;
    int tables;
  };
  std::vector<SizeResult> per_record;
  std::vector<std::string> sized_argv = {self, "--engine-sized", "out_dbf.dbf"};
  for (int32_t size : sizes) sized_argv.push_back(std::to_string(size));
  const RunResult sized = RunChild(sized_argv, size_dir);
  if (!sized.ok) ++failures;
  const char* line = sized.out.c_str();
  for (size_t k = 0; k < sizes.size(); ++k) {
    int32_t size = 0;
    double seconds = 0;
    int tables = 0, used = 0;
    if (std::sscanf(line, "%d %lf %d\n%n", &size, &seconds, &tables, &used) != 3) {
      ++failures;
      break;
    }
    line += used;
    per_record.push_back({size, seconds * 1e9 / size, tables});
  }
  double at_million = 0;
  for (const SizeResult& r : per_record) {
    if (r.size == 1000000) at_million = r.ns;
  }
  for (const SizeResult& r : per_record) {
    std::printf("| %d | %d | %.1f | %.2fx |\n", r.size, r.tables, r.ns,
                at_million > 0 ? r.ns / at_million : 0.0);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  std::printf("\n%s\n", failures ? "benchmark FAILED" : "benchmark ok");
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--raw") == 0) return WriteRaw(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "--raw-mapped") == 0)
    return WriteRawMapped(argv[2], std::atoi(argv[3]), false);
  if (argc == 4 && std::strcmp(argv[1], "--raw-mapped-zeros") == 0)
    return WriteRawMapped(argv[2], std::atoi(argv[3]), true);
  if (argc == 4 && std::strcmp(argv[1], "--shapelib") == 0)
    return WriteShapelib(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "--engine") == 0) {
    zorva::StartEngine();
    return WriteEngine(argv[2], std::atoi(argv[3]));
  }
  if (argc >= 4 && std::strcmp(argv[1], "--engine-sized") == 0) {
    zorva::StartEngine();
    std::vector<int32_t> sized;
    for (int i = 3; i < argc; ++i) sized.push_back(std::atoi(argv[i]));
    return WriteEngineSized(argv[2], sized);
  }
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) {
    zorva::StartEngine();
    return ReadEngine(argv[2]);
  }
  int32_t records = 1000000;
  int runs = 5;
  std::vector<int32_t> sizes = {10000, 100000, 1000000, 10000000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--records" && i + 1 < argc) {
      records = std::atoi(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--sizes" && i + 1 < argc) {
      sizes = ParseSizes(argv[++i]);
    } else if (arg == "--quick") {
      records = 20000;
      runs = 1;
      sizes = {1000, 10000};
    } else {
      std::fprintf(stderr, "usage: %s [--records N] [--runs R] [--sizes a,b,c] [--quick]\n",
                   argv[0]);
      return 2;
    }
  }
  return Orchestrate(records, runs, sizes);
}
