// Side-by-side benchmark of the command-line tool's CSV work, each run a process of its own
// writing to /dev/null, in alternating rounds:
//   raw CSV reader   a C reader that read()s the table in 64 KiB blocks and prints the same
//                    CSV (field names, then each live record's numbers as stored, without
//                    their leading blanks): the limit for `zorva csv`
//   zorva csv        of the same table
//   raw dump reader  the same reader printing the CSV of `zorva-dump --csv` (a "deleted"
//                    column of T or F first, every record, LF line ends): its limit
//   zorva-dump --csv of the same table
//   zorva import     of that CSV into a new table, against `zorva csv` of the result
// It first checks that each raw reader and its tool print the same bytes and that `zorva
// csv` of the imported table gives the CSV back (CI's quick pass does only that). The
// ratios are per round; the medians are printed.
//
//   zorva-csv-bench [--records N] [--runs R] [--quick]
//   zorva-csv-bench --raw-csv TABLE   (the raw reader itself)
//   zorva-csv-bench --raw-dump TABLE  (the raw reader in the dump's form)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kOutSize = 1 << 20;
const char kImportSchema[] = "C_ID N(10), MINUTE N(8,2), Q N(9,4)";

using zorva::bench::DemoBuffer;
using zorva::bench::Median;
using zorva::bench::WriteDemoTable;

// The raw reader: the header's count, lengths and field descriptors, then the records in
// 64 KiB blocks; a live record's fields printed as stored, leading blanks cut. In the
// dump's form every record, after a T or F for its deletion flag, and LF line ends.
int RawCsv(const char* path, bool dump_form) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return 1;
  uint8_t prolog[32];
  if (read(fd, prolog, 32) != 32) return 1;
  const int64_t count = int64_t(prolog[4] | prolog[5] << 8 | prolog[6] << 16) |
                        int64_t(prolog[7]) << 24;
  const int header_length = prolog[8] | prolog[9] << 8;
  const int record_length = prolog[10] | prolog[11] << 8;
  struct Field {
    char name[11];
    int offset, width;
  };
  std::vector<Field> fields;
  int offset = 1;
  for (int at = 32; at + 32 <= header_length; at += 32) {
    uint8_t d[32];
    if (pread(fd, d, 32, at) != 32 || d[0] == 0x0D) break;
    Field f{};
    std::memcpy(f.name, d, 10);
    f.offset = offset;
    f.width = d[16];
    offset += f.width;
    fields.push_back(f);
  }
  std::vector<char> out(kOutSize);
  size_t used = 0;
  auto flush = [&] {
    if (write(1, out.data(), used) != ssize_t(used)) std::exit(1);
    used = 0;
  };
  if (dump_form) {
    std::memcpy(&out[used], "deleted,", 8);
    used += 8;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out[used++] = ',';
    const size_t n = std::strlen(fields[i].name);
    std::memcpy(&out[used], fields[i].name, n);
    used += n;
  }
  if (!dump_form) out[used++] = '\r';
  out[used++] = '\n';
  std::vector<uint8_t> block(kBlockSize + size_t(record_length));
  int64_t seen = 0;
  size_t carried = 0;
  int64_t position = header_length;
  while (seen < count) {
    const ssize_t got = pread(fd, block.data() + carried, kBlockSize, position);
    if (got <= 0) break;
    position += got;
    const size_t have = carried + size_t(got);
    size_t at = 0;
    for (; at + size_t(record_length) <= have && seen < count; at += record_length, ++seen) {
      const uint8_t* r = block.data() + at;
      if (r[0] == '*' && !dump_form) continue;
      if (used + size_t(record_length) + fields.size() + 4 > out.size()) flush();
      if (dump_form) {
        out[used++] = r[0] == '*' ? 'T' : 'F';
        out[used++] = ',';
      }
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out[used++] = ',';
        const char* p = reinterpret_cast<const char*>(r) + fields[i].offset;
        int w = fields[i].width;
        while (w > 0 && *p == ' ') ++p, --w;
        std::memcpy(&out[used], p, size_t(w));
        used += size_t(w);
      }
      if (!dump_form) out[used++] = '\r';
      out[used++] = '\n';
    }
    carried = have - at;
    std::memmove(block.data(), block.data() + at, carried);
  }
  flush();
  close(fd);
  return seen == count ? 0 : 1;
}

// Runs argv with stdout into `out` (a file name); returns the seconds it took, or -1.
double Run(const std::vector<std::string>& args, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string ReadText(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string text;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  std::fclose(f);
  return text;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--raw-csv") return RawCsv(argv[2], false);
  if (argc == 3 && std::string(argv[1]) == "--raw-dump") return RawCsv(argv[2], true);
  int records = 1000000;
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--records" && i + 1 < argc) {
      records = std::atoi(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--quick") {
      records = 10000;
      runs = 0;
    } else {
      std::fprintf(stderr, "usage: %s [--records N] [--runs R] [--quick]\n", argv[0]);
      return 2;
    }
  }
  zorva::StartEngine();
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string tool = ZORVA_TOOL;
  // zorva-dump is the same program under its older name, a link beside it.
  const std::string dump = (std::filesystem::path(tool).parent_path() / "zorva-dump").string();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zorva-csv-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string table = (dir / "demo.dbf").string();
  const std::string imported = (dir / "imported.dbf").string();
  const std::string raw_out = (dir / "raw.csv").string();
  const std::string csv_out = (dir / "zorva.csv").string();
  const std::string back_out = (dir / "back.csv").string();
  const std::string raw_dump_out = (dir / "raw-dump.csv").string();
  const std::string dump_out = (dir / "dump.csv").string();
  int failures = 0;
  if (!WriteDemoTable(table, records)) {
    std::fprintf(stderr, "writing the demo table failed\n");
    return 1;
  }

  // Correctness first: the same bytes from both readers, and the CSV back after an import.
  const auto import_args = [&] {
    std::filesystem::remove(imported);
    return std::vector<std::string>{tool, "import", "--quiet", "--schema", kImportSchema, csv_out,
                                    imported};
  };
  if (Run({self, "--raw-csv", table}, raw_out) < 0 ||
      Run({tool, "csv", "--quiet", table}, csv_out) < 0 || Run(import_args(), "/dev/null") < 0 ||
      Run({tool, "csv", "--quiet", imported}, back_out) < 0 ||
      Run({self, "--raw-dump", table}, raw_dump_out) < 0 || Run({dump, "--csv", table}, dump_out) < 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  const std::string raw = ReadText(raw_out);
  const std::string ours = ReadText(csv_out);
  if (raw.empty() || raw != ours) {
    std::fprintf(stderr, "zorva csv and the raw reader printed different CSV\n");
    ++failures;
  }
  const std::string raw_dump = ReadText(raw_dump_out);
  const std::string dumped = ReadText(dump_out);
  if (raw_dump.empty() || raw_dump != dumped) {
    std::fprintf(stderr, "zorva-dump --csv and the raw reader in its form printed different CSV\n");
    ++failures;
  }
  if (ReadText(back_out) != ours) {
    std::fprintf(stderr, "zorva csv of the imported table is not the CSV imported\n");
    ++failures;
  }
  std::printf("%d records: the raw reader and zorva csv agree (%zu bytes): %s; the import "
              "reads back: %s\n",
              records, ours.size(), raw == ours ? "yes" : "NO",
              ReadText(back_out) == ours ? "yes" : "NO");
  std::printf("the raw reader in the dump's form and zorva-dump --csv agree (%zu bytes): %s\n",
              dumped.size(), raw_dump == dumped ? "yes" : "NO");

  std::vector<double> raw_seconds, csv_seconds, import_seconds, back_seconds;
  std::vector<double> raw_dump_seconds, dump_seconds;
  std::vector<double> csv_ratios, import_ratios, dump_ratios;
  for (int run = 0; run < runs; ++run) {
    const double r = Run({self, "--raw-csv", table}, "/dev/null");
    const double c = Run({tool, "csv", "--quiet", table}, "/dev/null");
    const double i = Run(import_args(), "/dev/null");
    const double b = Run({tool, "csv", "--quiet", imported}, "/dev/null");
    const double rd = Run({self, "--raw-dump", table}, "/dev/null");
    const double d = Run({dump, "--csv", table}, "/dev/null");
    if (r <= 0 || c <= 0 || i <= 0 || b <= 0 || rd <= 0 || d <= 0) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    raw_seconds.push_back(r);
    csv_seconds.push_back(c);
    import_seconds.push_back(i);
    back_seconds.push_back(b);
    raw_dump_seconds.push_back(rd);
    dump_seconds.push_back(d);
    csv_ratios.push_back(c / r);
    import_ratios.push_back(i / b);
    dump_ratios.push_back(d / rd);
  }
  if (runs > 0) {
    std::printf("%d rounds (median ms)\n", runs);
    std::printf("  raw CSV reader     %8.2f ms\n", Median(raw_seconds) * 1000);
    std::printf("  zorva csv          %8.2f ms\n", Median(csv_seconds) * 1000);
    std::printf("  zorva import       %8.2f ms\n", Median(import_seconds) * 1000);
    std::printf("  zorva csv of it    %8.2f ms\n", Median(back_seconds) * 1000);
    std::printf("  raw dump reader    %8.2f ms\n", Median(raw_dump_seconds) * 1000);
    std::printf("  zorva-dump --csv   %8.2f ms\n", Median(dump_seconds) * 1000);
    std::printf("ratios (median of the per-round ratios)\n");
    std::printf("  zorva csv / raw CSV reader      %5.2fx  (< 1.5x)\n", Median(csv_ratios));
    std::printf("  zorva import / zorva csv of it  %5.2fx  (< 2x)\n", Median(import_ratios));
    std::printf("  zorva-dump --csv / raw dump     %5.2fx  (< 1.5x)\n", Median(dump_ratios));
  }
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
