// The C++ layer's range loop against the command-layer loop it is built on, reading one
// field of every record of the demo table (C_ID N 10, MINUTE N 8.2, Q N 9.4), in one
// process, in alternating rounds:
//   skip loop       Use EXCLUSIVE with the typed buffer, GoTop / Skip until Eof, C_ID from
//                   the buffer: the xBase programmer's loop
//   skip + FieldGet the same loop, C_ID as FieldGet(1) text, converted to a number
//   range loop      zorva::Table (exclusive), for (auto rec : table) rec.get<int64_t>("C_ID")
// All three must see the same sum. The ratios are per round (the range loop over each
// command loop of the same round); their medians are printed, the first against the goal.
//
//   zorva-table-read-bench [--records N] [--runs R] [--quick]
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/demo_table.h"
#include "cpp/table.h"
#include "zorva.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGoal = 1.2;

using zorva::bench::DemoBuffer;
using zorva::bench::Median;
using zorva::bench::WriteDemoTable;

struct Seen {
  int64_t records = 0;
  int64_t sum = 0;
  bool operator==(const Seen&) const = default;
};


Seen SkipLoop(const std::string& name) {
  static DemoBuffer buffer;
  Seen seen;
  zorva::Use(name + " EXCLUSIVE", &buffer, sizeof buffer);
  for (zorva::GoTop(); !zorva::Eof(); zorva::Skip()) {
    seen.sum += buffer.id;
    ++seen.records;
  }
  zorva::Use("", nullptr, 0);
  return seen;
}

Seen SkipFieldGetLoop(const std::string& name) {
  Seen seen;
  zorva::Use(name + " EXCLUSIVE", nullptr, 0);
  for (zorva::GoTop(); !zorva::Eof(); zorva::Skip()) {
    const std::string text = zorva::FieldGet(1);
    const size_t first = text.find_first_not_of(' ');
    int64_t value = 0;
    std::from_chars(text.data() + first, text.data() + text.size(), value);
    seen.sum += value;
    ++seen.records;
  }
  zorva::Use("", nullptr, 0);
  return seen;
}

Seen RangeLoop(const std::string& name) {
  Seen seen;
  zorva::Table table(name, {.exclusive = true});
  for (auto rec : table) {
    seen.sum += rec.get<int64_t>("C_ID");
    ++seen.records;
  }
  return seen;
}


}  // namespace

int main(int argc, char** argv) {
  int32_t records = 1000000;
  int runs = 11;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--records" && i + 1 < argc) records = std::atoi(argv[++i]);
    else if (arg == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (arg == "--quick") quick = true;
    else return std::fprintf(stderr, "usage: %s [--records N] [--runs R] [--quick]\n", argv[0]), 2;
  }
  if (quick) {
    records = 10000;
    runs = 1;
  }
  zorva::StartEngine();
  zorva::RaiseOnError = true;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zorva-table-read-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string name = (dir / "out_dbf.dbf").string();
  WriteDemoTable(name, records);

  struct Reader {
    const char* name;
    Seen (*read)(const std::string&);
    std::vector<double> seconds;
  };
  Reader readers[] = {{"skip loop", SkipLoop, {}},
                      {"skip + FieldGet", SkipFieldGetLoop, {}},
                      {"range loop", RangeLoop, {}}};
  int status = 0;
  const Seen expected{records, int64_t(records) * (records + 1) / 2};
  for (int run = 0; run < runs; ++run) {
    for (Reader& reader : readers) {
      const auto start = Clock::now();
      const Seen seen = reader.read(name);
      reader.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (!(seen == expected)) {
        std::fprintf(stderr, "%s saw %lld records, sum %lld\n", reader.name,
                     (long long)seen.records, (long long)seen.sum);
        status = 1;
      }
    }
  }
  std::filesystem::remove_all(dir);
  if (quick) {
    std::printf("table-read quick pass: %s\n", status == 0 ? "the three loops agree" : "MISMATCH");
    return status;
  }
  std::printf("%d records, %d runs (median ms)\n", records, runs);
  for (const Reader& reader : readers) {
    std::printf("  %-16s %8.2f ms\n", reader.name, Median(reader.seconds) * 1000);
  }
  std::vector<double> over_skip, over_fieldget;
  for (int run = 0; run < runs; ++run) {
    over_skip.push_back(readers[2].seconds[size_t(run)] / readers[0].seconds[size_t(run)]);
    over_fieldget.push_back(readers[2].seconds[size_t(run)] / readers[1].seconds[size_t(run)]);
  }
  std::printf("range loop / skip loop:       %5.2fx  (goal <= %.1fx)\n", Median(over_skip), kGoal);
  std::printf("range loop / skip + FieldGet: %5.2fx\n", Median(over_fieldget));
  return status;
}
